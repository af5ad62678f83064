// The P2P link against scripted answers of the simulated server, with the
// fake ICE agent in place of the real one; and the requests as the server
// recorded them. The link offers the host's interface addresses, so every
// case runs inside a namespace of the test's own (root only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "FakeIceAgent.h"
#include "LinkHarness.h"
#include "SimDeviceAuth.h"
#include "SimWire.h"

using namespace linklab;
using linktest::fakeIce;

namespace {

// Runs during static initialisation, before any test body. The last argument 0 keeps a value
// already set in the environment, yet the enciphering test below deciphers with kLocalAddrIv, so
// that test needs the two to be equal.
const bool kIvSet = [] {
  ::setenv("PELLIX_LOCALADDR_IV", kLocalAddrIv, 0);
  return true;
}();

// The tail of a rule, to be put after "p2p-channel:" or "p2p-channel#4:". NatValueT (0) and
// RealNatValueT (3) differ on purpose of the checks: a mix-up of the two values would show.
const char kOk200[] =
    "status:200:LocalAddr=10.9.8.7:4000:PubAddr=198.51.100.7:4001:Identify=1 2 3 4 5 6 7 8"
    ":version=6.6.0:sVersion=1.1.0:NatValueT=0:RealNatValueT=3:Policy=p2p:TransType=1";

// Each test gets a new fixture and so a new namespace, but all withServer() calls within one test
// share that namespace. The fake agent and the fake clock outlive both.
class LinkScriptTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here returns at once and the test body does not run, but gtest still
  // calls TearDown().
  void SetUp() override {
    if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
    ASSERT_TRUE(kIvSet);
    linktest::installFakeIceFactory();
    // The fake time is not set back between tests or cases; it only runs on. That is why LinkRun
    // notes startMs and measures from it.
    setLinkClock(&fakeClock);
    lan.reset(new LanNamespace);
    ASSERT_TRUE(lan->ok());
  }
  void TearDown() override { setLinkClock(nullptr); }

  // Runs fn inside the namespace with a fresh server carrying the rules.
  void withServer(const std::vector<std::string>& rules,
                  const std::function<void(sim::SimServer&)>& fn) {
    // An ASSERT that fails inside the lambda leaves only the lambda, so a server that does not
    // start skips fn but does not by itself end the loop of the calling test.
    ASSERT_TRUE(lan->runInside([&] {
      sim::SimServer server;
      std::string error;
      ASSERT_TRUE(server.start(sim::SimConfig(), error)) << error;
      // All rules are in place before fn creates a link, so the first request already meets the
      // script.
      for (const std::string& rule : rules) ASSERT_TRUE(server.addRule(rule, error)) << error;
      // The agent is shared by all cases. A started flag left from the case before would make the
      // tick callbacks below stop or answer too early.
      fakeIce().clear();
      // A LinkRun made in fn keeps a reference to the server. It is destroyed when fn returns,
      // before the server goes at the end of this lambda.
      fn(server);
    }));
  }

  static std::vector<sim::SimRequest> channelRequests(const sim::SimServer& server) {
    std::vector<sim::SimRequest> out;
    for (const auto& r : server.records())
      if (r.word == "p2p-channel") out.push_back(r);
    return out;
  }

  // Gives an empty string for an unreadable request and an absent field as well as for an empty
  // value; hasField() tells an absent field from an empty one.
  static std::string field(const sim::SimRequest& request, const char* name) {
    sim::SimMessage message;
    std::string value;
    if (sim::parseRequest(request.text, message)) sim::bodyField(message.body, name, value);
    return value;
  }

  // False also when the request cannot be parsed, so the checks for absence below stand beside
  // checks that read other fields of the same request.
  static bool hasField(const sim::SimRequest& request, const char* name) {
    sim::SimMessage message;
    std::string value;
    return sim::parseRequest(request.text, message) && sim::bodyField(message.body, name, value);
  }

