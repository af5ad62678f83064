// The link-through client on constructed clients: what the kinds' delegate
// targets do to the result set, and which kinds each option set starts.
// No kind is driven, so nothing is sent and no namespace is needed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "Client/P2PLinkThroughClient.h"
#include "Client/P2PLinkThroughRelay.h"
#include "Client/P2PLinkThroughTcpRelay.h"
#include "Client/LinkThroughSingleThread.h"
#include "ClientFixture.h"
#include "LinkThrough/MultiStunClient.h"
#include "LogCapture.h"
#include "Proxy/LinkThroughClient.h"

using namespace linkclienttest;

namespace {

// The last entry is what sets this apart from an empty option list: CreationByOptions shows that
// {} already starts local, P2P and UDP relay, while TCP relay stays idle until it is asked for.
const Options kAllFour = {{configP2pEnable, 1}, {configRelayEnable, 1}, {configLocalEnable, 1},
                          {configTcpRelayEnable, 1}};

// The expected result set, in the column order of the link type numbers, because expectSet indexes
// states and errors with the type itself. The policy row has the "received" flag in front, so its
// columns are shifted by one: P2P is states[1] but policy[2]. Reordering a column silently changes
// the meaning of the tables below.
struct Expected {
  int states[4];    // local, P2P, UDP relay, TCP relay
  int errors[4];    // -1: not checked
  uint8_t policy[5];  // received, local, P2P, UDP relay, TCP relay
  uint8_t relaySwitch, tcpRelaySwitch;
};

// Uses EXPECT rather than ASSERT, so one run shows each field that differs. A negative expected
// error skips the check for that kind; 0 does not, so a row with 0 demands that the stored error
// really is 0.
void expectSet(const LinkThroughResultSet& set, const Expected& want) {
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE("kind " + std::to_string(type));
    EXPECT_EQ(set.states[type], want.states[type]);
    if (want.errors[type] >= 0) {
      EXPECT_EQ(set.results[type].error, want.errors[type]);
    }
  }
  EXPECT_EQ(set.policyReceived, want.policy[0]);
  EXPECT_EQ(set.policyLocal, want.policy[1]);
  EXPECT_EQ(set.policyP2P, want.policy[2]);
  EXPECT_EQ(set.policyRelay, want.policy[3]);
  EXPECT_EQ(set.policyTcpRelay, want.policy[4]);
  EXPECT_EQ(set.relaySwitchSupported, want.relaySwitch);
  EXPECT_EQ(set.tcpRelaySwitchSupported, want.tcpRelaySwitch);
}

// Puts the library on the test's clock before a test body builds a client, since testParam reads
// its start time from that same clock. The clock is taken out again afterwards so that it does not
// stay installed beyond the test.
class LinkClientTest : public ::testing::Test {
 protected:
  void SetUp() override { setLinkClock(&fakeClock); }
  void TearDown() override { setLinkClock(nullptr); }
};

// One row of DelegateTargets: act is run once on a client freshly built from options, then
// checkState and the result set are compared. Rows share no client, so their order does not matter
// to the states they expect.
struct TargetCase {
  const char* name;
  Options options;
  std::function<void(CLinkThroughClientImpl&)> act;
  Expected want;
  bool stillActive;  // what checkState answers after the act
};

