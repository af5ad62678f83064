// The relay-to-P2P switch of the channel client against the simulated
// device, over a UDP relay (PTCP) and a TCP relay tunnel, each run inside a
// network namespace of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "NetnsHelper.h"
#include "nolt/nolt.h"
#include "SwitchLab.h"

namespace {

using namespace switchlab;

std::string hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}

// Runs body on a thread inside a fresh namespace (loopback up).
void inNamespace(const std::function<void()>& body) {
  if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
  nettest::Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.runInside(body));
}

// The same with the namespace at hand.
void inNamespaceWith(const std::function<void(nettest::Netns&)>& body) {
  if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
  nettest::Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.runInside([&] { body(ns); }));
}

// Counts the packets of the relay path inside the namespace: what arrives
// at or comes from the device's relay port (an iptables counter).
class RelayPacketCounter {
 public:
  RelayPacketCounter(nettest::Netns& ns, const char* protocol, int port) : m_ns(ns) {
    const std::string rule = std::string("iptables -w -A INPUT -p ") + protocol + " --%s " + std::to_string(port);
    char text[160];
    std::snprintf(text, sizeof text, rule.c_str(), "dport");
    m_ok = ns.exec(text);
    std::snprintf(text, sizeof text, rule.c_str(), "sport");
    m_ok = m_ok && ns.exec(text);
  }
  bool ok() const { return m_ok; }
  // The packets both rules counted so far; -1 when they cannot be read.
  long long packets() const {
    const std::string command = "ip netns exec " + m_ns.name() + " iptables -w -L INPUT -v -x -n 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    long long sum = 0;
    int rules = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      long long pkts = 0;
      if (std::strstr(line, "pt:") != nullptr && std::sscanf(line, "%lld", &pkts) == 1) {
        sum += pkts;
        ++rules;
      }
    }
    ::pclose(out);
    return rules == 2 ? sum : -1;
  }

 private:
  nettest::Netns& m_ns;
  bool m_ok = false;
};

class Switch : public ::testing::TestWithParam<const char*> {
 protected:
  LabOptions options() const {
    LabOptions o;
    o.relay = GetParam();
    o.linkKind = o.relay == "tcp" ? linkThroughTcpRelay : linkThroughRelay;
    // Under load the device (in this process) read the Pause and answered
    // it seconds late while the tunnel read the PauseAck at once; the
    // answer time-outs are checked here on a clock the test sets itself.
    o.holdClockThroughTheMove = true;
    return o;
  }
};

// Drives the NAT-information path: first P2P finished, the check asks the
// prober, the second try starts; the test then reports its P2P outcome.
SharedPtr<CLinkThroughClient> startSecondTry(SwitchLab& lab) {
  lab.tunnel().notifyFirstP2PFinish();
  EXPECT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateIceCheck; }));
  return lab.tunnel().secondTry();
}