  // Answers the fake agent once it started: success on the link's own socket, or failure.
  static std::function<void()> answerIce(LinkRun& run, int outcome) {
    // Captures run by reference: the returned function must not be called after that LinkRun is
    // gone.
    return [&run, outcome] {
      if (outcome < 0 || !fakeIce().started || fakeIce().handler.empty()) return;
      auto handler = fakeIce().handler;
      // Emptied before the call, so the agent answers once: later ticks return at the empty()
      // check. The local copy keeps the handler alive while it runs.
      fakeIce().handler = Vornex::DAZEzaruz::ConnInfoHandler();
      if (outcome == 0) {
        handler(false, nullptr, nullptr);
        return;
      }
      Vornex::DAZEzaruz::ConnInfo info;
      std::memset(&info, 0, sizeof info);
      // The link gets its own socket back as the punched one. The remote address below is the
      // LocalAddr candidate of kOk200.
      info.fd = run.link->getSocket()->getFd();
      std::strcpy(info.local.ip, "192.168.1.2");
      info.local.port = 40000;
      std::strcpy(info.remote.ip, "10.9.8.7");
      info.remote.port = 4000;
      // info lives on this stack frame, so the pointer is valid only during the call.
      handler(true, &info, nullptr);
    };
  }

  std::unique_ptr<LanNamespace> lan;
};

// One row of the reply table. code is the error expected in the notice, and the expected state
// follows from it: 2 for code 0, otherwise 3. The two lists hold every delivery in order, not just
// the last.
struct ScriptCase {
  const char* name;
  std::vector<std::string> rules;
  int ice;  // -1: never started, 0: fails, 1: succeeds
  int code;
  std::vector<std::string> policies;
  std::vector<std::string> versions;
};

