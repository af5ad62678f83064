// The UDP relay link on a test clock against scripted answers of the
// simulated server, which plays the P2P server, the relay server and the
// agent at once (the replies name its own address): the failure table per
// step, the statistics of a 401 run, late duplicates, a 100 before the 200,
// TransType, the dialect-2 URL matching, a foreign sender, and the road
// through "p2p-channel" and ICE (fake agent).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../infra/progress.h"
#include "Client/P2PLinkThroughRelay.h"
#include "Client/ReportRecords.h"
#include "FakeIceAgent.h"
#include "LinkHarness.h"
#include "LogCapture.h"
#include "SimServer.h"
#include "SimWire.h"
#include "TcpRelayHarness.h"

using namespace linklab;

namespace {

const char kMode2Key[] = "0123456789abcdef";
const bool kKeySet = [] {
  ::setenv("PELLIX_SIGNAL_KEY_MODE2", kMode2Key, 0);
  return true;
}();

std::vector<std::string>& reports() {
  static std::vector<std::string> texts;
  return texts;
}
void onReportText(const char* text, uint32_t) { reports().push_back(text); }

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kKeySet);
    setLinkClock(&fakeClock);
    linktest::installFakeIceFactory();
    linktest::fakeIce().clear();
    fresh(0);
  }
  void TearDown() override {
    link.reset();
    setLinkClock(nullptr);
    setReportSinkForTest(false, false, ReportValueCallback(), ReportTextCallback(),
                         ReportTextCallback());
  }

  void fresh(int dialect) {
    link.reset();
    server.reset(new sim::SimServer);
    notices = Notices();
    sim::SimConfig config;
    config.dialect = dialect;
    std::string error;
    ASSERT_TRUE(server->start(config, error)) << error;
    dialect_ = dialect;
  }
  std::string self() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // The answers of a whole "relay-channel" road, each step replaceable.
  std::vector<std::string> road(const std::vector<std::string>& first = {}) const {
    std::vector<std::string> rules = first;
    rules.push_back("relay:status:200:Address=" + self());
    rules.push_back("agent:status:200:agentAddr=" + self() + ":Token=tok1");
    rules.push_back("tok1:status:200");
    rules.push_back("relay-channel:status:200:sVersion=1.1.0");
    return rules;
  }
  void script(const std::vector<std::string>& rules) {
    std::string error;
    for (const std::string& rule : rules) ASSERT_TRUE(server->addRule(rule, error)) << error;
  }

  void makeLink(LinkPeerInfo peer = defaultPeer(), bool versionKnown = true,
                const std::string& version = "6.7.15") {
    P2PServerInfo info;
    info.svrAddr = "127.0.0.1";
    info.svrPort = server->port();
    info.username = "admin";
    info.svrPassword = "admin";
    info.clienType = "test";
    info.protoType = dialect_;
    peer.devSVersion = "1.1.0";
    startMs = fakeClock();
    link.reset(new CP2PLinkThroughRelay(
        peer, LinkNotify::fromMember<&Notices::onNotify>(&notices), info));
    if (versionKnown) link->setPeerVersion(version);
  }

  // Ticks every 20 ms of link time (1 ms real between ticks); perTick runs
  // after every tick. The clock moves only while the server has handled all
  // it got and the link has read every answer (harness::ServerPace), so no
  // resend or step time-out comes between a request and its answer however
  // late the server's thread runs.
  void drive(uint64_t limitMs, const std::function<void()>& perTick = nullptr) {
    harness::ServerPace pace(*server);
    while (notices.count == 0 && fakeClock() - startMs <= limitMs) {
      link->heartbeat(fakeClock());
      if (perTick) perTick();
      if (pace.quiet(link->socket()->getFd())) fakeNow() += 20;
      ::usleep(1000);
    }
  }
  // Ticks with the link clock standing still, so that only answers move the
  // link on: no resend and no time-out can come between a request and its
  // answer, however late the server's thread runs. Until the link reports,
  // or the server has heard nothing new for the no-progress limit.
  void driveOnAnswersAlone() {
    testsupport::ProgressWatch watch;
    while (notices.count == 0 && !watch.stalled(server->recordCount())) {
      link->heartbeat(fakeClock());
      ::usleep(1000);
    }
  }

  std::vector<sim::SimRequest> requests(const std::string& word) const {
    std::vector<sim::SimRequest> out;
    for (const auto& r : server->records())
      if (r.word == word) out.push_back(r);
    return out;
  }
  static std::string field(const std::string& text, const char* name) {
    return requestField(text, name);
  }

  std::unique_ptr<sim::SimServer> server;
  Notices notices;
  std::unique_ptr<CP2PLinkThroughRelay> link;
  uint64_t startMs = 0;
  int dialect_ = 0;
};