TEST_P(Switch, SecondTryMovesARunningTransferToP2PByteExact) {
  inNamespace([&] {
    SwitchLab lab(options());
    ASSERT_TRUE(lab.start());
    int app = -1, peer = -1;
    ASSERT_TRUE(lab.openSession(app, peer));
    const std::vector<uint32_t> ids = lab.tunnel().sessionIds();
    const uint32_t relayId = lab.tunnel().getMainChannel()->getChannelId();
    EXPECT_EQ(lab.tunnel().sessionChannelIds(), std::vector<uint32_t>{relayId});

    const size_t total = 1 << 20;
    // The tails wait for the move, so the transfer runs through it however
    // late a loaded machine lets the move come.
    Transfer up(app, 1, 2, total, 2, true);
    Transfer down(peer, 2, 1, total, 2, true);
    ASSERT_TRUE(lab.driveUntil([&] { return up.received() > total / 8 && down.received() > total / 8; }));

    SharedPtr<CLinkThroughClient> second = startSecondTry(lab);
    ASSERT_TRUE(second);
    lab.reportP2PSuccess(second);
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getLinkType() == linkThroughP2P; }));
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateInit);
    EXPECT_FALSE(lab.tunnel().hasSecondTry());
    EXPECT_TRUE(lab.eventuallySaid("dropped relay"));
    // The Resume on the P2P leg carried the PauseAck's bytes unchanged.
    EXPECT_TRUE(lab.said("pause token " + hex(kToken)));
    EXPECT_TRUE(lab.said("leg frame 190000000000000000000000" + hex(kToken)));

    EXPECT_FALSE(up.complete() || down.complete()) << "the switch came after the transfer had ended";
    up.releaseTail();
    down.releaseTail();
    ASSERT_TRUE(lab.driveUntil([&] { return up.complete() && down.complete(); }, 20000));
    EXPECT_EQ(up.mismatches(), 0u);
    EXPECT_EQ(down.mismatches(), 0u);
    P2PChannelPtr main = lab.tunnel().getMainChannel();
    EXPECT_EQ(main->getLinkType(), linkThroughP2P);
    EXPECT_NE(main->getChannelId(), relayId);
    EXPECT_EQ(lab.tunnel().sessionIds(), ids);
    EXPECT_EQ(lab.tunnel().sessionChannelIds(), std::vector<uint32_t>{main->getChannelId()});
    EXPECT_EQ(lab.tunnel().getSwitchTries(), 0u);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateConnSuccess);
    // Nothing more came over the relay once the device had moved.
    EXPECT_EQ(lab.device().switcher().relayMessagesAfterMove(), 0);
  });
}

TEST_P(Switch, HandedOverFirstP2PLinkSwitches) {
  inNamespace([&] {
    SwitchLab lab(options());
    ASSERT_TRUE(lab.start());
    int app = -1, peer = -1;
    ASSERT_TRUE(lab.openSession(app, peer));
    SharedPtr<CLinkThroughClient> first = lab.firstTryLink();
    lab.reportP2PSuccess(first);
    ASSERT_TRUE(lab.tunnel().replaceLink(first));
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateLinkReady);
    lab.tunnel().notifyFirstP2PFinish();
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getLinkType() == linkThroughP2P; }));
    EXPECT_TRUE(lab.eventuallySaid("dropped relay"));
    // A second hand-over after the switch is taken and changes nothing.
    const std::string data(5000, 'q');
    ASSERT_EQ(::send(app, data.data(), data.size(), 0), (ssize_t)data.size());
    std::string got;
    ASSERT_TRUE(lab.driveUntil([&] {
      char buf[8192];
      const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);
  });
}

TEST_P(Switch, FailedSecondTryCountsAndNeverRetries) {
  inNamespace([&] {
    SwitchLab lab(options());
    ASSERT_TRUE(lab.start());
    SharedPtr<CLinkThroughClient> second = startSecondTry(lab);
    ASSERT_TRUE(second);
    lab.reportP2PFailure(second);
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateInit; }));
    EXPECT_EQ(lab.tunnel().getSwitchTries(), 1u);
    EXPECT_FALSE(lab.tunnel().needIceCheck());
    lab.driveFor(1500);
    EXPECT_FALSE(lab.tunnel().hasSecondTry());
    EXPECT_EQ(lab.tunnel().getLinkType(), options().linkKind);
  });
}

// No PauseAck: the tunnel ends 2001 ms after the Pause, not at 2000.
TEST_P(Switch, NoPauseAckEndsTheTunnelWithReason5) {
  inNamespace([&] {
    LabOptions o = options();
    o.switching.silentAfterPause = true;
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    lab.reportP2PSuccess(startSecondTry(lab));
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStatePause; }));
    const uint64_t paused = lab.tunnel().pauseTime();
    lab.tickAt(paused + 2000);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateConnSuccess);
    lab.tickAt(paused + 2001);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateDisconnect);
    EXPECT_EQ(lab.tunnel().getReason(), proxyReasonPauseAckTimeout);
    EXPECT_FALSE(lab.tunnel().check(paused + 2001));
  });
}

