// CProxyP2PClient against the simulated server on loopback: the queries with
// the login's record, the state that only events move, a second start, and
// destruction that ends as soon as the client reports its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "LogCapture.h"
#include "Proxy/ProxyP2PClient.h"
#include "SimServer.h"
#include "../sigexchange/ServerPacedClock.h"

using Vornex::Tou::CProxyP2PClient;
using Vornex::Tou::P2PServerInfo;

namespace {

class ProxyP2PClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimConfig config;
    config.onlineDevices = {"pid@dev-online"};
    std::string error;
    ASSERT_TRUE(server.start(config, error)) << error;
    server.setUs("127.0.0.1:" + std::to_string(server.port()));  // the device's server is this one
    login.svrAddr = "127.0.0.1";
    login.svrPort = server.port();
    login.username = "admin";
    login.svrPassword = "admin";
    login.clienType = "test";
  }
  size_t requestsOf(const std::string& word) {
    size_t n = 0;
    for (const auto& r : server.records()) n += r.word == word;
    return n;
  }
  sim::SimServer server;
  // The client's exchanges wait on exchange time that passes only while the
  // server has nothing left to answer: a query ends unanswered only when no
  // answer can come, and each case counts exactly the requests it made.
  harness::ServerPacedClock paced{server};
  P2PServerInfo login;
};

TEST_F(ProxyP2PClientTest, QueriesGoOutWithTheLoginRecord) {
  CProxyP2PClient client(1);
  EXPECT_EQ(client.getState(), 0);
  EXPECT_EQ(client.isDeviceOnline("pid@dev-online", 1000), 4);  // before start: nobody asked
  EXPECT_EQ(server.records().size(), 0u);
  ASSERT_TRUE(client.start(login));
  EXPECT_EQ(client.getState(), 6);
  EXPECT_EQ(server.records().size(), 0u);  // start exchanges nothing
  EXPECT_TRUE(client.isServerOnline(2000));
  EXPECT_EQ(client.isDeviceOnline("pid@dev-online", 2000), 3);
  EXPECT_EQ(client.isDeviceOnline("pid@dev-gone", 2000), 2);
  P2PServerInfo copy;
  client.getServerInfo(copy);
  EXPECT_EQ(copy.svrAddr, "127.0.0.1");
  EXPECT_EQ(copy.svrPort, server.port());
  EXPECT_EQ(copy.username, "admin");
}

TEST_F(ProxyP2PClientTest, DisabledObjectAsksNobody) {
  CProxyP2PClient client(0);
  ASSERT_TRUE(client.start(login));
  EXPECT_FALSE(client.isServerOnline(500));
  EXPECT_EQ(client.isDeviceOnline("pid@dev-online", 500), 4);
  char buffer[64] = {0};
  EXPECT_FALSE(client.getDeviceInfo("dev-online", sizeof buffer, buffer, "pid", 500));
  EXPECT_EQ(server.records().size(), 0u);
}

TEST_F(ProxyP2PClientTest, SecondStartKeepsTheFirstClient) {
  CProxyP2PClient client(1);
  ASSERT_TRUE(client.start(login));
  P2PServerInfo other = login;
  other.svrPort = 1;
  EXPECT_FALSE(client.start(other));
  P2PServerInfo copy;
  client.getServerInfo(copy);
  EXPECT_EQ(copy.svrPort, server.port());
  EXPECT_TRUE(client.isServerOnline(2000));
}

TEST_F(ProxyP2PClientTest, EventsMoveTheStateAndDeviceQueriesFollowIt) {
  CProxyP2PClient client(1);
  ASSERT_TRUE(client.start(login));
  const struct {
    int event;
    int state;
  } cases[] = {{2, 2}, {3, 4}, {4, 5}, {7, 0}, {1, 6}};
  for (const auto& c : cases) {
    client.onEvent(c.event);
    EXPECT_EQ(client.getState(), c.state) << "event " << c.event;
  }
  client.onEvent(2);
  EXPECT_EQ(client.isDeviceOnline("pid@dev-online", 1000), 4);
  EXPECT_EQ(requestsOf("device-probe"), 0u);
  client.onEvent(1);
  EXPECT_EQ(client.isDeviceOnline("pid@dev-online", 2000), 3);
  EXPECT_EQ(requestsOf("device-probe"), 1u);
}

TEST_F(ProxyP2PClientTest, QueuesKeepWhatTheClientHandsIn) {
  CProxyP2PClient client(1);
  Vornex::Tou::P2PMessage message;
  message.cseq = 5;
  client.onRequest(message);
  client.onResponse(Vornex::Tou::SignalResponse());
  client.onResponse(Vornex::Tou::SignalResponse());
  EXPECT_EQ(client.queuedRequests(), 1u);
  EXPECT_EQ(client.queuedResponses(), 2u);
}

TEST_F(ProxyP2PClientTest, DestructionEndsWithTheDestroyEvent) {
  LogCapture log;
  auto* client = new CProxyP2PClient(1);
  ASSERT_TRUE(client->start(login));
  const auto begun = std::chrono::steady_clock::now();
  delete client;  // the client reports event 0 while it is released
  const auto took = std::chrono::steady_clock::now() - begun;
  // Far below the 60 s the destructor would wait without the event.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30);
  EXPECT_TRUE(log.mentions("p2p client event destory!"));
  EXPECT_TRUE(log.mentions("CProxyP2PClient::~CProxyP2PClient() this:["));
}

}  // namespace
