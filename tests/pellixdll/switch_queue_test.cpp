// A local connection made while the tunnel switches links waits in the
// proxy client's queue and flows once the switch is over. The tunnel is a
// real one: the proxy client (pellix_core) maps a port to simdevice over the
// simulated platform's UDP relay in a network namespace of the test's own
// (server and relay in process, an echo server beside the device). The
// switch is started the way the link rules start it, by offering the tunnel
// a late P2P link (replaceLink) whose success the test reports itself, on a
// path where nothing answers: the tunnel pauses the relay (the device acks
// with its token), its Resume cannot go out on the P2P path, and after the
// answer time-out it resumes on the relay, where the device acks. The link
// clock is the lab's: it stands still while the test looks at the switch
// under way, so the answer time-out runs out only once it goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "DecidedP2PLink.h"
#include "Infra3/PrintLog.h"
#include "LabClock.h"
#include "Net/Address.h"
#include "OwnNetwork.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientImpl.h"
#include "SimRelay.h"
#include "SimServer.h"
#include "TcpClient.h"
#include "TcpEcho.h"
#include "lab/SimPlatform.h"
#include "log_capture.h"

using namespace Vornex::Tou;
using Vornex::Memory::SharedPtr;

namespace {

constexpr const char* kDevice = stuntest::kLabDevice;
constexpr char kServerPassword[] = "srvPw-7731";

// A hang bound: what the test waits for comes in seconds.
constexpr int kWaitMs = 60000;

template <class Cond>
bool waitUntil(Cond cond, int ms = kWaitMs) {
  for (int waited = 0; waited < ms && !cond(); waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// A P2P link to the device that the test reports successful, on a UDP path
// to a port where nothing listens.
struct LateP2P {
  SharedPtr<CLinkThroughClient> link = switchlab::decidedP2PLink(kDevice, "");
  SocketPtr socket{new Vornex::DAZEzaruz::Socket(1)};

  bool reportSuccess() {
    Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
    if (socket->bind(local) != 0) return false;
    LinkThroughResult result;
    result.deviceKey = kDevice;
    result.peerVersion = "6.7.15";
    result.peerSVersion = "1.1.0";
    result.transType = transTypePtcp;
    switchlab::reportP2PSuccess(link, result, socket, local.getPort(), 9);
    return true;
  }
};

}  // namespace

TEST(ProxyClientSwitchQueue, ConnectionDuringASwitchWaitsThenFlows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
  ASSERT_TRUE(pellixtest::enterOwnNetworkNamespace());
  ::setenv("PELLIX_LOCALADDR_IV", "lAddrVector-0123", 1);

  sim::SimRelay relay;
  sim::SimRelayConfig relayConfig;
  relayConfig.password = kServerPassword;
  std::string error;
  ASSERT_TRUE(relay.start(relayConfig, error)) << error;
  sim::SimServer server;
  sim::SimConfig config;
  config.onlineDevices.insert(kDevice);
  config.password = kServerPassword;
  config.relay = "127.0.0.1:" + std::to_string(relay.relayPort());
  ASSERT_TRUE(server.start(config, error)) << error;
  pellixtest::TcpEcho echo;
  ASSERT_TRUE(echo.start());

  // A device that can switch and never punches: the relay tunnel comes at once.
  stuntest::LabProgram device;
  ASSERT_TRUE(stuntest::startLabDevice(device, SIMDEVICE_PATH, "", "127.0.0.1:" + std::to_string(server.port()),
                                       {"--serve", "tunnel", "--version", "6.7.15", "--policy", "p2p,udprelay",
                                        "--punch", "0", "--seconds", "120"},
                                       {}, "/tmp/pellixdll-switchq-" + std::to_string(::getpid()) + ".log"))
      << device.log();

  switchlab::LabClockInstalled clock;
  testsupport::LogCapture log;
  Vornex::Infra::setLogLevel(6);
  {
    CProxyClientImpl client("127.0.0.1", server.port(), kServerPassword, ProxyEventCallback(),
                            "HalvexDesk", "admin", "", 0);
    uint16_t port = 0;
    ASSERT_TRUE(client.addPortEx(kDevice, "127.0.0.1", static_cast<uint16_t>(echo.port()), &port,
                                 "admin", stuntest::kLabDevicePassword, "", "6.7.15|1.1.0", "", 0, 0));
    // The relay tunnel, and the first P2P try over (its link is done).
    ASSERT_TRUE(waitUntil([&] {
      return client.channelState(port, nullptr) == portStateConnected && log.contains("First P2P Finished");
    })) << device.log();
    const CProxyClientImpl::ChannelClientPtr tunnel = client.tunnelOf(port);
    ASSERT_TRUE(tunnel);
    ASSERT_EQ(switchStateInit, tunnel->getSwitchState());

    LateP2P late;
    ASSERT_TRUE(late.reportSuccess());
    ASSERT_TRUE(tunnel->replaceLink(late.link));
    ASSERT_TRUE(waitUntil([&] { return tunnel->getSwitchState() >= switchStateChannelReady; }))
        << "the switch did not start";
    // The switch stays under way while the test looks at it.
    switchlab::freezeLabClock();

    // A connection now: accepted, but held back while the tunnel switches.
    const int fd = pellixtest::connectLocal(port);
    ASSERT_GE(fd, 0);
    const std::string sent(4096, 'q');
    ASSERT_TRUE(pellixtest::sendAll(fd, sent));
    ASSERT_TRUE(waitUntil([&] { return log.contains("ProxyClient accepted fd"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int during = tunnel->getSwitchState();
    EXPECT_NE(switchStateInit, during) << "the switch ended too early for this check";
    EXPECT_EQ(0, echo.connections()) << "no session while the tunnel switches";
    EXPECT_FALSE(pellixtest::closedByPeer(fd, 0)) << "the connection is kept, not refused";

    // The switch falls back to the relay; then the connection flows.
    switchlab::unfreezeLabClock();
    EXPECT_TRUE(waitUntil([&] { return tunnel->getSwitchState() == switchStateInit; }));
    EXPECT_TRUE(log.contains("resume channel to relay.")) << device.log();
    EXPECT_EQ(sent, pellixtest::receiveExactly(fd, sent.size(), kWaitMs));
    EXPECT_EQ(1, echo.connections());
    EXPECT_EQ(portStateConnected, client.channelState(port, nullptr));
    EXPECT_FALSE(log.contains("can't find channel or channel on connecting"));
    ::close(fd);
    if (::testing::Test::HasFailure()) {
      for (const std::string& line : log.lines())
        if (line.find("witch") != std::string::npos || line.find("esume") != std::string::npos ||
            line.find("ause") != std::string::npos || line.find("release") != std::string::npos ||
            line.find("isconnect") != std::string::npos)
          std::printf("%s", line.c_str());
    }
  }
  device.stop();
  server.stop();
  relay.stop();
  echo.stop();
}
