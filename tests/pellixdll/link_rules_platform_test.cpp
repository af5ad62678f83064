// The proxy client's relay rules against the simulated platform (server,
// UDP relay and device in the test's own network namespace), through the
// exports, as a table: a relay success with a device that cannot switch
// waits until the P2P kind has failed; with one that can, the relay tunnel
// comes at once while P2P still runs and the link stays for a late P2P
// until P2P fails, or a late P2P success is handed to that tunnel, which
// moves to it (one channel client); a policy without "p2p" uses the relay
// at once and the device does not punch.
// Data flows through the tunnel the rule chose (an echo server beside the
// device on 127.0.0.1).
// The link clock stands still until the line that settles the case's order,
// so the P2P kind's 2 s check budget cannot run out while a loaded machine
// builds the relay tunnel; it then runs on to let P2P fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LabClock.h"
#include "PlatformLab.h"
#include "SimRelay.h"
#include "TcpClient.h"
#include "TcpEcho.h"

using namespace pellixtest;

namespace {

class RelayLab : public PlatformLab {
 protected:
  void configure(sim::SimConfig& config) override {
    sim::SimRelayConfig relay;
    relay.user = "admin";
    relay.password = kServerPassword;
    std::string error;
    ASSERT_TRUE(relay_.start(relay, error)) << error;
    config.relay = "127.0.0.1:" + std::to_string(relay_.relayPort());
    ASSERT_TRUE(echo_.start());
  }

  void TearDown() override {
    PlatformLab::TearDown();
    relay_.stop();
    echo_.stop();
  }

  // simdevice serving the tunnel, answering this version and Policy.
  bool startTunnelDevice(const std::string& version, const std::string& policy, bool punch,
                         const std::string& switchPunch) {
    std::vector<std::string> args = {"--serve", "tunnel", "--version", version, "--policy", policy, "--punch",
                                     punch ? "1" : "0"};
    if (!switchPunch.empty()) args.insert(args.end(), {"--switch-punch", switchPunch});
    return startDevice(args);
  }

  int connectEcho(int* localPort, const std::string& devVersion) {
    return Pellix_Connect(0, handle_, kDevice, echo_.port(), localPort, kDevUser, kDevPassword, "",
                          devVersion.c_str());
  }

