// What the stand-ins keep stays bounded however long they run, on loopback
// with plain sockets and literal texts: the records of the relay, the
// server, the TCP relay agent and the LAN device (the latest kept, a reader
// going on from where it stopped takes only what came since), the devices
// the server keeps registered, and the punches `simdevice --p2p-after-relay`
// holds, on a clock the test drives.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SimHeldPunches.h"
#include "SimDevice.h"
#include "SimRelay.h"
#include "SimServer.h"
#include "SimTcpAgent.h"
#include "UdpPeer.h"

using linktest::UdpPeer;

namespace {

// The answer's status line, or "no answer" (a hang bound; the stand-ins
// answer in milliseconds).
std::string answerTo(UdpPeer& peer, const std::string& text, uint16_t port) {
  peer.sendTo(text, port);
  std::string answer;
  uint16_t from = 0;
  for (int i = 0; i < 2000; ++i) {
    if (peer.receive(answer, from)) return answer.substr(0, answer.find("\r\n"));
    ::usleep(5000);
  }
  return "no answer";
}

std::string unknownRequest(int n) {
  return "ZUVUZ /no/such/word" + std::to_string(n) + " HTTP/1.1\r\nCSeq: " + std::to_string(n) + "\r\n\r\n";
}

// The counts of the records (1-based per word), which tell them apart.
template <class Record>
std::vector<int> countsOf(const std::vector<Record>& records) {
  std::vector<int> counts;
  for (const Record& r : records) counts.push_back(r.count);
  return counts;
}

// 20 requests that are no agent request (30,000 of them grew the program
// from 21.6 to 45.2 MB: every record was kept, and the program's log copied
// them all for each new one): the relay keeps the latest 8, counts all 20,
// and a reader that goes on from record N takes only what came since,
// told how many of those were dropped before it came.
TEST(SimRelayRecords, OnlyTheLatestAreKeptAndAReaderTakesWhatCameSince) {
  sim::SimRelay relay;
  sim::SimRelayConfig config;
  config.recordsKept = 8;
  std::string error;
  ASSERT_TRUE(relay.start(config, error)) << error;
  UdpPeer client;
  for (int n = 1; n <= 20; ++n)
    ASSERT_EQ("HTTP/1.1 404 Not Found", answerTo(client, unknownRequest(n), static_cast<uint16_t>(relay.relayPort())));
  EXPECT_EQ(20u, relay.recordCount());
  EXPECT_EQ((std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20}), countsOf(relay.records()));
  size_t missed = 0;
  EXPECT_EQ((std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20}), countsOf(relay.recordsSince(5, missed)));
  EXPECT_EQ(7u, missed) << "records 6 to 12 were dropped";
  EXPECT_EQ((std::vector<int>{18, 19, 20}), countsOf(relay.recordsSince(17, missed)));
  EXPECT_EQ(0u, missed);
  EXPECT_TRUE(relay.recordsSince(20, missed).empty());
}

class SimServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimConfig config;
    config.recordsKept = 8;
    config.devicesKept = 4;
    std::string error;
    ASSERT_TRUE(server.start(config, error)) << error;
  }
  std::string ask(const std::string& text) { return answerTo(peer, text, static_cast<uint16_t>(server.port())); }
  sim::SimServer server;
  UdpPeer peer;
};

// As the relay's: the latest 8 of 20 requests (of words never seen before,
// each counted once), all counted.
TEST_F(SimServerBounds, OnlyTheLatestRequestsAreKeptAndAReaderTakesWhatCameSince) {
  for (int n = 1; n <= 20; ++n) ASSERT_EQ("HTTP/1.1 401 Unauthorized", ask(unknownRequest(n)));
  EXPECT_EQ(20u, server.recordCount());
  const std::vector<sim::SimRequest> kept = server.records();
  ASSERT_EQ(8u, kept.size());
  EXPECT_EQ("word13", kept.front().word);
  EXPECT_EQ("word20", kept.back().word);
  size_t missed = 0;
  const std::vector<sim::SimRequest> since = server.recordsSince(15, missed);
  EXPECT_EQ(0u, missed);
  ASSERT_EQ(5u, since.size());
  EXPECT_EQ("word16", since.front().word);
  server.recordsSince(0, missed);
  EXPECT_EQ(12u, missed);
}

// Registrations need no login, so any number of keys may come: beyond 4 the
// device heard from longest ago goes; a keep-alive counts as heard.
TEST_F(SimServerBounds, ANewDeviceBeyondTheBoundDropsTheOneHeardFromLongestAgo) {
  const auto registration = [](const char* path, const std::string& key, int cseq) {
    return std::string("ZUVUZ ") + path + key + " HTTP/1.1\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
  };
  for (int n = 1; n <= 4; ++n) ASSERT_EQ("HTTP/1.1 200 OK", ask(registration("/setup/device/", "k" + std::to_string(n), n)));
  ASSERT_EQ("HTTP/1.1 200 OK", ask(registration("/heartbeat/device/", "k1", 5)));
  ASSERT_EQ("HTTP/1.1 200 OK", ask(registration("/setup/device/", "k5", 6)));
  ASSERT_EQ("HTTP/1.1 200 OK", ask(registration("/setup/device/", "k6", 7)));
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());
  for (const char* kept : {"k1", "k4", "k5", "k6"}) EXPECT_EQ(address, server.deviceAddress(kept)) << kept;
  for (const char* dropped : {"k2", "k3"}) EXPECT_EQ("", server.deviceAddress(dropped)) << dropped;
}