// A silent P2P leg: the tunnel resumes on the relay, data flows there again,
// and no second attempt follows.
TEST_P(Switch, SilentP2PLegFallsBackToTheRelay) {
  inNamespace([&] {
    LabOptions o = options();
    o.switching.silentAfterP2PResume = true;
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    int app = -1, peer = -1;
    ASSERT_TRUE(lab.openSession(app, peer));
    lab.reportP2PSuccess(startSecondTry(lab));
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateResume; }));
    lab.freeze();
    EXPECT_TRUE(lab.waitSaid("resume p2p (silent)"));
    const uint64_t resumed = lab.tunnel().pauseTime();
    lab.tickAt(resumed + 2000);
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateResume);
    lab.tickAt(resumed + 2001);
    // The fall-back began; the relay's answer may already have come in on
    // the channel's thread (state 8) by the time this reads it.
    const int fallback = lab.tunnel().getSwitchState();
    EXPECT_TRUE(fallback == switchStateResumeAckTimeout || fallback == switchStateRelayResumed) << fallback;
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateInit; }));
    lab.unfreeze();
    EXPECT_TRUE(lab.eventuallySaid("resume relay"));
    EXPECT_TRUE(lab.eventuallySaid("dropped p2p"));
    EXPECT_EQ(lab.tunnel().getLinkType(), options().linkKind);
    EXPECT_FALSE(lab.tunnel().getSwitchChannel());
    EXPECT_EQ(lab.tunnel().getSwitchTries(), 1u);

    Transfer up(app, 3, 4, 200000, 0);
    Transfer down(peer, 4, 3, 200000, 0);
    ASSERT_TRUE(lab.driveUntil([&] { return up.complete() && down.complete(); }, 20000));
    EXPECT_EQ(up.mismatches() + down.mismatches(), 0u);
    lab.driveFor(1500);
    EXPECT_FALSE(lab.tunnel().hasSecondTry());
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateInit);
  });
}

// The relay stays silent after the fall-back too: reason 6 at 2001 ms.
TEST_P(Switch, SilentRelayAfterFallBackEndsTheTunnelWithReason6) {
  inNamespace([&] {
    LabOptions o = options();
    o.switching.silentAfterP2PResume = true;
    o.switching.silentAfterRelayResume = true;
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    lab.reportP2PSuccess(startSecondTry(lab));
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateResume; }));
    lab.tickAt(lab.tunnel().pauseTime() + 2001);
    ASSERT_EQ(lab.tunnel().getSwitchState(), switchStateResumeAckTimeout);
    const uint64_t relayResumed = lab.tunnel().relayResumeTime();
    // A ResumeAck on the P2P leg now changes nothing.
    lab.device().command("resume-ack-leg");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lab.tickAt(relayResumed + 2000);
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateResumeAckTimeout);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateConnSuccess);
    lab.tickAt(relayResumed + 2001);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateDisconnect);
    EXPECT_EQ(lab.tunnel().getReason(), proxyReasonResumeAckTimeout);
  });
}

// The P2P path leads nowhere, so the switch waits in state 5 for the
// channel; when that channel breaks there the tunnel resumes on the relay
// and its data flows again.
TEST_P(Switch, SwitchChannelBrokenWhilePausedFallsBackAndDataFlowsAgain) {
  inNamespace([&] {
    LabOptions o = options();
    o.legListens = false;
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    int app = -1, peer = -1;
    ASSERT_TRUE(lab.openSession(app, peer));
    lab.reportP2PSuccess(startSecondTry(lab));
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() >= switchStatePause; }));
    lab.freeze();
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStatePauseAck; }));
    lab.driveFor(100);
    ASSERT_EQ(lab.tunnel().getSwitchState(), switchStatePauseAck);
    lab.tunnel().getSwitchChannel()->setState(ptcpChannelStateDisconnect);
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateInit; }));
    lab.unfreeze();
    EXPECT_TRUE(lab.eventuallySaid("resume relay"));
    EXPECT_FALSE(lab.tunnel().getSwitchChannel());
    EXPECT_EQ(lab.tunnel().getSwitchTries(), 1u);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateConnSuccess);
    Transfer up(app, 5, 6, 200000, 0);
    Transfer down(peer, 6, 5, 200000, 0);
    ASSERT_TRUE(lab.driveUntil([&] { return up.complete() && down.complete(); }, 20000));
    EXPECT_EQ(up.mismatches() + down.mismatches(), 0u);
  });
}