// Feeds the client the calls its link kinds would make and compares the whole result set after
// each. Fields that a call should leave alone are listed too, so a side effect on another kind
// makes the row fail.
TEST_F(LinkClientTest, DelegateTargets) {
  // These must stay const ints with constant initialisers: the lambdas below have no captures, and
  // they can name S and F only because such constants are readable without one.
  const int R = linkKindRunning, S = linkKindSuccess, F = linkKindFailed, I = linkKindIdle;
  const TargetCase cases[] = {
      {"policy udprelay,foo,p2p allows P2P and UDP relay", {},
       [](CLinkThroughClientImpl& c) { c.onLinkPolicyNotify("udprelay,foo,p2p"); },
       {{R, R, R, I}, {-1, -1, -1, -1}, {1, 1, 1, 1, 0}, 1, 1}, true},
      {"policy p2pp allows nothing but is received", {},
       [](CLinkThroughClientImpl& c) { c.onLinkPolicyNotify("p2pp"); },
       {{R, R, R, I}, {-1, -1, -1, -1}, {1, 1, 0, 0, 0}, 1, 1}, true},
      {"empty policy: P2P and UDP relay, not received", {},
       [](CLinkThroughClientImpl& c) { c.onLinkPolicyNotify(""); },
       {{R, R, R, I}, {-1, -1, -1, -1}, {0, 1, 1, 1, 0}, 1, 1}, true},
      {"a later policy takes no allowance back", {},
       [](CLinkThroughClientImpl& c) {
         // Allowances add up over notices: "tcprelay" sets the last policy column, "p2p" then sets
         // its own, and the row ends as {1, 1, 1, 0, 1} with UDP relay, named by neither, still 0.
         c.onLinkPolicyNotify("tcprelay");
         c.onLinkPolicyNotify("p2p");
       },
       {{R, R, R, I}, {-1, -1, -1, -1}, {1, 1, 1, 0, 1}, 1, 1}, true},
      {"P2P failing with 18 fails the others with 18, a success and an idle kind too", {},
       [](CLinkThroughClientImpl& c) {
         // The local success is reported first so that the P2P failure has a finished kind to
         // overwrite. TCP relay is idle under the default options, which gives one row holding a
         // success, a running kind (UDP relay) and an idle one; error 18 turns them into failures,
         // and checkState becomes false.
         LinkThroughResult local = resultWith(linkErrSuccess);
         c.onLinkThroughNotify(S, &local, linkThroughLocal);
         LinkThroughResult p2p = resultWith(linkErrDevPwdAuthFail);
         c.onLinkThroughNotify(F, &p2p, linkThroughP2P);
       },
       {{F, F, F, F}, {18, 18, 18, 18}, {0, 1, 0, 0, 0}, 1, 1}, false},
      {"P2P failing otherwise leaves the others", {},
       [](CLinkThroughClientImpl& c) {
         // The contrast to the row above: error 9 ends the P2P kind alone, so local and UDP relay
         // stay running and the client stays active.
         LinkThroughResult p2p = resultWith(linkErrIceFail);
         c.onLinkThroughNotify(F, &p2p, linkThroughP2P);
       },
       {{R, F, R, I}, {-1, 9, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"P2P not enabled: its success is stored as failed with 29",
       {{configP2pEnable, 0}},
       [](CLinkThroughClientImpl& c) {
         // The notice says success, but the option set has P2P off, so the client stores its own
         // verdict, failed with 29. The P2P kind had been running all the same, on behalf of UDP
         // relay.
         LinkThroughResult p2p = resultWith(linkErrSuccess);
         c.onLinkThroughNotify(S, &p2p, linkThroughP2P);
       },
       {{R, F, R, I}, {-1, 29, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"an unknown type changes nothing", {},
       [](CLinkThroughClientImpl& c) {
         // 7 lies above the valid types 0 to 3 and -1 below them, so both ends of the range check
         // are tried. Each call leaves one log line, counted after the loop.
         LinkThroughResult any = resultWith(linkErrSuccess);
         c.onLinkThroughNotify(S, &any, 7);
         c.onLinkThroughNotify(S, &any, -1);
       },
       {{R, R, R, I}, {0, 0, 0, 0}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"version 6.7.15 reaches both relay kinds; both may switch", kAllFour,
       [](CLinkThroughClientImpl& c) { c.setPeerVersion("6.7.15"); },
       {{R, R, R, R}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"version 5.0.0: UDP relay may switch, TCP relay not", kAllFour,
       [](CLinkThroughClientImpl& c) { c.setPeerVersion("5.0.0"); },
       {{R, R, R, R}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 1, 0}, true},
      {"an empty version: neither may switch", kAllFour,
       [](CLinkThroughClientImpl& c) { c.setPeerVersion(""); },
       {{R, R, R, R}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 0, 0}, true},
  };
  // Declared outside the loop, so the counts at the end cover the whole table. A new row that
  // reports an unknown type or a P2P failure with 18 raises them and needs the numbers below
  // adjusted.
  LogCapture log;
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient(c.options);
    c.act(*client);
    EXPECT_EQ(client->checkState(), c.stillActive);
    expectSet(client->getResultSet(), c.want);
  }
  EXPECT_EQ(log.count(1, "unknonw LinkThroughType: 7\n"), 1u);
  EXPECT_EQ(log.count(1, "unknonw LinkThroughType: -1\n"), 1u);
  // Only the row with error 18 may stop the other kinds; the rows ending P2P with 9 and 29 must
  // not add to this count.
  EXPECT_EQ(log.count(4, "stop all link execution\n"), 1u);
}

// The only-TCP-relay flag (nothing in the library sets it) ignores the
// policy text and allows TCP relay.
TEST_F(LinkClientTest, OnlyTcpRelayFlagIgnoresThePolicy) {
  // The flag sits in the peer information and is set before the client is constructed, which is
  // why the parameters are built here instead of through makeClient. The policy text names exactly
  // the two kinds that must stay at 0 and leaves out the one that must become 1.
  LinkThroughParam param = testParam(kAllFour);
  param.peer.onlyTcpRelay = true;
  CLinkThroughClientImpl client(param);
  client.onLinkPolicyNotify("p2p,udprelay");
  LinkThroughResultSet set = client.getResultSet();
  EXPECT_EQ(set.policyReceived, 1);
  EXPECT_EQ(set.policyTcpRelay, 1);
  EXPECT_EQ(set.policyP2P, 0);
  EXPECT_EQ(set.policyRelay, 0);
}

// A notice is stored with the client's start text and the time since the
// client's start; the kinds' own texts do not count.
TEST_F(LinkClientTest, NoticeCarriesStartTextAndCost) {
  auto client = makeClient({});
  // Moves the clock after construction, so the start time lies 1234 ms back when the notice
  // arrives. The result brings a different text and a cost of 7, which shows that both are
  // overwritten, while version and device key are kept as delivered.
  fakeNow() += 1234;
  LinkThroughResult result = resultWith(linkErrSuccess);
  result.startTimeText = "elsewhere";
  result.costMs = 7;
  result.peerVersion = "6.7.15";
  client->onLinkThroughNotify(linkKindSuccess, &result, linkThroughRelay);
  LinkThroughResultSet set = client->getResultSet();
  EXPECT_EQ(set.results[linkThroughRelay].startTimeText, "2026-12-14 15:00:00");
  EXPECT_EQ(set.results[linkThroughRelay].costMs, 1234u);
  EXPECT_EQ(set.results[linkThroughRelay].peerVersion, "6.7.15");
  EXPECT_EQ(set.results[linkThroughRelay].deviceKey, "pid@dev1");
}

// What reached the relay kinds' own version, per option set.
TEST_F(LinkClientTest, PeerVersionReachesTheRelayKindsThatRun) {
  auto all = makeClient(kAllFour);
  all->setPeerVersion("6.7.15");
  EXPECT_EQ(all->relayLinkForTest()->peerVersion(), "6.7.15");
  EXPECT_EQ(all->tcpRelayLinkForTest()->peerVersion(), "6.7.15");

  // Here the UDP relay kind does not exist, so its link object must not be asked for a version.
  // 5.0.0 clears the TCP relay switch, as in the table above, and the UDP relay switch keeps the 1
  // it has from construction.
  auto onlyTcp = makeClient({{configP2pEnable, 0}, {configRelayEnable, 0}, {configLocalEnable, 0},
                             {configTcpRelayEnable, 1}});
  onlyTcp->setPeerVersion("5.0.0");
  EXPECT_EQ(onlyTcp->tcpRelayLinkForTest()->peerVersion(), "5.0.0");
  LinkThroughResultSet set = onlyTcp->getResultSet();
  EXPECT_EQ(set.tcpRelaySwitchSupported, 0);
  EXPECT_EQ(set.relaySwitchSupported, 1);  // no UDP relay kind: left as it was
}

// One row of CreationByOptions. The kinds column is checked twice, against the existence of the
// link objects and against the active flags, so a kind that was created but not marked active
// fails the row.
struct CreationCase {
  const char* name;
  Options options;
  bool newFlow;
  bool kinds[4];  // link objects: local, P2P, UDP relay, TCP relay
  Expected want;
  bool heartbeatActive;  // checkState right after construction
};

// Looks at clients right after construction, before any notice. Two rules show in the rows: a
// relay kind brings the P2P kind with it even when P2P is off, and without P2P and both relays
// nothing will deliver a policy, so it counts as received at once, with both relays allowed and
// P2P not.
TEST_F(LinkClientTest, CreationByOptions) {
  const int R = linkKindRunning, I = linkKindIdle;
  const CreationCase cases[] = {
      {"defaults: P2P, UDP relay and local", {}, false, {true, true, true, false},
       {{R, R, R, I}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"all four", kAllFour, false, {true, true, true, true},
       {{R, R, R, R}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"only TCP relay: the P2P kind runs for it",
       {{configP2pEnable, 0}, {configRelayEnable, 0}, {configLocalEnable, 0}, {configTcpRelayEnable, 1}},
       false, {false, true, false, true},
       {{I, R, I, R}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"only UDP relay: the P2P kind runs for it",
       {{configP2pEnable, 0}, {configLocalEnable, 0}}, false, {false, true, true, false},
       {{I, R, R, I}, {-1, -1, -1, -1}, {0, 1, 0, 0, 0}, 1, 1}, true},
      {"no P2P, UDP relay or TCP relay: the policy is fixed at once",
       {{configP2pEnable, 0}, {configRelayEnable, 0}}, false, {true, false, false, false},
       {{R, I, I, I}, {-1, -1, -1, -1}, {1, 1, 0, 1, 1}, 1, 1}, true},
      {"no kind at all", {{configP2pEnable, 0}, {configRelayEnable, 0}, {configLocalEnable, 0}},
       false, {false, false, false, false},
       {{I, I, I, I}, {0, 0, 0, 0}, {1, 1, 0, 1, 1}, 1, 1}, false},
  };
  for (const CreationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient(c.options, c.newFlow);
    EXPECT_EQ(client->localLinkForTest() != nullptr, c.kinds[linkThroughLocal]);
    EXPECT_EQ(client->p2pLinkForTest() != nullptr, c.kinds[linkThroughP2P]);
    EXPECT_EQ(client->relayLinkForTest() != nullptr, c.kinds[linkThroughRelay]);
    EXPECT_EQ(client->tcpRelayLinkForTest() != nullptr, c.kinds[linkThroughTcpRelay]);
    for (int type = 0; type < 4; ++type) EXPECT_EQ(client->isActiveForTest(type), c.kinds[type]);
    expectSet(client->getResultSet(), c.want);
    if (client->p2pLinkForTest()) {
      // Every row passes newFlow as false, and then the P2P kind announces no value;
      // NewFlowAndSecondTryAnnounceTheProbedValue covers the other setting.
      EXPECT_EQ(client->p2pLinkForTest()->getLocalValueT(), natValueNone);
    }
    EXPECT_EQ(client->checkState(), c.heartbeatActive);
    // heartbeat is called just for the client without kinds, so no running kind is driven from
    // here. Its false is the answer on which the link-through thread drops a client.
    if (!c.heartbeatActive) {
      EXPECT_FALSE(client->heartbeat());
    }
  }
}

// With only TCP relay on, the P2P kind's outcome is stored as failed with 29,
// whatever it was, while its policy still reaches the result set.
TEST_F(LinkClientTest, OnlyTcpRelayStoresThePeerKindAsNotUsed) {
  // P2P is off but its kind runs to serve TCP relay, so policy and version must still get through.
  // Its success then closes the kind without counting as a usable path: the P2P state becomes
  // failed, and the client remains active through TCP relay alone.
  auto client = makeClient({{configP2pEnable, 0}, {configRelayEnable, 0}, {configLocalEnable, 0},
                            {configTcpRelayEnable, 1}});
  client->onLinkPolicyNotify("tcprelay");
  client->setPeerVersion("6.7.15");
  LinkThroughResult p2p = resultWith(linkErrSuccess);
  client->onLinkThroughNotify(linkKindSuccess, &p2p, linkThroughP2P);
  EXPECT_TRUE(client->checkState());  // TCP relay still runs
  EXPECT_FALSE(client->isActiveForTest(linkThroughP2P));
  LinkThroughResultSet set = client->getResultSet();
  EXPECT_EQ(set.states[linkThroughP2P], linkKindFailed);
  EXPECT_EQ(set.results[linkThroughP2P].error, linkErrNotUsed);
  EXPECT_EQ(set.policyReceived, 1);
  EXPECT_EQ(set.policyTcpRelay, 1);
  EXPECT_EQ(set.tcpRelaySwitchSupported, 1);
  EXPECT_EQ(client->tcpRelayLinkForTest()->peerVersion(), "6.7.15");
}

// New flow announces the prober's valueT; a second try (kind 1) runs the P2P
// kind alone with it, whatever local and relay settings a login has.
TEST_F(LinkClientTest, NewFlowAndSecondTryAnnounceTheProbedValue) {
  // The expected value is read from the shared prober instead of being written down, so the test
  // holds whatever the prober currently has to say.
  CMultiStunClient* prober = CMultiStunClient::instance();
  ASSERT_NE(prober, nullptr);
  auto firstTry = makeClient({}, true);
  EXPECT_EQ(firstTry->p2pLinkForTest()->getLocalValueT(), prober->getValueT());

  // A retry takes its own parameter type, which is given no option set here; that is why getConfig
  // is empty further down. The start text is one second later than testParam's, so the last check
  // can tell whose text was stored.
  LinkRetryParam retry;
  retry.p2pClient.reset(new CProxyP2PClient(1));
  retry.serverInfo.svrAddr = "127.0.0.1";
  retry.serverInfo.svrPort = 9;
  retry.predictionSwitch0 = true;
  retry.switchEnabled = true;
  retry.predictionSwitch12 = true;
  retry.startTimeMs = fakeClock();
  retry.kind = 1;
  retry.peer = testPeer();
  retry.startTimeText = "2026-12-14 15:00:01";
  CLinkThroughClientImpl second(retry);
  EXPECT_NE(second.p2pLinkForTest(), nullptr);
  EXPECT_EQ(second.relayLinkForTest(), nullptr);
  EXPECT_EQ(second.localLinkForTest(), nullptr);
  EXPECT_EQ(second.tcpRelayLinkForTest(), nullptr);
  EXPECT_FALSE(second.getConfig());
  EXPECT_EQ(second.p2pLinkForTest()->getLocalValueT(), prober->getValueT());
  LinkThroughResultSet set = second.getResultSet();
  EXPECT_EQ(set.states[linkThroughP2P], linkKindRunning);
  EXPECT_EQ(set.states[linkThroughLocal], linkKindIdle);
  EXPECT_EQ(set.policyReceived, 0);
  // Without an option set the P2P success is stored as a success, not turned into 29 as it is when
  // the options switch P2P off. Since P2P is the only kind of a second try, its end also makes the
  // client inactive.
  LinkThroughResult p2p = resultWith(linkErrSuccess);
  second.onLinkThroughNotify(linkKindSuccess, &p2p, linkThroughP2P);
  EXPECT_FALSE(second.checkState());
  EXPECT_EQ(second.getResultSet().states[linkThroughP2P], linkKindSuccess);
  EXPECT_EQ(second.getResultSet().results[linkThroughP2P].startTimeText, "2026-12-14 15:00:01");
}

// The traversal record: local asks the local kind; any other type takes the
// P2P kind while P2P is enabled; a relay kind's record says 29; without a
// kind the record names the device.
TEST_F(LinkClientTest, TraversalInfoChoosesTheKind) {
  // Asking for the relay type while P2P is enabled gives the P2P kind's record, hence "not
  // finished" rather than the 29 a relay kind would report.
  auto all = makeClient(kAllFour);
  LinkThroughResult out;
  ASSERT_TRUE(all->getTraversalInfo(linkThroughRelay, out));
  EXPECT_EQ(out.error, linkErrNotFinished);  // the P2P kind still waits: 33
  ASSERT_TRUE(all->getTraversalInfo(linkThroughLocal, out));
  EXPECT_EQ(out.error, linkErrNotFinished);  // the local kind still broadcasts

  // A P2P kind runs here as well, for the relay's sake, but the choice goes by the option: with
  // P2P off the relay kind's own record is returned.
  auto relayOnly = makeClient({{configP2pEnable, 0}, {configLocalEnable, 0}});
  LinkThroughResult relay;
  ASSERT_TRUE(relayOnly->getTraversalInfo(linkThroughRelay, relay));
  EXPECT_EQ(relay.error, linkErrNotUsed);
  EXPECT_EQ(relay.deviceKey, "pid@dev1");

  // Type 5 is not a valid kind and no kind exists, yet the call still returns true and fills in a
  // record with 29, the device key and the pid.
  auto none = makeClient({{configP2pEnable, 0}, {configRelayEnable, 0}, {configLocalEnable, 0}});
  LinkThroughResult bare;
  ASSERT_TRUE(none->getTraversalInfo(5, bare));
  EXPECT_EQ(bare.error, linkErrNotUsed);
  EXPECT_EQ(bare.deviceKey, "pid@dev1");
  EXPECT_EQ(bare.pid, "pid");
}

// The kind-0 wrapper passes the parameters through and leaves the
// link-through thread alone.
TEST_F(LinkClientTest, FirstTryWrapperPassesTheParameters) {
  // With these options only the local kind starts. That explains the last two checks: the policy
  // already counts as received, and local is running.
  LinkThroughParam param = testParam({{configP2pEnable, 0}, {configRelayEnable, 0}});
  CLinkThroughClient wrapper(param);
  EXPECT_EQ(wrapper.getKind(), 0);
  EXPECT_EQ(wrapper.isSharedTunnel(), 0);
  wrapper.setSharedTunnel(1);
  EXPECT_EQ(wrapper.isSharedTunnel(), 1);
  EXPECT_EQ(wrapper.getStartTime(), param.startTimeMs);
  EXPECT_EQ(wrapper.getP2pId(), param.peer.p2pId);
  EXPECT_EQ(wrapper.getDeviceKey(), param.peer.deviceKey);
  // Compares the pointers, so the wrapper has to share the caller's option object; an equal copy
  // would fail.
  EXPECT_EQ(wrapper.getConfig().get(), param.config.get());
  EXPECT_EQ(wrapper.getResult().policyReceived, 1);
  EXPECT_EQ(wrapper.getResult().states[linkThroughLocal], linkKindRunning);
}

// The link-through thread drops a client whose heartbeat says no kind runs;
// removing a client it does not list changes nothing.
TEST_F(LinkClientTest, LinkThreadDropsFinishedClients) {
  // Works with the real shared thread, which calls heartbeat on its own. Both clients have no kind
  // at all, so the first heartbeat of the added one already answers false.
  CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread, CLinkThroughSingleThread::instance());  // one thread
  const Options none = {{configP2pEnable, 0}, {configRelayEnable, 0}, {configLocalEnable, 0}};
  CLinkThroughSingleThread::ClientPtr finished(new CLinkThroughClientImpl(testParam(none)));
  CLinkThroughSingleThread::ClientPtr absent(new CLinkThroughClientImpl(testParam(none)));
  // Removed before anything is added by this test, to show that an unlisted client is tolerated;
  // the final check confirms that the call did not put it on the list either.
  thread->removeClient(absent);
  thread->addClient(finished);
  bool dropped = false;
  // Waits in real time, because the test's link clock does not move by itself. The loop ends as
  // soon as the client is gone; otherwise it gives up after 1000 polls of 5 ms, so a client that
  // is never dropped fails the test instead of hanging it.
  for (int waited = 0; waited < 5000 && !dropped; waited += 5) {
    dropped = !thread->holdsForTest(finished.get());
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(thread->holdsForTest(absent.get()));
}

}  // namespace