TEST_F(LinkScriptTest, ReplyScripts) {
  const std::string ok = kOk200;
  const std::string fallback = "p2p,udprelay";
  // "#1-3" limits a rule to the first three requests. Three 401 answers are survived and a fourth
  // ends the link with code 2; after a 100 the next 401 does not, and the link runs into the
  // time-out, code 10. A 200 without version still delivers an empty version, and one with
  // unreadable addresses delivers the fallback policy twice.
  const ScriptCase cases[] = {
      {"401 three times then 200", {"p2p-channel#1-3:status:401", "p2p-channel#4:" + ok}, 1, 0,
       {"p2p"}, {"6.6.0"}},
      {"401 four times", {"p2p-channel#1-4:status:401"}, -1, 2, {fallback}, {}},
      {"a 100 resets the 401 count",
       {"p2p-channel#1-3:status:401", "p2p-channel#4:status:100", "p2p-channel#5:status:401"}, -1,
       10, {fallback}, {}},
      {"403 ErrCode 3", {"p2p-channel:status:403:ErrCode=3:Error=bad"}, -1, 18, {fallback}, {}},
      {"403 ErrCode 4", {"p2p-channel:status:403:ErrCode=4"}, -1, 19, {fallback}, {}},
      {"403 without ErrCode", {"p2p-channel:status:403"}, -1, 2, {fallback}, {}},
      {"404", {"p2p-channel:status:404"}, -1, 3, {fallback}, {}},
      {"406", {"p2p-channel:status:406"}, -1, 21, {fallback}, {}},
      {"500", {"p2p-channel:status:500"}, -1, 1, {fallback}, {}},
      {"silence", {"p2p-channel:silent"}, -1, 10, {fallback}, {}},
      {"unreadable addresses", {"p2p-channel:status:200:LocalAddr=nowhere:version=6.6.0"}, -1, 20,
       {fallback, fallback}, {"6.6.0"}},
      {"200 without Policy",
       {"p2p-channel:status:200:LocalAddr=10.9.8.7:4000:Identify=1 2 3 4 5 6 7 8"}, 1, 0,
       {fallback}, {""}},
      {"ICE fails after the 200", {"p2p-channel:" + ok}, 0, 9, {"p2p"}, {"6.6.0"}},
      {"answers from another port", {"p2p-channel:otherport"}, -1, 10, {fallback}, {}},
      {"answers with another CSeq", {"p2p-channel:othercseq"}, -1, 10, {fallback}, {}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for every row, so the request numbers in the rules start again at 1.
    withServer(c.rules, [&](sim::SimServer& server) {
      LinkRun run(server, defaultPeer());
      // The limit lies above the ten-second time-out, so the rows with code 10 can still report.
      run.drive(11000, answerIce(run, c.ice));
      EXPECT_EQ(run.notices, 1);
      EXPECT_EQ(run.noticeType, 1);
      EXPECT_EQ(run.noticeState, c.code == 0 ? 2 : 3);
      EXPECT_EQ(run.error, c.code);
      EXPECT_EQ(run.policies, c.policies);
      EXPECT_EQ(run.versions, c.versions);
      EXPECT_EQ(fakeIce().started, c.ice >= 0);
      LinkThroughResult traversal;
      run.link->getTraversalResult(traversal);
      // By the state: 0 for the punched link (7), 1 once a failure has
      // finished it (17), whatever code the notice carried.
      EXPECT_EQ(traversal.error, c.code == 0 ? 0 : 1);
      if (c.code == 10) {
        EXPECT_GT(run.noticeAtMs, 10000u);
      }
    });
  }
}

TEST_F(LinkScriptTest, TimeOutComesAfterTenSecondsOfLinkTime) {
  withServer({"p2p-channel:drop"}, [&](sim::SimServer& server) {
    LinkRun run(server, defaultPeer());
    // The loop still ticks at 10000 ms, then moves the clock to 10010 and ends. The limit counts
    // from startMs, not from this call, so the second drive() adds about 100 ms, and its first
    // tick at 10010 falls in the range checked below.
    run.drive(10000, nullptr, 10);
    EXPECT_EQ(run.notices, 0);  // still waiting at 10000 ms
    LinkThroughResult traversal;
    run.link->getTraversalResult(traversal);
    EXPECT_EQ(traversal.error, 33);  // waiting for the reply
    run.drive(10100, nullptr, 10);
    EXPECT_EQ(run.error, 10);
    EXPECT_GT(run.noticeAtMs, 10000u);
    EXPECT_LE(run.noticeAtMs, 10020u);
    run.link->getTraversalResult(traversal);
    EXPECT_EQ(traversal.error, 1);  // finished: the notice said 10
  });
}

TEST_F(LinkScriptTest, TheAnswerCarriesCandidatesValuesAndTransport) {
  withServer({"p2p-channel:" + std::string(kOk200)}, [&](sim::SimServer& server) {
    LinkRun run(server, defaultPeer());
    // drive() goes on only while notices is 0, so -1 ends it without a notice. If the link fails
    // first, notices becomes 1 and the checks on the agent catch it.
    run.drive(3000, [&] {
      if (fakeIce().started) run.notices = -1;  // stop at ICE
    });
    ASSERT_TRUE(fakeIce().configured);
    const auto& config = fakeIce().config;
    ASSERT_EQ(config.candidateCount, 2);
    EXPECT_STREQ(config.candidates[0].ip, "10.9.8.7");
    EXPECT_EQ(config.candidates[0].port, 4000);
    EXPECT_STREQ(config.candidates[1].ip, "198.51.100.7");
    const uint8_t deviceId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(config.peerId, deviceId, 8), 0);
    EXPECT_EQ(config.peerNatValue, 0);
    EXPECT_EQ(config.timeoutMs, 2000);
    EXPECT_TRUE(fakeIce().inverted);  // the device named its version
    EXPECT_EQ(run.link->transType(), 1);
    EXPECT_EQ(run.link->realRemoteValueT(), 3);
    EXPECT_TRUE(run.link->deviceStunOk());
    EXPECT_EQ(run.link->peerSVersion(), "1.1.0");
  });
}

