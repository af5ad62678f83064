// The proxy client's port events, which the exported interface drops: one
// per added port, a bind failure for a port the login already holds, none
// for a refused device id. In a network namespace of the test's own (the
// links it starts broadcast and offer interface addresses); no server
// answers.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyClientImpl.h"
#include "log_capture.h"
#include "OwnNetwork.h"

using namespace Vornex::Tou;

namespace {

struct SeenEvent {
  uint16_t port;
  uint32_t type;
  std::string text;
};
std::vector<SeenEvent> gEvents;

void recordEvent(uint16_t port, uint32_t type, const char* text) {
  gEvents.push_back(SeenEvent{port, type, text});
}

}  // namespace

// The test process moves into a network namespace of its own.
class ProxyClientImplLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
    ASSERT_TRUE(pellixtest::enterOwnNetworkNamespace());
  }
};

TEST_F(ProxyClientImplLab, PortEventsAndPortStates) {
  gEvents.clear();
  const ProxyEventCallback events = ProxyEventCallback::fromFunction(&recordEvent);
  CProxyClientImpl client("127.0.0.1", 9, "pw", events, "HalvexDesk", "admin", "uuid-1", 0);

  uint16_t port = 0;
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &port, "admin", "devpw", "", "6.7.15|1.1.0",
                               "", 0, 0));
  ASSERT_EQ(1u, gEvents.size());
  EXPECT_EQ(port, gEvents[0].port);
  EXPECT_EQ(proxyEventAddPortSuccess, gEvents[0].type);
  EXPECT_EQ("add port success", gEvents[0].text);
  EXPECT_EQ(portStateConnecting, client.channelState(port, nullptr));

  uint16_t again = port;
  EXPECT_FALSE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &again, "admin", "devpw", "", "", "", 0, 0));
  ASSERT_EQ(2u, gEvents.size());
  EXPECT_EQ(port, gEvents[1].port);
  EXPECT_EQ(proxyEventPortFail, gEvents[1].type);
  EXPECT_EQ("bind socket fail", gEvents[1].text);

  uint16_t untouched = 4321;
  EXPECT_FALSE(client.addPortEx("", "127.0.0.1", 80, &untouched, "admin", "devpw", "", "", "", 0, 0));
  EXPECT_EQ(4321, untouched);
  EXPECT_EQ(2u, gEvents.size()) << "no event for a refused device id";

  EXPECT_TRUE(client.deletePort(port));
  EXPECT_EQ(portStateUnknown, client.channelState(port, nullptr));
  EXPECT_EQ(2, client.getState("", "", 3000)) << "an empty device id is offline";
}

// A store given to the internal constructor decides the ports' flow: with
// the UDP relay kind off, ports of one device share one link (tunnel reuse),
// and releasing one port leaves the link to the other.
TEST_F(ProxyClientImplLab, GivenOptionStoreSharesTheLinkOfOneDevice) {
  testsupport::LogCapture log;
  Vornex::Infra::setLogLevel(6);  // every level, as Pellix_Init sets it
  Vornex::Memory::SharedPtr<CProxyClientConfig> config(
      new CProxyClientConfig({{configRelayEnable, 0}}));
  CProxyClientImpl client("127.0.0.1", 9, "pw", ProxyEventCallback(), "HalvexDesk", "admin", "",
                          0, config);
  uint16_t first = 0, second = 0;
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &first, "admin", "devpw", "", "", "", 0, 0));
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 81, &second, "admin", "devpw", "", "", "", 0, 0));
  EXPECT_TRUE(log.contains("tunnel reuse link localPort:" + std::to_string(second)));
  EXPECT_TRUE(client.deletePort(first));
  EXPECT_EQ(portStateConnecting, client.channelState(second, nullptr));
  EXPECT_EQ(portStateUnknown, client.channelState(first, nullptr));
}