  sim::SimRelay relay_;
  TcpEcho echo_;
};

// A few KB through the mapped port come back unchanged.
::testing::AssertionResult echoesThrough(int localPort) {
  const int fd = connectLocal(localPort);
  if (fd < 0) return ::testing::AssertionFailure() << "the mapped port refused";
  std::string sent(16 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + 3);
  const bool ok = sendAll(fd, sent) && receiveExactly(fd, sent.size(), 10000) == sent;
  ::close(fd);
  if (!ok) return ::testing::AssertionFailure() << "the bytes did not come back unchanged";
  return ::testing::AssertionSuccess();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct RelayCase {
  const char* name;
  const char* version;  // the device's; 4.x cannot switch a relay tunnel to P2P
  const char* policy;
  bool punch;           // the device punches for P2P
  const char* switchPunch;  // simdevice --switch-punch, or ""
  const char* deviceLine;
  int clockHeldUntil;  // index into kLines: the link clock stands still until it
  // The order of the library's lines, by index into kLines; -1 ends.
  int order[4];
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

// The relay kind's success, the P2P kind's failure, the relay tunnel, and
// the tunnel told that the first P2P try is over (the link is then done);
// a late P2P handed to the relay tunnel, and the tunnel's move to it.
const char* const kLines[] = {"relay channel success", "ICE check fail!", "Use Relay Link!", "First P2P Finished",
                              "replace LinkThroughClient", "link switch success."};
enum { relayWon = 0, p2pFailed = 1, relayUsed = 2, p2pOver = 3, p2pHandedOver = 4, movedToP2P = 5 };

const RelayCase kRelayCases[] = {
    // The relay succeeds early but its tunnel waits for the P2P failure.
    {"NoSwitchWaitsUntilP2PFails", "4.1.0", "p2p,udprelay", false, "", "no punch: told not to",
     relayWon, {relayWon, p2pFailed, relayUsed, p2pOver}},
    // A device that can switch: the relay tunnel at once; the link stays
    // for a late P2P until P2P fails.
    {"SwitchGivesATunnelAtOnce", "6.7.15", "p2p,udprelay", false, "", "no punch: told not to",
     relayUsed, {relayWon, relayUsed, p2pFailed, p2pOver}},
    // The device punches late, once the relay tunnel runs: the P2P success
    // goes to that tunnel (no second channel client), which moves to it.
    {"LateP2PMovesTheRelayTunnel", "6.7.15", "p2p,udprelay", true, "late",
     "punched channel offered to the relay tunnel", movedToP2P, {relayWon, relayUsed, p2pHandedOver, movedToP2P}},
    // No "p2p" in the Policy: the relay at once, the link done with it (the
    // tunnel never hears of P2P); the device does not punch.
    {"PolicyForbidsP2P", "4.1.0", "udprelay", true, "", "no punch: the policy forbids p2p",
     relayUsed, {relayWon, relayUsed, -1, -1}},
};

class RelayRules : public RelayLab, public ::testing::WithParamInterface<RelayCase> {};

// Holds the link clock from now until `line` is in the library's log (or the
// owner gives up), then lets it run on from where it stood.
class ClockHeldUntilLine {
 public:
  ClockHeldUntilLine(const ZrlLogFile& log, std::string line) : log_(log), line_(std::move(line)) {
    switchlab::freezeLabClock();
    watcher_ = std::thread([this] {
      while (!stop_.load() && !log_.contains(line_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      switchlab::unfreezeLabClock();
    });
  }
  ~ClockHeldUntilLine() {
    stop_ = true;
    watcher_.join();
  }
  ClockHeldUntilLine(const ClockHeldUntilLine&) = delete;
  ClockHeldUntilLine& operator=(const ClockHeldUntilLine&) = delete;

 private:
  const ZrlLogFile& log_;
  const std::string line_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

TEST_P(RelayRules, TheRelayTunnelComesWhenTheRuleSays) {
  const RelayCase& c = GetParam();
  switchlab::LabClockInstalled clock;
  ASSERT_TRUE(startTunnelDevice(c.version, c.policy, c.punch, c.switchPunch)) << deviceLog();
  ASSERT_NE(nullptr, login());
  int port = 0;
  ClockHeldUntilLine held(log_, kLines[c.clockHeldUntil]);
  ASSERT_EQ(0, connectEcho(&port, std::string(c.version) + "|1.1.0"));
  ASSERT_EQ(0, waitChannel(port, 0, 30000)) << log_.text() << deviceLog();
  EXPECT_TRUE(echoesThrough(port));
  // Both kinds are final within the link budget once the clock runs; the
  // order is then complete. The bound is only for lack of progress.
  const int last = c.order[3] >= 0 ? c.order[3] : c.order[1];
  for (int waited = 0; waited < 15000 && !log_.contains(kLines[last]); waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string text = log_.text();
  size_t previous = 0;
  for (int step = 0; step < 4 && c.order[step] >= 0; ++step) {
    const size_t at = text.find(kLines[c.order[step]]);
    ASSERT_NE(std::string::npos, at) << kLines[c.order[step]] << "\n" << text;
    EXPECT_LE(previous, at) << kLines[c.order[step]] << " came too early";
    previous = at;
  }
  if (c.order[3] < 0) {
    EXPECT_EQ(std::string::npos, text.find(kLines[p2pOver]));
  }
  const bool late = std::string(c.switchPunch) == "late";
  EXPECT_EQ(late, text.find("Use P2P Link!") != std::string::npos);
  if (late) {
    EXPECT_EQ(std::string::npos, text.find(kLines[p2pFailed])) << "the late P2P failed";
    EXPECT_NE(std::string::npos, deviceLog().find("tunnel resume p2p")) << deviceLog();
    EXPECT_TRUE(echoesThrough(port)) << "after the move";
  }
  EXPECT_EQ(1u, countOf(text, "create ProxyChannelClient")) << "one channel client";
  EXPECT_NE(std::string::npos, deviceLog().find(c.deviceLine)) << deviceLog();
  EXPECT_EQ(0, Pellix_QueryChannelStatus(0, handle_, port));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayRules, ::testing::ValuesIn(kRelayCases),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

}  // namespace
