// The main road in network namespaces: linkcheck --p2p behind one router,
// simdevice --p2p-server behind another, simserver and simstun on the public
// side. The client's NAT value comes from real probing against the server;
// the link punches through both NATs and a channel on the path carries bytes
// that the device echoes, checked by hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

const char kIv[] = "lAddrVector-0123";

struct PairRun {
  int exitCode = -1;
  std::string output;
  std::string deviceLog;
  std::string connectLine;
  std::string clientLog;  // linkcheck's standard error: the library's lines
};

struct PairSetup {
  RouterOptions client;
  RouterOptions device;
  int deviceNatValue = 0;  // what the device announces (its own prober would measure it)
  int deviceTransType = 0;
  unsigned long long bytes = 0;
  std::vector<std::string> clientOptions;  // further linkcheck options
};

PairRun runPair(const PairSetup& setup) {
  PairRun run;
  RouterOptions client = setup.client, device = setup.device;
  client.dropUnsolicited = device.dropUnsolicited = true;
  NatLab lab({client, device});
  EXPECT_TRUE(lab.ok());
  if (!lab.ok()) return run;
  const std::string tag = "/tmp/p2plab-" + std::to_string(::getpid()) + "-";
  SimPlatform platform(stuntest::builtSimPrograms(), tag);
  PlatformSetup services;
  services.stun = true;
  const std::string nat = std::to_string(setup.deviceNatValue);
  if (!platform.start(lab.serverNs(), NatLab::kServerIp, services) ||
      !platform.startDevice(lab.side(1).clientNs,
                            {"--nat-value", nat, "--real-nat-value", nat, "--trans-type",
                             std::to_string(setup.deviceTransType), "--seconds", "300"},
                            {std::string("PELLIX_LOCALADDR_IV=") + kIv})) {
    ADD_FAILURE() << platform.error();
    return run;
  }
  std::string command = "ip netns exec " + lab.clientNs() + " env PELLIX_LOCALADDR_IV=" + kIv +
                        " ASAN_OPTIONS=detect_leaks=0 " LINKCHECK_PATH " --p2p " +
                        platform.serverAddress() + " --device " + kLabDevice + " --dev-password " +
                        kLabDevicePassword + " --dev-version 6.7.15 --dev-sversion 1.1.0 --wait-ms 8000" +
                        " --bytes " + std::to_string(setup.bytes);
  for (const std::string& option : setup.clientOptions) command += " " + option;
  run.output = stuntest::captureCommand(command + " -v 2>" + tag + "linkcheck.log", &run.exitCode);
  platform.stop();
  run.deviceLog = platform.deviceLog();
  run.connectLine = lineStarting(run.output, "time ");
  run.clientLog = labfiles::readFile(tag + "linkcheck.log");
  std::remove((tag + "linkcheck.log").c_str());
  return run;
}

class P2PLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = NatLab::portStepUnsupportedReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

// The device answers TransType 0 (PTCP) or 1 (nolt); the client opens that
// channel on the punched path and checks 10 MB echoed back by hash.
TEST_F(P2PLab, ConeConeCarriesTenMegabytesOverEachTransport) {
  const struct {
    int transType;
    const char* name;
  } transports[] = {{0, "PTCP"}, {1, "NOLT"}};
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    PairSetup setup;
    setup.bytes = 10ull * 1024 * 1024;
    setup.deviceTransType = t.transType;
    PairRun run = runPair(setup);
    std::printf("[ NAT pair ] cone/cone %s: %s\n%s", t.name, run.connectLine.c_str(),
                run.output.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.output << run.deviceLog;
    EXPECT_NE(run.output.find("valueT 0 realValueT 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("result OK error 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("transType " + std::to_string(t.transType) + " " + t.name),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(std::string("channel ") + t.name + " connected"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("echo ok"), std::string::npos)
        << run.output << run.deviceLog << "\nclient:\n" << run.clientLog;
    EXPECT_NE(run.deviceLog.find("channel connected"), std::string::npos) << run.deviceLog;
    RecordProperty(std::string("connect_") + t.name, run.connectLine);
  }
}

// A cone client against a device behind a random-port NAT: the client runs the
// cone-vs-symmetric flow (random guesses at the device's router), the device
// the symmetric-vs-cone flow (its extra sockets). Guessing wins with high
// probability, not always, so one more attempt keeps a rare miss from failing.
TEST_F(P2PLab, ConeAgainstRandomPortsConnectsByGuessing) {
  PairSetup setup;
  setup.device.randomPorts = true;
  setup.deviceNatValue = 1;  // what the prober measures for random ports
  PairRun run;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    run = runPair(setup);
    std::printf("[ NAT pair ] cone/random attempt %d: %s\n%s", attempt, run.connectLine.c_str(),
                run.output.c_str());
    if (run.exitCode == 0) break;
  }
  EXPECT_EQ(run.exitCode, 0) << run.output << run.deviceLog;
  EXPECT_NE(run.output.find("useLocalValueT 0 deviceValueT 1"), std::string::npos) << run.output;
  RecordProperty("connect", run.connectLine);
}

// A client behind a fixed-step NAT against a cone device: the client's agent
// opens its extra sockets on a reserved port block (ICE status 0), the device
// guesses at the client's router.
TEST_F(P2PLab, PortStepClientAgainstConeUsesAPortBlock) {
  PairSetup setup;
  setup.client.portStep = 3;
  PairRun run;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    run = runPair(setup);
    std::printf("[ NAT pair ] step3/cone attempt %d: %s\n%s", attempt, run.connectLine.c_str(),
                run.output.c_str());
    if (run.exitCode == 0) break;
  }
  EXPECT_NE(run.output.find("valueT 3 realValueT 3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("useLocalValueT 3 deviceValueT 0 iceStatus 0"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output << run.deviceLog;
  EXPECT_NE(run.output.find("portBlock 10000"), std::string::npos) << run.output;
  RecordProperty("connect", run.connectLine);
}

}  // namespace
