// The link-through client racing all four link kinds in network namespaces:
// `linkcheck --all` (the client on a proxy event driver) and `simdevice
// --p2p-server --lan 1` on one LAN segment behind a masquerading router;
// simserver, simstun, simrelay and simtcpagent on the router's public side.
// Each success carries a checked echo over its path at once; the result set
// is read from another thread throughout.
//
// linkcheck reads the lab's link clock (tools/labclock). Every kind waits
// for the P2P answer, which crosses the server and the device, so the clock
// stands from the request the server will answer until the client has read
// the answer, and the ICE checks' 2 s are spent only while they go out: the
// 10 s link budget never counts another process's load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SharedLinkClock.h"
#include "lab/LabFiles.h"
#include "lab/NetLab.h"
#include "lab/SimPlatform.h"

using labfiles::lineStarting;
using labfiles::readFile;
using stuntest::kLabDevice;
using stuntest::kLabDevicePassword;
using stuntest::NatLab;
using stuntest::PlatformSetup;
using stuntest::RouterOptions;
using stuntest::SimPlatform;

namespace {

struct RaceRun {
  int exitCode = -1;
  std::string output;      // linkcheck's results
  std::string clientLog;   // the library's log lines
  std::string serverLog;   // simserver's request lines
  std::string deviceLog;
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The library's lines about requests, answers, time-outs and failures.
std::string stepLines(const std::string& log) {
  std::string steps;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    for (const char* word : {"send ", "recv", "timeout", "fail", "Policy", "success"})
      if (line.find(word) != std::string::npos) {
        steps += line + "\n";
        break;
      }
  return steps;
}

// linkcheck carries one kind's echo at a time: "carry KIND", then its
// lines, the last "echo ok" or "echo FAILED".
bool carryEnded(const std::string& results, const std::string& kind) {
  const size_t carry = results.find("carry " + kind + "\n");
  return carry != std::string::npos && results.find("\necho ", carry) != std::string::npos;
}

// How long the ICE agent's checks may run before the clock stands again: its
// budget is 2000 ms of link time, so the stand always comes first.
constexpr uint64_t kChecksRunMs = 1900;

// Holds the link clock where the race waits on other processes, watched on
// the logs:
// - the P2P answer: it stands once the client has sent the request the
//   server will answer (the `standAtSend`th "send p2p-channel"; earlier ones
//   may be dropped and need the clock to run for their resend) until the
//   client has read an answer ("Link Policy: ", for a 200 and an error alike);
// - with `checksFollow`, the ICE checks: it stands on from the answer until
//   the checks start ("Session count:"), runs kChecksRunMs so they go out,
//   then stands until the client's checks succeeded or the device said it
//   will not punch (the checks then run out their budget, as they must).
// - with `carriedFirst`, a kind that must win and carry its echo before the
//   P2P answer: the clock stands from the start (no request is sent again,
//   no budget runs) until linkcheck's results show that kind's echo ended,
//   so a kind that waits only on messages gets there whatever the load.
// Every release goes on from where the clock stood, without a jump.
class RaceStands {
 public:
  RaceStands(labclock::SharedLinkClock& clock, std::string clientLog, std::string deviceLog, std::string results,
             size_t standAtSend, bool checksFollow, std::string carriedFirst)
      : m_clock(clock), m_clientLog(std::move(clientLog)), m_deviceLog(std::move(deviceLog)),
        m_results(std::move(results)), m_standAtSend(standAtSend), m_checksFollow(checksFollow),
        m_carriedFirst(std::move(carriedFirst)) {
    if (!m_carriedFirst.empty()) m_clock.stopWithin(0);
    m_watcher = std::thread([this] { watch(); });
  }
  ~RaceStands() { finish(); }
  void finish() {
    m_done = true;
    if (m_watcher.joinable()) m_watcher.join();
    m_clock.release();
  }
  // The step the race reached: 0 none, 1 stood for the answer, 2 answered,
  // 3 checks running, 4 released after the checks.
  int step() const { return m_step; }