// Answers out of turn: a PauseAck with no switch running, and a ResumeAck
// on the relay while the P2P leg's is awaited.
TEST_P(Switch, AnswersOutOfTurnChangeNothing) {
  inNamespace([&] {
    LabOptions o = options();
    o.switching.silentAfterP2PResume = true;
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    lab.device().command("pause-ack");
    lab.driveFor(300);
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateInit);
    lab.reportP2PSuccess(startSecondTry(lab));
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getSwitchState() == switchStateResume; }));
    const uint64_t resumed = lab.tunnel().pauseTime();
    clockFrozen() = resumed + 100;
    lab.device().command("resume-ack-relay");
    lab.device().command("pause-ack");
    for (int i = 0; i < 30; ++i) {
      lab.tickAt(resumed + 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateResume);
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateConnSuccess);
  });
}

INSTANTIATE_TEST_SUITE_P(Relays, Switch, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) + "Relay";
                         });

// A channel's state, and over nolt its connection's (nolt_getsockstatus)
// and its packets: in flight now, and since the last read of the record
// data sent, resent and received, and the bytes the reader took (each
// message counts twice: the reader peeks at it, then takes it).
std::string channelStands(int state, int transportFd, bool nolt) {
  std::string out = "state " + std::to_string(state);
  if (!nolt || transportFd < 0) return out;
  out += " nolt " + std::to_string(nolt_getsockstatus(transportFd));
  nolt_traceinfo_t trace{};
  if (nolt_get_traceinfo(transportFd, &trace) == 0)
    out += " (in flight " + std::to_string(trace.in_flight) + ", sent " + std::to_string(trace.data_sent) +
           ", resent " + std::to_string(trace.data_retransmitted) + ", received " +
           std::to_string(trace.data_received) + ", read " + std::to_string(trace.bytes_received) + " bytes)";
  return out;
}

// For failure messages: the tunnel's switch, both ends of the P2P leg, what
// the Resume's send returned and what the device said.
std::string whereTheSwitchStands(SwitchLab& lab, bool nolt) {
  LabTunnel& tunnel = lab.tunnel();
  const P2PChannelPtr leg = tunnel.getSwitchChannel();
  const int resume = tunnel.lastResumeSend();
  sim::SimTunnelSwitch& device = lab.device().switcher();
  return "switch state " + std::to_string(tunnel.getSwitchState()) + ", tries " +
         std::to_string(tunnel.getSwitchTries()) + ", tunnel state " + std::to_string(tunnel.getState()) +
         " reason " + std::to_string(tunnel.getReason()) + ", switch channel " +
         (leg ? channelStands(leg->getState(), leg->getFd(), nolt) : std::string("none")) + ", Resume send " +
         (resume == CProxyChannelClient::kSwitchSendNoChannel ? std::string("none") : std::to_string(resume)) +
         ", device leg " + channelStands(device.legState(), device.legTransportFd(), nolt) +
         ", the device said:\n" + lab.story();
}

// A late hand-over over nolt: the device's P2P leg has listened for longer
// than a channel's connect time-out before the client comes. Once the leg
// timed out and listened again on its socket, which nolt closes with the
// connection it was given: every later listen failed ("ts bind fd[N] fail")
// and the tunnel fell back to the relay.
TEST(SwitchLateLeg, NoltLegStillTakesAHandOverPastTheConnectTimeOut) {
  inNamespace([&] {
    LabOptions o;
    o.relay = "nolt";
    o.holdClockThroughTheMove = true;  // the move's answer time-outs are checked elsewhere
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    {
      // The leg already listens (the device binds and serves it before the
      // tunnel connects); a short connect time-out, and three times it passes.
      const uint32_t saved = linkTimeoutMs.exchange(200);
      const auto waited = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
      lab.driveUntil([&] { return std::chrono::steady_clock::now() > waited; });
      linkTimeoutMs = saved;
    }
    SharedPtr<CLinkThroughClient> first = lab.firstTryLink();
    lab.reportP2PSuccess(first);
    ASSERT_TRUE(lab.tunnel().replaceLink(first));
    lab.tunnel().notifyFirstP2PFinish();
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getLinkType() == linkThroughP2P; }, 30000))
        << whereTheSwitchStands(lab, true);
    EXPECT_TRUE(lab.said("resume p2p"));
    EXPECT_FALSE(lab.said("p2p leg closed"));
  });
}