TEST_F(RelayTest, RelayChannelRoadMakesTheAgentThePeerOfTheLinksSocket) {
  script(road());
  LinkPeerInfo peer = defaultPeer();
  peer.portOption = 2;
  makeLink(peer);
  drive(11000);
  ASSERT_EQ(1, notices.count);
  ASSERT_EQ(2, notices.lastState);
  EXPECT_EQ(linkThroughRelay, notices.lastType);
  const LinkThroughResult& result = notices.last;
  EXPECT_EQ(0, result.error);
  EXPECT_EQ(0, result.connInfo.fd);
  EXPECT_STREQ("127.0.0.1", result.connInfo.remote.ip);
  EXPECT_EQ(server->port(), result.connInfo.remote.port);
  EXPECT_STREQ("0.0.0.0", result.connInfo.local.ip);
  EXPECT_EQ(link->socket().get(), result.socket.get());
  EXPECT_EQ("1.1.0", result.peerSVersion);
  EXPECT_EQ(0, result.transType);  // the answer named none

  // What went out: the start URL carries the token, Client ":0" and Dev.
  const auto start = requests("tok1");
  ASSERT_EQ(1u, start.size());
  EXPECT_NE(std::string::npos, start[0].text.find(" /relay/start/tok1 HTTP/1.1\r\n"));
  EXPECT_EQ(":0", field(start[0].text, "Client"));
  EXPECT_EQ("pid@dev1", field(start[0].text, "Dev"));
  EXPECT_EQ("pid@dev1", field(requests("agent").at(0).text, "Dev"));
  const std::string channel = requests("relay-channel").at(0).text;
  EXPECT_NE(std::string::npos, channel.find(" /device/pid@dev1/relay-channel HTTP/1.1\r\n"));
  EXPECT_EQ(self(), field(channel, "agentAddr"));
  EXPECT_EQ("video", field(channel, "Type"));
  EXPECT_EQ("1", field(channel, "TransType"));
  EXPECT_EQ("1.1.0", field(channel, "sVersion"));
  EXPECT_EQ("uuid-1:80", field(channel, "ClientId"));
  EXPECT_FALSE(field(channel, "DevAuth").empty());
  for (const auto& r : server->records())
    EXPECT_NE(std::string::npos, r.text.find("X-WSSE: UsernameToken")) << r.text;
}

