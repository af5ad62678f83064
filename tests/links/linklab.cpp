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
#include "LabFiles.h"
#include "lab/NetLab.h"

using labfiles::lineStarting;
using labfiles::readFile;
using labfiles::waitForText;
using stuntest::ChildProcess;
using stuntest::NatLab;
using stuntest::RouterOptions;

namespace {

const char kDevice[] = "pid@dev1";
const char kDevPassword[] = "devpw";

struct KindRun {
  int exitCode = -1;
  std::string output;
  std::string deviceLog;
};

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
    const std::string server = NatLab::kServerIp;
    const std::string tag = std::to_string(::getpid());
    const std::string deviceLog = "/tmp/linklab-device-" + tag + ".log";
    ChildProcess agent, relay, p2p, dev;
    EXPECT_TRUE(agent.start({"ip", "netns", "exec", lab.serverNs(), SIMTCPAGENT_PATH, "--bind",
                             server, "--port", "6100"},
                            "/tmp/linklab-simtcpagent-" + tag + ".log"));
    EXPECT_TRUE(relay.start({"ip", "netns", "exec", lab.serverNs(), SIMRELAY_PATH, "--bind", server,
                             "--relay-port", "6200", "--agent-port", "6201"},
                            "/tmp/linklab-simrelay-" + tag + ".log"));
    EXPECT_TRUE(p2p.start({"ip", "netns", "exec", lab.serverNs(), SIMSERVER_PATH, "--bind", server,
                           "--port", "6000", "--tcp-agent", server + ":6100", "--relay",
                           server + ":6200"},
                          "/tmp/linklab-simserver-" + tag + ".log"));
    ::usleep(300000);
    std::vector<std::string> deviceCommand = {
        "ip", "netns", "exec", lab.side(1).clientNs, "env", "ASAN_OPTIONS=detect_leaks=0",
        SIMDEVICE_PATH, "--p2p-server", server + ":6000", "--key", kDevice, "--password",
        kDevPassword, "--seconds", "300"};
    deviceCommand.insert(deviceCommand.end(), deviceOptions.begin(), deviceOptions.end());
    EXPECT_TRUE(dev.start(deviceCommand, deviceLog));
    EXPECT_TRUE(waitForText(deviceLog, "registered", 10000)) << readFile(deviceLog);
    const std::string command = "ip netns exec " + lab.clientNs() +
                                " env ASAN_OPTIONS=detect_leaks=0 " LINKCHECK_PATH " --p2p " +
                                server + ":6000 --kind " + kind + " --device " + kDevice +
                                " --dev-password " + kDevPassword + " --limit-ms 60000 --bytes " +
                                std::to_string(bytes) + " " + clientOptions;
    run.output = stuntest::captureCommand(
        command + " 2>/tmp/linklab-linkcheck-" + tag + ".log", &run.exitCode);
    dev.stop();
    p2p.stop();
    relay.stop();
    agent.stop();
    run.deviceLog = readFile(deviceLog);
    std::remove(deviceLog.c_str());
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
  const std::string tag = std::to_string(::getpid());
  const std::string deviceLog = "/tmp/linklab-lan-device-" + tag + ".log";
  ChildProcess p2p, dev;
  ASSERT_TRUE(p2p.start({"ip", "netns", "exec", lan.client().name(), SIMSERVER_PATH, "--bind",
                         clienttest::LanLab::kClientIp, "--port", "6000"},
                        "/tmp/linklab-lan-simserver-" + tag + ".log"));
  ::usleep(300000);
  ASSERT_TRUE(dev.start({"ip", "netns", "exec", lan.device(0).name(), "env",
                         "ASAN_OPTIONS=detect_leaks=0", SIMDEVICE_PATH, "--p2p-server",
                         std::string(clienttest::LanLab::kClientIp) + ":6000", "--key", kDevice,
                         "--password", kDevPassword, "--lan", "1", "--trans-type", "0",
                         "--seconds", "300"},
                        deviceLog));
  EXPECT_TRUE(waitForText(deviceLog, "registered", 10000)) << readFile(deviceLog);
  int exitCode = -1;
  const std::string output = stuntest::captureCommand(
      "ip netns exec " + lan.client().name() + " env ASAN_OPTIONS=detect_leaks=0 " LINKCHECK_PATH
      " --p2p " + std::string(clienttest::LanLab::kClientIp) + ":6000 --kind local --device " +
          kDevice + " --dev-password " + kDevPassword + " --dev-sversion 1.1.0 --bytes 10485760" +
          " --limit-ms 60000 2>/tmp/linklab-lan-linkcheck-" + tag + ".log",
      &exitCode);
  dev.stop();
  p2p.stop();
  const std::string log = readFile(deviceLog);
  std::remove(deviceLog.c_str());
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
  EXPECT_EQ(0, run.exitCode) << run.output << run.deviceLog;
  EXPECT_NE(std::string::npos, run.output.find(std::string("remote ") + NatLab::kServerIp + ":6201"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("echo ok")) << run.output << run.deviceLog;
  EXPECT_NE(std::string::npos, run.deviceLog.find("punched")) << run.deviceLog;
}

}  // namespace