// Eight local connections, 1 MiB each way, running while the tunnel moves to
// P2P by either way; over nolt each session has a sub channel of its own,
// which migrates to the P2P path with it.
struct ManyCase {
  const char* name;
  const char* relay;
  bool handOver;  // a late first P2P link (replaceLink) instead of the second try
  size_t bytes;   // each way, per connection
  int paceMs;     // between 16 KiB chunks
};

class SwitchMany : public ::testing::TestWithParam<ManyCase> {};

TEST_P(SwitchMany, EightConnectionsStayByteExactThroughTheSwitch) {
  inNamespaceWith([&](nettest::Netns& ns) {
    LabOptions o;
    o.relay = GetParam().relay;
    o.linkKind = o.relay == "tcp" ? linkThroughTcpRelay : linkThroughRelay;
    // The switch's answers queue behind what the device's channel already
    // holds; the tunnel waits 2 s for each. Smaller buffers keep that queue
    // short enough on a loaded machine.
    o.deviceBufferBytes = 64 * 1024;
    // Under load the device (in this process, one loop for every channel
    // and socket) answered the Pause 1.1-2.3 s after it was sent, and the
    // ResumeAck as late; the tunnel read each within milliseconds of its
    // sending. The move's answer time-outs are not what this case checks.
    o.holdClockThroughTheMove = true;
    const bool subs = o.relay == "nolt";
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    const int kConnections = 8;
    std::vector<int> apps, peers;
    for (int i = 0; i < kConnections; ++i) {
      int app = -1, peer = -1;
      ASSERT_TRUE(lab.openSession(app, peer)) << "connection " << i;
      apps.push_back(app);
      peers.push_back(peer);
    }
    const std::vector<uint32_t> ids = lab.tunnel().sessionIds();
    ASSERT_EQ(ids.size(), static_cast<size_t>(kConnections));
    const uint32_t relayId = lab.tunnel().getMainChannel()->getChannelId();
    const std::vector<uint32_t> channelsBefore = lab.tunnel().sessionChannelIds();
    for (uint32_t id : channelsBefore) {
      if (subs) {
        EXPECT_NE(id, relayId);
      } else {
        EXPECT_EQ(id, relayId);
      }
    }

    RelayPacketCounter relayPackets(ns, o.relay == "tcp" ? "tcp" : "udp", lab.device().port());
    ASSERT_TRUE(relayPackets.ok());
    const size_t total = GetParam().bytes;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < kConnections; ++i) {
      // The tails wait until the move is over: a second try on a loaded
      // machine may come after a paced transfer would have ended.
      transfers.emplace_back(new Transfer(apps[i], 100 + i, 200 + i, total, GetParam().paceMs, true));
      transfers.emplace_back(new Transfer(peers[i], 200 + i, 100 + i, total, GetParam().paceMs, true));
    }
    auto allReceived = [&](size_t bytes) {
      for (auto& t : transfers)
        if (t->received() < bytes) return false;
      return true;
    };
    ASSERT_TRUE(lab.driveUntil([&] { return allReceived(total / 8); }, 60000));

    if (GetParam().handOver) {
      SharedPtr<CLinkThroughClient> first = lab.firstTryLink();
      lab.reportP2PSuccess(first);
      ASSERT_TRUE(lab.tunnel().replaceLink(first));
      lab.tunnel().notifyFirstP2PFinish();
    } else {
      SharedPtr<CLinkThroughClient> second = startSecondTry(lab);
      ASSERT_TRUE(second);
      lab.reportP2PSuccess(second);
    }
    ASSERT_TRUE(lab.driveUntil([&] { return lab.tunnel().getLinkType() == linkThroughP2P; }, 30000))
        << whereTheSwitchStands(lab, subs);
    EXPECT_TRUE(lab.eventuallySaid("dropped relay"));
    EXPECT_TRUE(lab.said("pause token " + hex(kToken)));
    if (subs) {
      EXPECT_TRUE(lab.said("sub channels moved 8 failed 0"));
    }
    EXPECT_FALSE(allReceived(total)) << "the switch came after the transfers had ended";
    // The channels of the relay close as the switch ends; from then on
    // nothing, not even a sub channel's data, goes over the relay path.
    lab.driveFor(500);
    const long long relayAtSwitch = relayPackets.packets();
    EXPECT_GT(relayAtSwitch, 0);

    for (auto& t : transfers) t->releaseTail();
    ASSERT_TRUE(lab.driveUntil([&] { return allReceived(total); }, 120000));
    for (auto& t : transfers) EXPECT_EQ(t->mismatches(), 0u);
    P2PChannelPtr main = lab.tunnel().getMainChannel();
    EXPECT_EQ(main->getLinkType(), linkThroughP2P);
    EXPECT_EQ(lab.tunnel().sessionIds(), ids);
    if (subs) {
      EXPECT_EQ(lab.tunnel().sessionChannelIds(), channelsBefore);
    } else {
      EXPECT_EQ(lab.tunnel().sessionChannelIds(), std::vector<uint32_t>(kConnections, main->getChannelId()));
    }
    EXPECT_EQ(lab.device().switcher().relayMessagesAfterMove(), 0);
    EXPECT_EQ(relayPackets.packets(), relayAtSwitch);
  });
}

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Ways, SwitchMany,
                         // Paced, so the transfers still run when the move comes (their
                         // tails also wait for it); the link clock stands still from the
                         // Pause to the end of the move, since the device in this process
                         // answers as late as a loaded machine makes it.
                         ::testing::Values(ManyCase{"UdpRelaySecondTry", "udp", false, 1u << 20, 80},
                                           ManyCase{"TcpRelayHandOver", "tcp", true, 1u << 20, 20},
                                           ManyCase{"NoltSecondTry", "nolt", false, 1u << 20, 80},
                                           ManyCase{"NoltHandOver", "nolt", true, 1u << 20, 20}),
                         [](const ::testing::TestParamInfo<ManyCase>& info) { return std::string(info.param.name); });