// The TCP relay agent's records of 20 messages that are no bind, on one
// connection: the latest 8 kept (told apart by their CSeq), all counted.
TEST(SimTcpAgentRecords, OnlyTheLatestAreKeptAndAReaderTakesWhatCameSince) {
  sim::SimTcpAgent agent;
  sim::SimTcpAgentConfig config;
  config.recordsKept = 8;
  std::string error;
  ASSERT_TRUE(agent.start(config, error)) << error;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(agent.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
  std::string messages;
  for (int n = 1; n <= 20; ++n) messages += unknownRequest(n);
  ASSERT_EQ(static_cast<ssize_t>(messages.size()), ::send(fd, messages.data(), messages.size(), MSG_NOSIGNAL));
  EXPECT_TRUE(agent.waitForRecords(20, 10000));  // a hang bound; the agent reads them at once
  EXPECT_EQ(20u, agent.recordCount());
  const auto cseqs = [](const std::vector<sim::SimBindRecord>& records) {
    std::vector<long long> seen;
    for (const sim::SimBindRecord& r : records) seen.push_back(r.cseq);
    return seen;
  };
  EXPECT_EQ((std::vector<long long>{13, 14, 15, 16, 17, 18, 19, 20}), cseqs(agent.records()));
  size_t missed = 0;
  EXPECT_EQ((std::vector<long long>{13, 14, 15, 16, 17, 18, 19, 20}), cseqs(agent.recordsSince(5, missed)));
  EXPECT_EQ(7u, missed) << "records 6 to 12 were dropped";
  EXPECT_EQ((std::vector<long long>{18, 19, 20}), cseqs(agent.recordsSince(17, missed)));
  EXPECT_EQ(0u, missed);
  ::close(fd);
}

// The LAN device's queries: 20 for other devices' keys (not answered), the
// latest 8 kept, all counted.
TEST(SimDeviceQueries, OnlyTheLatestAreKeptAndAReaderTakesWhatCameSince) {
  sim::SimDevice device;
  sim::SimDeviceConfig config;
  config.bindIp = "127.0.0.1";
  config.port = 0;
  config.key = "mine";
  config.queriesKept = 8;
  std::string error;
  ASSERT_TRUE(device.start(config, error)) << error;
  ASSERT_GT(device.port(), 0);
  UdpPeer client;
  for (int n = 1; n <= 20; ++n)
    client.sendTo("ZUVUZ /info/device/k" + std::to_string(n) + " HTTP/1.1\r\n\r\n",
                  static_cast<uint16_t>(device.port()));
  EXPECT_TRUE(device.waitForQueries(20, 10000));  // a hang bound
  EXPECT_EQ(20u, device.queryCount());
  const auto keys = [](const std::vector<sim::SimDeviceQuery>& queries) {
    std::vector<std::string> seen;
    for (const sim::SimDeviceQuery& q : queries) seen.push_back(q.key);
    return seen;
  };
  const std::vector<std::string> latest{"k13", "k14", "k15", "k16", "k17", "k18", "k19", "k20"};
  EXPECT_EQ(latest, keys(device.queries()));
  size_t missed = 0;
  EXPECT_EQ(latest, keys(device.queriesSince(5, missed)));
  EXPECT_EQ(7u, missed);
  EXPECT_EQ((std::vector<std::string>{"k19", "k20"}), keys(device.queriesSince(18, missed)));
  EXPECT_EQ(0u, missed);
}

// A punch held for a client whose relay tunnel never carries a session is
// dropped once the link clock moved past the limit (before, it stayed for
// good, one per client); one whose relay carried within it goes; a later
// try of the same client replaces its held punch. Punches are numbers here.
TEST(SimHeldPunches, APunchGoesWhenItsRelayCarriedAndIsDroppedPastTheLimit) {
  constexpr uint64_t kLimitMs = 10000;
  sim::SimHeldPunches<int> held(kLimitMs);
  std::vector<std::string> carrying, went, dropped;
  const auto sweep = [&](uint64_t nowMs) {
    held.sweep(
        nowMs,
        [&](const std::string& ip) { return std::find(carrying.begin(), carrying.end(), ip) != carrying.end(); },
        [&](const std::string& key, const std::string&, int punch) { went.push_back(key + "#" + std::to_string(punch)); },
        [&](const std::string& ip) { dropped.push_back(ip); });
  };
  held.hold("a@10.0.0.1:5", "10.0.0.1", 1, 1000);
  held.hold("b@10.0.0.2:5", "10.0.0.2", 2, 1000);
  held.hold("b@10.0.0.2:5", "10.0.0.2", 3, 3000);  // the same client's later try
  EXPECT_EQ(2u, held.size());

  sweep(1000 + kLimitMs);  // at the limit: both still held
  EXPECT_TRUE(went.empty());
  EXPECT_TRUE(dropped.empty());
  carrying.push_back("10.0.0.2");
  sweep(1000 + kLimitMs + 1);  // a's limit passed; b's relay carried
  EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, dropped);
  EXPECT_EQ(std::vector<std::string>{"b@10.0.0.2:5#3"}, went);
  EXPECT_EQ(0u, held.size());

  held.hold("c@10.0.0.3:5", "10.0.0.3", 4, 20000);
  carrying.push_back("10.0.0.3");
  sweep(20000 + kLimitMs + 1);  // its relay carried, but only after the client gave up
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.3"}), dropped);
  EXPECT_EQ(1u, went.size());
  EXPECT_EQ(0u, held.size());
}

}  // namespace
