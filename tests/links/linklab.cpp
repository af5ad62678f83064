// The relay link kinds in network namespaces: linkcheck --kind K behind one
// router, simdevice --p2p-server behind another, simserver and the platform's
// relay programs on the public side; bytes over the resulting path are echoed
// by the device and checked by hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../p2pclient/LanLab.h"
#include "lab/LabFiles.h"
#include "lab/NetLab.h"
#include "lab/SimPlatform.h"

using labfiles::lineStarting;
using stuntest::kLabDevice;
using stuntest::kLabDevicePassword;
using stuntest::NatLab;
using stuntest::PlatformSetup;
using stuntest::RouterOptions;
using stuntest::SimPlatform;

namespace {

struct KindRun {
  int exitCode = -1;
  std::string output;
  std::string deviceLog;
  std::string clientLog;  // linkcheck's standard error: the library's lines
};

// linkcheck's device options.
std::string deviceArguments() {
  return std::string(" --device ") + kLabDevice + " --dev-password " + kLabDevicePassword;
}

class LinkLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = NatLab::unsupportedReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // Both sides behind their own masquerading router; the platform's programs
  // on the public side; one linkcheck run of the kind.
  KindRun runKind(const std::string& kind, unsigned long long bytes,
                  const std::vector<std::string>& deviceOptions = {},
                  const std::string& clientOptions = "") {
    KindRun run;
    RouterOptions client, device;
    client.dropUnsolicited = device.dropUnsolicited = true;
    NatLab lab({client, device});
    EXPECT_TRUE(lab.ok());
    if (!lab.ok()) return run;
    const std::string tag = "/tmp/linklab-" + std::to_string(::getpid()) + "-";
    SimPlatform platform(stuntest::builtSimPrograms(), tag);
    PlatformSetup setup;
    setup.relay = setup.tcpAgent = true;
    std::vector<std::string> options = {"--seconds", "300"};
    options.insert(options.end(), deviceOptions.begin(), deviceOptions.end());
    if (!platform.start(lab.serverNs(), NatLab::kServerIp, setup) ||
        !platform.startDevice(lab.side(1).clientNs, options)) {
      ADD_FAILURE() << platform.error();
      return run;
    }
    const std::string command = "ip netns exec " + lab.clientNs() +
                                " env ASAN_OPTIONS=detect_leaks=0 " LINKCHECK_PATH " --p2p " +
                                platform.serverAddress() + " --kind " + kind + deviceArguments() +
                                " --limit-ms 60000 --bytes " + std::to_string(bytes) + " " +
                                clientOptions;
    run.output = stuntest::captureCommand(command + " -v 2>" + tag + "linkcheck.log", &run.exitCode);
    platform.stop();
    run.deviceLog = platform.deviceLog();
    run.clientLog = labfiles::readFile(tag + "linkcheck.log");
    std::remove((tag + "linkcheck.log").c_str());
    return run;
  }
};

TEST_F(LinkLab, TcpRelayCarriesTenMegabytesEachWayThroughTheAgent) {
  KindRun run = runKind("tcprelay", 10ull * 1024 * 1024);
  std::printf("[ tcprelay ] %s\n%s", lineStarting(run.output, "time ").c_str(),
              run.output.c_str());
  EXPECT_EQ(0, run.exitCode) << run.output << run.deviceLog;
  EXPECT_NE(std::string::npos, run.output.find("result OK error 0")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(std::string("agent ") + NatLab::kServerIp + ":6100"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("echo ok")) << run.output << run.deviceLog;
  EXPECT_NE(std::string::npos, run.deviceLog.find("tcprelay bound")) << run.deviceLog;
}

// The "relay-channel" road: the agent becomes the peer of the link's own
// socket and a channel of the answered transport on that path carries 10 MB
// each way.
TEST_F(LinkLab, UdpRelayCarriesTenMegabytesEachWayThroughTheAgent) {
  struct Case {
    const char* transType;
    const char* shown;
  } cases[] = {{"0", "transType 0 PTCP"}, {"1", "transType 1 NOLT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    KindRun run = runKind("relay", 10ull * 1024 * 1024, {"--trans-type", c.transType},
                          "--dev-version 6.7.15 --dev-sversion 1.1.0");
    std::printf("[ relay ] %s\n%s", lineStarting(run.output, "time ").c_str(), run.output.c_str());
    EXPECT_EQ(0, run.exitCode) << run.output << run.deviceLog;
    EXPECT_NE(std::string::npos,
              run.output.find(std::string("remote ") + NatLab::kServerIp + ":6201"))
        << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.shown)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("echo ok")) << run.output << run.deviceLog;
    EXPECT_NE(std::string::npos, run.deviceLog.find("relay bound at")) << run.deviceLog;
  }
}

// The local kind on one LAN (a bridge in the client's namespace, the device
// in its own): the broadcast reaches the device, which answers from 28591
// and echoes over a PTCP channel on that path.
TEST_F(LinkLab, LocalLinkReachesTheDeviceOnTheLan) {
  clienttest::LanLab lan(1);
  ASSERT_TRUE(lan.ok());
  const std::string tag = "/tmp/linklab-lan-" + std::to_string(::getpid()) + "-";
  SimPlatform platform(stuntest::builtSimPrograms(), tag);
  ASSERT_TRUE(platform.start(lan.client().name(), clienttest::LanLab::kClientIp, PlatformSetup()) &&
              platform.startDevice(lan.device(0).name(),
                                   {"--lan", "1", "--trans-type", "0", "--seconds", "300"}))
      << platform.error();
  int exitCode = -1;
  const std::string output = stuntest::captureCommand(
      "ip netns exec " + lan.client().name() + " env ASAN_OPTIONS=detect_leaks=0 " LINKCHECK_PATH
      " --p2p " + platform.serverAddress() + " --kind local" + deviceArguments() +
          " --dev-sversion 1.1.0 --bytes 10485760 --limit-ms 60000 2>" + tag + "linkcheck.log",
      &exitCode);
  platform.stop();
  const std::string log = platform.deviceLog();
  std::remove((tag + "linkcheck.log").c_str());
  std::printf("[ local ] %s\n%s", lineStarting(output, "time ").c_str(), output.c_str());
  EXPECT_EQ(0, exitCode) << output << log;
  EXPECT_NE(std::string::npos, output.find("remote 10.77.0.2:28591")) << output;
  EXPECT_NE(std::string::npos, output.find("echo ok")) << output << log;
  EXPECT_NE(std::string::npos, log.find("local request from")) << log;
}

// The empty-version road: the link asks for "p2p-channel" with the agent as
// its public address; the (older) device punches towards the agent, which
// pairs it with the waiting client, and ICE completes through the agent.
TEST_F(LinkLab, UdpRelayWithoutDeviceVersionPunchesThroughTheAgent) {
  KindRun run = runKind("relay", 10ull * 1024 * 1024, {"--older", "1", "--version", ""});
  std::printf("[ relay/ice ] %s\n%s", lineStarting(run.output, "time ").c_str(),
              run.output.c_str());
  EXPECT_EQ(0, run.exitCode) << run.output << run.deviceLog << "\nclient:\n" << run.clientLog;
  EXPECT_NE(std::string::npos, run.output.find(std::string("remote ") + NatLab::kServerIp + ":6201"))
      << run.output << run.deviceLog << "\nclient:\n" << run.clientLog;
  EXPECT_NE(std::string::npos, run.output.find("echo ok")) << run.output << run.deviceLog;
  EXPECT_NE(std::string::npos, run.deviceLog.find("punched")) << run.deviceLog;
}

}  // namespace