// Tunnels that never start a switch: local and P2P ones, and relays to a
// device whose version has no switch.
struct NoSwitchCase {
  const char* name;
  const char* relay;
  int linkKind;
  const char* peerVersion;
};

class NoSwitch : public ::testing::TestWithParam<NoSwitchCase> {};

TEST_P(NoSwitch, NeverStartsOne) {
  inNamespace([&] {
    LabOptions o;
    o.relay = GetParam().relay;
    o.linkKind = GetParam().linkKind;
    o.peerVersion = GetParam().peerVersion;
    SwitchLab lab(o);
    ASSERT_TRUE(lab.start());
    lab.tunnel().notifyFirstP2PFinish();
    EXPECT_FALSE(lab.tunnel().needIceCheck());
    clockSkew() = 0;
    for (int i = 0; i < 5; ++i) {
      clockSkew() += 1000;
      lab.driveFor(50);
    }
    EXPECT_EQ(lab.tunnel().getSwitchState(), switchStateInit);
    EXPECT_FALSE(lab.tunnel().hasSecondTry());
    EXPECT_EQ(lab.tunnel().getState(), proxyChannelStateConnSuccess);
  });
}

void PrintTo(const NoSwitchCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, NoSwitch,
    ::testing::Values(NoSwitchCase{"Local", "udp", linkThroughLocal, "6.7.15"},
                      NoSwitchCase{"P2P", "udp", linkThroughP2P, "6.7.15"},
                      NoSwitchCase{"RelayOfAnOldDevice", "udp", linkThroughRelay, "4.9.9"},
                      NoSwitchCase{"TcpRelayOfAnOldDevice", "tcp", linkThroughTcpRelay, "6.6.10"}),
    [](const ::testing::TestParamInfo<NoSwitchCase>& info) { return std::string(info.param.name); });

}  // namespace