 private:
  void watch() {
    while (!m_done) {
      if (!m_carriedFirst.empty()) {
        if (!carryEnded(labfiles::readFile(m_results), m_carriedFirst)) {
          ::usleep(5000);
          continue;
        }
        m_carriedFirst.clear();
        m_clock.release();
      }
      const std::string log = labfiles::readFile(m_clientLog);
      if (m_step == 0 && countOf(log, " send p2p-channel,cseq[") >= m_standAtSend) {
        m_clock.stopWithin(0);
        m_step = 1;
      }
      if (m_step == 1 && log.find("]Link Policy: ") != std::string::npos) {
        m_step = 2;
        if (!m_checksFollow) {
          m_clock.release();
          return;
        }
      }
      if (m_step == 2 && log.find("Session count:") != std::string::npos) {
        m_clock.runOn(kChecksRunMs);
        m_step = 3;
      }
      if (m_step == 3 && (log.find("ICE check sucess!") != std::string::npos ||
                          labfiles::readFile(m_deviceLog).find("no punch:") != std::string::npos)) {
        m_clock.release();
        m_step = 4;
        return;
      }
      ::usleep(5000);  // a poll of the logs; each pass looks for the next line
    }
  }

  labclock::SharedLinkClock& m_clock;
  const std::string m_clientLog;
  const std::string m_deviceLog;
  const std::string m_results;
  const size_t m_standAtSend;
  const bool m_checksFollow;
  std::string m_carriedFirst;  // the watcher's own once it runs
  std::atomic<bool> m_done{false};
  std::atomic<int> m_step{0};
  std::thread m_watcher;
};

class RaceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = NatLab::unsupportedReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // `standAtSend`: the P2P request the server answers (1 unless the rules
  // drop the first ones); `checksFollow`: the answer is a 200, so the ICE
  // checks start; `carriedFirst`: the kind whose echo ends before the P2P
  // answer may come (see RaceStands).
  RaceRun race(const std::vector<std::string>& serverRules, const std::vector<std::string>& deviceOptions,
               size_t standAtSend = 1, bool checksFollow = true, const std::string& carriedFirst = "") {
    RaceRun run;
    RouterOptions router;
    router.lanHosts = 1;  // the device, beside the client
    NatLab lab({router});
    EXPECT_TRUE(lab.ok());
    if (!lab.ok()) return run;
    const std::string tag = "/tmp/racelab-" + std::to_string(::getpid()) + "-";
    SimPlatform platform(stuntest::builtSimPrograms(), tag);
    PlatformSetup services;
    services.stun = services.relay = services.tcpAgent = true;
    for (const std::string& rule : serverRules) {
      services.serverOptions.push_back("--rule");
      services.serverOptions.push_back(rule);
    }
    std::vector<std::string> options = {"--lan", "1", "--seconds", "300"};
    options.insert(options.end(), deviceOptions.begin(), deviceOptions.end());
    if (!platform.start(lab.serverNs(), NatLab::kServerIp, services) ||
        !platform.startDevice(lab.side(0).lanHosts.at(0).ns, options)) {
      ADD_FAILURE() << platform.error();
      return run;
    }
    std::string clockError;
    const std::string clockPath = tag + "link.clock";
    std::unique_ptr<labclock::SharedLinkClock> clock = labclock::SharedLinkClock::create(clockPath, clockError);
    if (!clock) {
      ADD_FAILURE() << clockError;
      return run;
    }
    const std::string logPath = tag + "linkcheck.log";
    const std::string resultsPath = tag + "results";
    std::remove(logPath.c_str());
    std::remove(resultsPath.c_str());
    RaceStands stands(*clock, logPath, tag + "device.log", resultsPath, standAtSend, checksFollow, carriedFirst);
    stuntest::captureCommand(
        "ip netns exec " + lab.clientNs() + " env ASAN_OPTIONS=detect_leaks=0 VX_LAB_LINK_CLOCK=" + clockPath +
            " " LINKCHECK_PATH " --p2p " +
            platform.serverAddress() + " --all --kinds p2p,relay,local,tcprelay --device " + kLabDevice +
            " --dev-password " + kLabDevicePassword +
            " --dev-sversion 1.1.0 --wait-ms 3000 --bytes 65536 --limit-ms 30000 -v 2>" + logPath + " >" + resultsPath,
        &run.exitCode);
    stands.finish();
    run.output = readFile(resultsPath);
    std::remove(resultsPath.c_str());
    platform.stop();
    // The clock stood for the answer (and the checks), and the client went on.
    EXPECT_EQ(stands.step(), checksFollow ? 4 : 2) << "the last stand the race reached";
    std::remove(clockPath.c_str());
    run.clientLog = readFile(logPath);
    run.serverLog = platform.serverLog();
    run.deviceLog = platform.deviceLog();
    std::remove(logPath.c_str());
    std::printf("%s", run.output.c_str());
    // A race that did not end well names its steps: when each request went
    // and was answered, on all three programs (under load all kinds have
    // timed out together).
    if (run.exitCode != 0)
      std::printf("linkcheck's steps:\n%s\nserver:\n%s\ndevice:\n%s\n", stepLines(run.clientLog).c_str(),
                  run.serverLog.c_str(), run.deviceLog.c_str());
    return run;
  }