TEST_F(RelayTest, FourUnauthorizedAnswersFailTheStepWithOneStatisticsRecord) {
  struct Case {
    const char* word;
    int error;
  } cases[] = {{"relay", 14}, {"agent", 12}, {"tok1", 12}, {"relay-channel", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    fresh(0);
    reports().clear();
    setReportSinkForTest(true, false, ReportValueCallback(),
                         ReportTextCallback::fromFunction(&onReportText), ReportTextCallback());
    script(road({std::string(c.word) + ":status:401"}));
    makeLink();
    driveOnAnswersAlone();
    ASSERT_EQ(1, notices.count);
    EXPECT_EQ(c.error, notices.last.error);
    const auto sent = requests(c.word);
    ASSERT_EQ(4u, sent.size());
    sim::SimMessage first, each;
    ASSERT_TRUE(sim::parseRequest(sent[0].text, first));
    for (const auto& r : sent) {
      ASSERT_TRUE(sim::parseRequest(r.text, each));
      EXPECT_EQ(*first.header("CSeq"), *each.header("CSeq"));
    }
    size_t records = 0;
    for (const std::string& text : reports()) records += text.find("auth fail") != std::string::npos;
    EXPECT_EQ(1u, records);
  }
}

TEST_F(RelayTest, SilenceAtEachStepEndsInThatStepsTimeout) {
  struct Case {
    const char* word;
    int error;
    bool versionKnown;
    const char* log;
  } cases[] = {
      {"relay", 15, true, "wait relay config timeout"},
      {"agent", 13, true, "wait relay agent timeout"},
      {"tok1", 11, true, "wait relay start config timeout"},
      {"relay-channel", 17, true, "wait relay channel response timeout"},
      {"", 11, false, "wait peer version timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    fresh(0);
    LogCapture log;
    script(road({std::string(c.word[0] ? c.word : "nothing") + ":drop"}));
    makeLink(defaultPeer(), c.versionKnown);
    drive(11000);
    ASSERT_EQ(1, notices.count);
    EXPECT_EQ(c.error, notices.last.error);
    EXPECT_GE(notices.atMs - startMs, 10000u);
    EXPECT_TRUE(log.mentions(c.log));
    EXPECT_EQ(relayIceFail, link->getState());
  }
}

TEST_F(RelayTest, LateDuplicateIsARetransmissionAndChangesNothing) {
  LogCapture log;
  script(road({"agent:repeat:200:agentAddr=" + self() + ":Token=tok1"}));
  makeLink();
  drive(11000);
  ASSERT_EQ(2, notices.lastState);
  EXPECT_TRUE(log.mentions("recv retran message, [200, OK]"));
  EXPECT_EQ(1u, requests("tok1").size());
}

TEST_F(RelayTest, ContinueThenOkOnRelayChannelAndTransType) {
  script(road({"relay-channel#1:status:100", "relay-channel:status:200:TransType=1"}));
  makeLink();
  drive(11000);
  ASSERT_EQ(2, notices.lastState);
  EXPECT_EQ(1, notices.last.transType);
  const auto sent = requests("relay-channel");
  ASSERT_EQ(2u, sent.size());  // the 100 does not end the wait: a resend gets the 200
  sim::SimMessage a, b;
  ASSERT_TRUE(sim::parseRequest(sent[0].text, a) && sim::parseRequest(sent[1].text, b));
  EXPECT_EQ(*a.header("CSeq"), *b.header("CSeq"));
  EXPECT_NE(field(sent[0].text, "Nonce"), field(sent[1].text, "Nonce"));  // built anew
}

TEST_F(RelayTest, DialectTwoPathsAreMatchedMostSpecificFirst) {
  // "tunnel-relay" (the channel request) lies inside "/qmex/tunnel-relay/server".
  fresh(2);
  script({"server:status:200:Addr=" + self(), "node:status:200:NodeIp=" + self() + ":Token=tok2",
          "tok2:status:200", "tunnel-relay:status:200:FeatureVer=1.2.0:ChannelType=1"});
  makeLink();
  drive(11000);
  ASSERT_EQ(1, notices.count);
  ASSERT_EQ(2, notices.lastState) << notices.last.error;
  EXPECT_EQ("1.2.0", notices.last.peerSVersion);
  EXPECT_EQ(1, notices.last.transType);
  ASSERT_EQ(1u, requests("server").size());
  EXPECT_NE(std::string::npos, requests("server")[0].text.find("/qmex/tunnel-relay/server"));
  EXPECT_NE(std::string::npos, requests("tok2").at(0).text.find("/qmex/tunnel-relay/start/tok2"));
}

TEST_F(RelayTest, ReplyFromAForeignSenderIsIgnored) {
  script({"relay:drop"});
  makeLink();
  link->heartbeat(fakeClock());
  ASSERT_TRUE(server->waitForRecords(1, testsupport::kNoProgressMs));
  sim::SimMessage sent;
  ASSERT_TRUE(sim::parseRequest(server->records()[0].text, sent));
  const std::string answer =
      sim::answerText(200, std::atoll(sent.header("CSeq")->c_str()),
                      "<body><Address>127.0.0.1:9</Address></body>", std::string());
  int foreign = ::socket(AF_INET, SOCK_DGRAM, 0);
  Vornex::DAZEzaruz::Address local;
  ASSERT_EQ(0, link->socket()->getLocalAddress(local));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(local.getPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_GT(::sendto(foreign, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            0);
  ::close(foreign);
  drive(11000);
  EXPECT_EQ(15, notices.last.error);  // still waiting for the server: the step timed out
  EXPECT_EQ(0u, requests("agent").size());
}

TEST_F(RelayTest, EmptyVersionGoesThroughP2pChannelAndIceViaTheAgent) {
  script(road({"p2p-channel:status:200:LocalAddr=10.9.8.7:4000:PubAddr=198.51.100.7:4001"
               ":Identify=1 2 3 4 5 6 7 8"}));
  makeLink(defaultPeer(), true, "");
  // Paced by the server: one p2p-channel request is due, no resend.
  drive(11000, [&] {
    if (!linktest::fakeIce().started || linktest::fakeIce().handler.empty()) return;
    Vornex::DAZEzaruz::ConnInfo info = {};
    info.fd = linktest::fakeIce().config.fd;
    std::snprintf(info.remote.ip, sizeof info.remote.ip, "198.51.100.7");
    info.remote.port = 4001;
    linktest::fakeIce().handler(true, &info, nullptr);
    linktest::fakeIce().handler = Vornex::DAZEzaruz::ConnInfoHandler();
  });
  ASSERT_EQ(2, notices.lastState);
  const auto sent = requests("p2p-channel");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("0 0 0 0 0 0 0 0", field(sent[0].text, "Identify"));
  EXPECT_EQ(self(), field(sent[0].text, "PubAddr"));
  const auto& config = linktest::fakeIce().config;
  EXPECT_EQ(6000, config.timeoutMs);
  EXPECT_EQ(0xffffffe, config.localNatValue);
  EXPECT_EQ(0xffffffe, config.peerNatValue);
  EXPECT_EQ(link->socket()->getFd(), config.fd);
  const uint8_t deviceId[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // the answer's Identify: our peer
  const uint8_t ownId[8] = {0};                          // the link has no id of its own
  EXPECT_EQ(0, std::memcmp(deviceId, config.peerId, sizeof deviceId));
  EXPECT_EQ(0, std::memcmp(ownId, config.localId, sizeof ownId));
  EXPECT_GE(config.candidateCount, 1);
  EXPECT_STREQ("198.51.100.7", notices.last.connInfo.remote.ip);
}

}  // namespace