TEST_F(LinkScriptTest, MissingValuesAndFailedDeviceStun) {
  const struct {
    const char* rule;
    int remote;
    int real;
    bool stunOk;
  } cases[] = {
      {"p2p-channel:status:200:LocalAddr=10.9.8.7:4000:NatValueT=2", 2, 2, true},
      {"p2p-channel:status:200:LocalAddr=10.9.8.7:4000", 0xfffffff, 0xfffffff, true},
      {"p2p-channel:status:200:LocalAddr=10.9.8.7:4000:PubAddr=10.0.0.1:5000", 0xfffffff,
       0xfffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    withServer({c.rule}, [&](sim::SimServer& server) {
      LinkRun run(server, defaultPeer());
      run.drive(3000, [&] {
        if (fakeIce().started) run.notices = -1;
      });
      ASSERT_TRUE(fakeIce().started);
      EXPECT_EQ(run.link->getRemoteValueT(), c.remote);
      EXPECT_EQ(run.link->realRemoteValueT(), c.real);
      EXPECT_EQ(run.link->deviceStunOk(), c.stunOk);
      EXPECT_FALSE(fakeIce().inverted);  // no device version: no inversion
    });
  }
}

TEST_F(LinkScriptTest, AnOfflineLoginHoldsAnswersUntilOnline) {
  withServer({"p2p-channel:" + std::string(kOk200)}, [&](sim::SimServer& server) {
    LinkRun run(server, defaultPeer());
    // Event 2 takes the login offline and event 1 below brings it back. Requests still go out
    // meanwhile; only the handling of the answer waits.
    run.login->onEvent(2);
    run.drive(2000);
    EXPECT_GE(channelRequests(server).size(), 1u);
    EXPECT_FALSE(fakeIce().started);
    EXPECT_TRUE(run.versions.empty());
    run.login->onEvent(1);
    // 2600 is again counted from the start of the run, which leaves the link about 600 ms to take
    // up the answer after the login is back.
    run.drive(2600, [&] {
      if (fakeIce().started) run.notices = -1;
    });
    EXPECT_TRUE(fakeIce().started);
    ASSERT_FALSE(run.versions.empty());
    EXPECT_EQ(run.versions[0], "6.6.0");
  });
}

TEST_F(LinkScriptTest, ResendsKeepTheCSeqAndTheBodyCarriesComplementedAddresses) {
  withServer({"p2p-channel:drop"}, [&](sim::SimServer& server) {
    // The request's creation date is wall time; the resends run on the fake clock.
    const long long begun = static_cast<long long>(std::time(nullptr));
    LinkRun run(server, defaultPeer());
    std::vector<uint64_t> sends;
    int before = run.link->getState();
    run.drive(11000, [&] {
      int after = run.link->getState();
      // A step from state 3 to state 5 across one tick is a send. The callback runs before the
      // clock moves on, so the time noted is that of the tick itself.
      if (before == 3 && after == 5) sends.push_back(fakeClock() - run.startMs);
      before = after;
    }, 10);
    ASSERT_EQ(sends.size(), 5u);
    // The waits double: 500, 1000, 2000 and 4000 ms. The next would be 8000 ms, at 15500, beyond
    // the ten-second time-out, hence five sends. These are lower bounds, as a send happens on a
    // tick.
    const uint64_t expected[] = {0, 500, 1500, 3500, 7500};
    for (size_t i = 1; i < sends.size(); ++i)
      EXPECT_GE(sends[i] - sends[0], expected[i]) << "send " << i;
    ASSERT_TRUE(server.waitForRecords(5, 2000));
    std::vector<sim::SimRequest> requests = channelRequests(server);
    ASSERT_EQ(requests.size(), 5u);
    sim::SimMessage first;
    ASSERT_TRUE(sim::parseRequest(requests[0].text, first));
    EXPECT_NE(first.url.find("/pid@dev1/p2p-channel"), std::string::npos) << first.url;
    for (const auto& r : requests) {
      sim::SimMessage m;
      ASSERT_TRUE(sim::parseRequest(r.text, m));
      ASSERT_NE(m.header("CSeq"), nullptr);
      EXPECT_EQ(*m.header("CSeq"), *first.header("CSeq"));
      EXPECT_EQ(std::to_string(run.link->getCSeq()), *m.header("CSeq"));
    }
    const sim::SimRequest& r = requests[0];
    Vornex::DAZEzaruz::ICEConfig local;
    ASSERT_TRUE(run.link->getCandidateAddr(local));
    EXPECT_EQ(field(r, "LocalAddr"), "63.87.254.253:" + std::to_string(local.candidates[0].port));
    EXPECT_EQ(field(r, "IpEncrpt"), "true");
    EXPECT_FALSE(hasField(r, "IpEncrptV2"));
    EXPECT_FALSE(hasField(r, "PubAddr"));  // one local candidate only
    EXPECT_FALSE(hasField(r, "TransType"));  // the device's sVersion is unknown
    EXPECT_EQ(field(r, "version"), "6.7.15");
    EXPECT_EQ(field(r, "sVersion"), "1.1.0");
    EXPECT_EQ(field(r, "UserName"), "admin");
    EXPECT_EQ(field(r, "RandSalt"), "salt");
    // 268435455 is 0xfffffff, the same number the link reports for a device value it was not
    // given.
    EXPECT_EQ(field(r, "NatValueT"), "268435455");
    // The field holds "1", not the peer's pid string.
    EXPECT_EQ(field(r, "Pid"), "1");
    EXPECT_EQ(field(r, "ClientId"), "uuid-1:80");
    // Eight hex bytes with seven spaces between them take at least 15 characters, when each byte
    // has one digit.
    EXPECT_EQ(field(r, "Identify").size() >= 15, true);
    const long long created = std::atoll(field(r, "CreateDate").c_str());
    EXPECT_GE(created, begun);
    EXPECT_LE(created, static_cast<long long>(std::time(nullptr)));
    const std::string digest = sim::loginDigest("admin", "pw", "salt");
    // Computed over LocalAddr as it was sent, complemented, and with the nonce and date of the
    // same request.
    EXPECT_EQ(field(r, "DevAuth"), sim::devAuth(digest, field(r, "Nonce"), field(r, "CreateDate"),
                                                field(r, "LocalAddr")));
    // The password itself never travels.
    EXPECT_EQ(r.text.find(">pw<"), std::string::npos);
  });
}

TEST_F(LinkScriptTest, NewerDevicesGetEncipheredAddresses) {
  withServer({"p2p-channel:drop"}, [&](sim::SimServer& server) {
    LinkPeerInfo peer = defaultPeer();
    peer.devVersion = "6.7.15";
    peer.devSVersion = "1.1.0";
    LinkRun run(server, peer);
    // Ends before the first resend is due at 500 ms.
    run.drive(300);
    ASSERT_TRUE(server.waitForRecords(1, 2000));
    std::vector<sim::SimRequest> requests = channelRequests(server);
    ASSERT_FALSE(requests.empty());
    const sim::SimRequest& r = requests[0];
    EXPECT_EQ(field(r, "IpEncrptV2"), "true");
    EXPECT_FALSE(hasField(r, "IpEncrpt"));
    EXPECT_EQ(field(r, "TransType"), "1");
    const std::string digest = sim::loginDigest("admin", "pw", "salt");
    std::string plain;
    ASSERT_TRUE(sim::decryptLocalAddr(digest, field(r, "Nonce"), true, kLocalAddrIv,
                                      field(r, "LocalAddr"), plain));
    Vornex::DAZEzaruz::ICEConfig local;
    ASSERT_TRUE(run.link->getCandidateAddr(local));
    // Under the cipher lies the plain address: the octets are not complemented as well.
    EXPECT_EQ(plain, "192.168.1.2:" + std::to_string(local.candidates[0].port));
    // Here too DevAuth covers the text as sent, which is the enciphered address.
    EXPECT_EQ(field(r, "DevAuth"), sim::devAuth(digest, field(r, "Nonce"), field(r, "CreateDate"),
                                                field(r, "LocalAddr")));
  });
}

TEST_F(LinkScriptTest, AnUnreadableDeviceVersionEndsTheLink) {
  withServer({}, [&](sim::SimServer& server) {
    LinkPeerInfo peer = defaultPeer();
    peer.devVersion = "6.x.1";
    LinkRun run(server, peer);
    // Ticked by hand, because drive() would run on to the notice and state 16 could not be checked
    // on the way.
    run.link->heartbeat();  // the socket's address: state 3
    run.link->heartbeat();  // the request cannot be built
    EXPECT_EQ(run.link->getState(), 16);
    run.drive(200);
    EXPECT_EQ(run.error, 1);
    EXPECT_EQ(run.policies, std::vector<std::string>{"p2p,udprelay"});
    EXPECT_TRUE(channelRequests(server).empty());
  });
}

}  // namespace