  // Every success was carried at once, and its echo held.
  static void expectEverySuccessCarried(const RaceRun& run) {
    const size_t successes = countOf(run.output, "\nsuccess ");
    EXPECT_GT(successes, 0u) << run.output;
    EXPECT_EQ(countOf(run.output, "\ncarry "), successes) << run.output;
    EXPECT_EQ(countOf(run.output, "\necho ok\n"), successes) << run.output << run.deviceLog;
    EXPECT_EQ(countOf(run.output, "echo FAILED"), 0u) << run.output;
  }

  static void expectConsistentReads(const RaceRun& run) {
    const std::string reads = lineStarting(run.output, "reads ");
    EXPECT_NE(reads.find(" inconsistent 0"), std::string::npos) << run.output;
    EXPECT_EQ(reads.find("reads 0 "), std::string::npos) << run.output;
  }
};

// The device answers the P2P kind (policy and version), the LAN broadcast,
// the UDP relay's channel request and the TCP relay bind, each session on a
// socket of its own: every kind wins and carries its echo.
TEST_F(RaceLab, EveryKindReportsOnceAndEverySuccessCarriesData) {
  RaceRun run = race({}, {"--policy", "p2p,udprelay,tcprelay"});
  EXPECT_EQ(0, run.exitCode) << run.output << run.clientLog;
  EXPECT_EQ(lineStarting(run.output, "failed kinds"), "") << run.output;
  EXPECT_EQ(lineStarting(run.output, "kind relay ").rfind("kind relay OK error 0", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("race local p2p relay tcprelay\n"), std::string::npos) << run.output;
  for (const char* kind : {"local", "p2p", "relay", "tcprelay"}) {
    SCOPED_TRACE(kind);
    const std::string line = lineStarting(run.output, std::string("kind ") + kind + " ");
    EXPECT_NE(line.find(" notices 1"), std::string::npos) << run.output;
    EXPECT_NE(line.find(" time "), std::string::npos) << run.output;
  }
  EXPECT_EQ(lineStarting(run.output, "kind p2p ").rfind("kind p2p OK error 0", 0), 0u) << run.output;
  EXPECT_EQ(lineStarting(run.output, "kind local ").rfind("kind local OK error 0", 0), 0u)
      << run.output;
  EXPECT_NE(lineStarting(run.output, "kind local ").find("remote 192.0.2.3:28591"),
            std::string::npos) << run.output;
  // The reply's policy and version reached the result set and the relay kinds.
  EXPECT_EQ(lineStarting(run.output, "policy "), "policy received 1 local 1 p2p 1 udprelay 1 tcprelay 1");
  EXPECT_EQ(lineStarting(run.output, "switch "), "switch relay 1 tcprelay 1");
  EXPECT_NE(lineStarting(run.output, "kind relay ").find("peerVersion 6.7.15"), std::string::npos)
      << run.output;
  EXPECT_NE(run.clientLog.find("peer version:6.7.15, we use relay-channel to link"),
            std::string::npos);
  expectEverySuccessCarried(run);
  expectConsistentReads(run);
}

// The server holds the P2P answer back (three requests dropped) and then
// refuses the device password: the device's LAN answer waits all the while
// for the device's addresses, which only a 200 brings, so the local kind
// never succeeds; every kind ends failed with 18, the TCP relay's success too
// (its echo done before the answer, which the clock holds back until then).
TEST_F(RaceLab, WrongDevicePasswordEndsEveryKindWith18) {
  RaceRun run = race({"p2p-channel#1-3:drop", "p2p-channel#4-:status:403:ErrCode=3"}, {}, 4, false, "tcprelay");
  EXPECT_EQ(run.output.find("\nsuccess local in "), std::string::npos) << run.output;
  for (const char* kind : {"local", "p2p", "relay", "tcprelay"}) {
    SCOPED_TRACE(kind);
    const std::string line = lineStarting(run.output, std::string("kind ") + kind + " ");
    EXPECT_EQ(line.rfind(std::string("kind ") + kind + " FAIL error 18 ", 0), 0u) << run.output;
    EXPECT_EQ(line.find(" notices 2"), std::string::npos) << run.output;  // never twice
  }
  EXPECT_NE(lineStarting(run.output, "kind p2p ").find(" notices 1"), std::string::npos);
  EXPECT_NE(lineStarting(run.output, "kind local ").find(" notices 0"), std::string::npos);
  EXPECT_NE(run.clientLog.find("stop all link execution"), std::string::npos);
  expectEverySuccessCarried(run);
  expectConsistentReads(run);
}

TEST_F(RaceLab, PolicyFromTheDeviceReplyReachesTheResultSet) {
  RaceRun run = race({}, {"--policy", "udprelay"});
  EXPECT_EQ(lineStarting(run.output, "policy "), "policy received 1 local 1 p2p 0 udprelay 1 tcprelay 0");
  // The device does not punch for a policy without p2p, so its socket serves
  // the UDP relay kind's channel instead.
  EXPECT_EQ(lineStarting(run.output, "kind relay ").rfind("kind relay OK error 0", 0), 0u) << run.output;
  EXPECT_NE(lineStarting(run.output, "kind relay ").find(" notices 1"), std::string::npos);
  EXPECT_NE(lineStarting(run.output, "kind p2p ").find(" notices 1"), std::string::npos);
  expectEverySuccessCarried(run);
  expectConsistentReads(run);
}

// A device that names no version: the UDP relay kind takes its "p2p-channel"
// road, and neither relay kind may later switch.
TEST_F(RaceLab, DeviceWithoutVersionSendsTheRelayKindDownItsP2pChannelRoad) {
  RaceRun run = race({}, {"--version", ""});
  EXPECT_NE(run.clientLog.find("peer version is empty, we use p2p-channel to link"),
            std::string::npos) << run.clientLog;
  // The relay kind's socket (the one that asked for the relay) sent "p2p-channel".
  std::string relaySource;
  std::istringstream lines(run.serverLog);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" relay#1 ") != std::string::npos) relaySource = line.substr(8, line.find(' ', 8) - 8);
  ASSERT_FALSE(relaySource.empty()) << run.serverLog;
  EXPECT_NE(run.serverLog.find("request " + relaySource + " p2p-channel#"), std::string::npos)
      << run.serverLog;
  EXPECT_EQ(run.serverLog.find(" relay-channel#"), std::string::npos) << run.serverLog;
  EXPECT_EQ(lineStarting(run.output, "switch "), "switch relay 0 tcprelay 0");
  EXPECT_NE(lineStarting(run.output, "kind relay ").find(" notices 1"), std::string::npos)
      << run.output;
  expectEverySuccessCarried(run);
  expectConsistentReads(run);
}

}  // namespace
