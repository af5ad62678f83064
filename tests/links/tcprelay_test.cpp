// The TCP relay link on a test clock against the simulated server's scripted
// answers and the simulated TCP relay agent on 127.0.0.1: the requests as
// sent, the answer table of both steps, the connect outcomes, a split bind
// answer, and a bound stream carrying 10 MB each way.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../infra/progress.h"
#include "SimWire.h"
#include "TcpRelayHarness.h"

using namespace linklab;

namespace {

const char kToken[] = "tok-0123456789";

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLinkClock(&fakeClock);
    fresh();
  }
  void TearDown() override {
    link.reset();
    setLinkClock(nullptr);
  }

  // A new server, agent and notice record (one per table row).
  void fresh() {
    link.reset();
    agent.reset(new sim::SimTcpAgent);
    server.reset(new sim::SimServer);
    notices = Notices();
    std::string error;
    ASSERT_TRUE(server->start(sim::SimConfig(), error)) << error;
    ASSERT_TRUE(agent->start(sim::SimTcpAgentConfig(), error)) << error;
  }

  // The 200 naming the agent (or the given port) and the token.
  std::string agentAnswer(int port = 0) const {
    return std::string("tcprelay-channel:status:200:Agent=127.0.0.1:") +
           std::to_string(port ? port : agent->port()) + ":Token=" + kToken;
  }
  void scriptServer(const std::vector<std::string>& rules) {
    std::string error;
    for (const std::string& rule : rules) ASSERT_TRUE(server->addRule(rule, error)) << error;
  }
  void scriptAgent(const std::vector<std::string>& rules) {
    std::string error;
    for (const std::string& rule : rules) ASSERT_TRUE(agent->addRule(rule, error)) << error;
  }

  void makeLink(const LinkPeerInfo& peer = defaultPeer()) {
    P2PServerInfo info;
    info.svrAddr = "127.0.0.1";
    info.svrPort = server->port();
    info.username = "admin";
    info.svrPassword = "admin";
    info.clienType = "test";
    startMs = fakeClock();
    link.reset(new CP2PLinkThroughTcpRelay(
        peer, LinkNotify::fromMember<&Notices::onNotify>(&notices), info));
  }

  // Ticks every 20 ms of link time (1 ms real between ticks) until the link
  // has notified or limitMs of link time passed. The clock moves only while
  // the server and the agent have answered all they got, so no resend or
  // step time-out comes between a request and its answer however late their
  // threads run; one that hears nothing new for the no-progress limit no
  // longer holds it.
  void drive(uint64_t limitMs) {
    testsupport::ProgressWatch watch;
    while (notices.count == 0 && fakeClock() - startMs <= limitMs) {
      link->heartbeat();
      const bool idle = server->idle() && agent->idle();
      if (idle || watch.stalled(server->recordCount() + agent->records().size())) fakeNow() += 20;
      ::usleep(1000);
    }
  }
  // Ticks with the link clock standing still, so that only answers move the
  // link on: no resend and no time-out can come between a request and its
  // answer, however late the server's or the agent's thread runs. Until the
  // link reports, or neither has heard anything new for the no-progress limit.
  void driveOnAnswersAlone() {
    testsupport::ProgressWatch watch;
    while (notices.count == 0 &&
           !watch.stalled(server->recordCount() + agent->records().size())) {
      link->heartbeat();
      ::usleep(1000);
    }
  }

  std::vector<sim::SimRequest> agentRequests() const {
    std::vector<sim::SimRequest> out;
    for (const auto& r : server->records())
      if (r.word == "tcprelay-channel") out.push_back(r);
    return out;
  }
  static std::string field(const std::string& text, const char* name) {
    return requestField(text, name);
  }
  static std::string cseqOf(const std::string& text) {
    sim::SimMessage message;
    if (!sim::parseRequest(text, message) || !message.header("CSeq")) return std::string();
    return *message.header("CSeq");
  }

  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<sim::SimTcpAgent> agent;
  Notices notices;
  std::unique_ptr<CP2PLinkThroughTcpRelay> link;
  uint64_t startMs = 0;
};

TEST_F(TcpRelayTest, AgentRequestCarriesWhetherAPidExistsNotThePid) {
  struct Case {
    const char* pid;
    const char* sent;
  } cases[] = {{"pid-secret", "1"}, {"", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    fresh();
    scriptServer({"tcprelay-channel:drop"});
    LinkPeerInfo peer = defaultPeer();
    peer.pid = c.pid;
    makeLink(peer);
    link->heartbeat();
    ASSERT_TRUE(server->waitForRecords(1, testsupport::kNoProgressMs));
    const std::string text = agentRequests().at(0).text;
    EXPECT_EQ(c.sent, field(text, "Pid"));
    if (c.pid[0] != '\0') {
      EXPECT_EQ(std::string::npos, text.find(c.pid));
    }
    EXPECT_NE(std::string::npos, text.find(" /device/pid@dev1/tcprelay-channel HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, text.find("pcs-request-id: " + defaultPeer().p2pId));
    EXPECT_EQ("admin", field(text, "UserName"));
    EXPECT_EQ("salt", field(text, "RandSalt"));
    EXPECT_FALSE(field(text, "Nonce").empty());
    EXPECT_FALSE(field(text, "CreateDate").empty());
    EXPECT_FALSE(field(text, "DevAuth").empty());
  }
}

// Every step's answers as a table: what the server and the agent are
// scripted to do, the error and state the link ends in, and when.
TEST_F(TcpRelayTest, AnswerTableEndsInTheStatesErrorCode) {
  const std::string kAgent = "AGENT";  // stands for the 200 naming the agent
  // Ended by an answer, well before the 10000 ms budget (link time runs
  // 20 ms per real millisecond, so a loaded machine stretches it).
  const uint64_t kAnswered = 5000;
  struct Case {
    const char* name;
    std::vector<std::string> serverRules;
    std::vector<std::string> agentRules;
    int error;
    int state;
    uint64_t minMs, maxMs;  // link time of the notice
  } cases[] = {
      {"agent 404", {"tcprelay-channel:status:404"}, {}, 1, tcpDeviceOffline, 0, kAnswered},
      {"agent 403", {"tcprelay-channel:status:403"}, {}, 25, tcpForbidden, 0, kAnswered},
      {"agent 500", {"tcprelay-channel:status:500"}, {}, 26, tcpInternalErr, 0, kAnswered},
      {"agent 401 four times", {"tcprelay-channel:status:401"}, {}, 24, tcpUnauthorized, 0, kAnswered},
      {"agent silent", {"tcprelay-channel:drop"}, {}, 23, tcpWaitAgentTimeout, 10000, 10100},
      {"bind 401 four times", {kAgent}, {"client-bind:status:401"}, 24, tcpUnauthorized, 0, kAnswered},
      {"bind 403", {kAgent}, {"client-bind:status:403"}, 25, tcpForbidden, 0, kAnswered},
      {"bind 404", {kAgent}, {"client-bind:status:404"}, 26, tcpInternalErr, 0, kAnswered},
      {"agent accepts and stays silent", {kAgent}, {"client-bind:silent"}, 28,
       tcpWaitBindTimeout, 10000, 10100},
      {"agent resets the connection", {kAgent}, {"client-bind:refuse"}, 28, tcpWaitBindTimeout,
       10000, 10100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const std::string& rule : c.serverRules)
      scriptServer({rule == kAgent ? agentAnswer() : rule});
    scriptAgent(c.agentRules);
    makeLink();
    drive(11000);
    ASSERT_EQ(1, notices.count);
    EXPECT_EQ(3, notices.lastState);  // failed
    EXPECT_EQ(linkThroughTcpRelay, notices.lastType);
    EXPECT_EQ(c.error, notices.last.error);
    EXPECT_EQ(c.state, link->getState());
    EXPECT_GE(notices.atMs - startMs, c.minMs);
    EXPECT_LE(notices.atMs - startMs, c.maxMs);
    EXPECT_FALSE(link->heartbeat());  // finished: no second notice
    EXPECT_EQ(1, notices.count);
  }
}

TEST_F(TcpRelayTest, FourUnauthorizedAnswersMeanFourRequestsWithOneCSeq) {
  struct Case {
    const char* name;
    bool onBind;
  } cases[] = {{"agent request", false}, {"bind", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    scriptServer({c.onBind ? agentAnswer() : "tcprelay-channel:status:401"});
    if (c.onBind) scriptAgent({"client-bind:status:401"});
    makeLink();
    driveOnAnswersAlone();
    ASSERT_EQ(24, notices.last.error);
    std::vector<std::string> cseqs;
    if (c.onBind) {
      for (const auto& r : agent->records()) cseqs.push_back(std::to_string(r.cseq));
    } else {
      for (const auto& r : agentRequests()) cseqs.push_back(cseqOf(r.text));
    }
    ASSERT_EQ(4u, cseqs.size());
    for (const std::string& cseq : cseqs) EXPECT_EQ(cseqs[0], cseq);
  }
}

TEST_F(TcpRelayTest, SilentServerGetsTheRequestAtAbout0And500And1500Ms) {
  scriptServer({"tcprelay-channel:drop"});
  makeLink();
  std::vector<uint64_t> sentAt;
  while (notices.count == 0 && fakeClock() - startMs <= 11000) {
    if (link->getState() == tcpInit) sentAt.push_back(fakeClock() - startMs);  // sends now
    link->heartbeat();
    fakeNow() += 20;
  }
  ASSERT_EQ(3u, sentAt.size());
  ASSERT_TRUE(server->waitForRecords(3, testsupport::kNoProgressMs));
  EXPECT_EQ(3u, agentRequests().size());
  EXPECT_EQ(0u, sentAt[0]);
  EXPECT_NEAR(520, static_cast<double>(sentAt[1]), 20);
  EXPECT_NEAR(1540, static_cast<double>(sentAt[2]), 40);
  EXPECT_EQ(23, notices.last.error);
}

TEST_F(TcpRelayTest, AnswerWithAnotherCSeqIsDropped) {
  // The first answer carries CSeq + 1; a resend's 200 is taken. The test
  // clock runs far ahead of the server's thread, so on a loaded machine the
  // second answer may come after the third request: any resend will do.
  scriptServer({"tcprelay-channel#1:othercseq", agentAnswer()});
  makeLink();
  drive(11000);
  ASSERT_EQ(1, notices.count);
  EXPECT_EQ(2, notices.lastState);
  const auto requests = agentRequests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(cseqOf(requests[0].text), cseqOf(request.text));
  EXPECT_GE(notices.atMs - startMs, 500u);  // not the first answer
}

TEST_F(TcpRelayTest, RefusedConnectFailsAtOnce) {
  scriptServer({agentAnswer(closedLoopbackPort())});
  makeLink();
  drive(11000);
  ASSERT_EQ(1, notices.count);
  EXPECT_EQ(27, notices.last.error);
  EXPECT_EQ(tcpConnAgentTimeout, link->getState());
  EXPECT_LT(notices.atMs - startMs, 1000u);  // not the budget's end
  EXPECT_EQ("127.0.0.1", notices.last.relayHost);
}

TEST_F(TcpRelayTest, SplitBindAnswerStillBinds) {
  scriptServer({agentAnswer()});
  scriptAgent({"client-bind:split"});
  makeLink();
  drive(11000);
  ASSERT_EQ(1, notices.count);
  EXPECT_EQ(2, notices.lastState);
  EXPECT_EQ(tcpAgentBindSuccess, link->getState());
}

TEST_F(TcpRelayTest, DialectTwoNamesAndEnciphersEveryMessage) {
  ::setenv("PELLIX_SIGNAL_KEY_MODE2", "0123456789abcdef", 0);
  link.reset();
  server.reset(new sim::SimServer);
  agent.reset(new sim::SimTcpAgent);
  sim::SimConfig serverConfig;
  serverConfig.dialect = 2;
  sim::SimTcpAgentConfig agentConfig;
  agentConfig.dialect = 2;
  std::string error;
  ASSERT_TRUE(server->start(serverConfig, error)) << error;
  ASSERT_TRUE(agent->start(agentConfig, error)) << error;
  scriptServer({"tunnel-relay-tcp:status:200:Node=127.0.0.1:" + std::to_string(agent->port()) +
                ":Token=" + kToken});
  scriptAgent({"client-bind:split"});  // a split enciphered answer too
  P2PServerInfo info;
  info.svrAddr = "127.0.0.1";
  info.svrPort = server->port();
  info.username = "admin";
  info.svrPassword = "admin";
  info.protoType = 2;
  startMs = fakeClock();
  link.reset(new CP2PLinkThroughTcpRelay(
      defaultPeer(), LinkNotify::fromMember<&Notices::onNotify>(&notices), info));
  drive(11000);
  ASSERT_EQ(1, notices.count);
  EXPECT_EQ(2, notices.lastState) << notices.last.error;
  ASSERT_EQ(1u, server->records().size());
  EXPECT_NE(std::string::npos, server->records()[0].text.find("/qmex/pid@dev1/tunnel-relay-tcp"));
  const auto binds = agent->records();
  ASSERT_EQ(1u, binds.size());
  EXPECT_EQ("client-bind", binds[0].word);  // "/qmex/tunnel-relay-tcp/cbind"
  EXPECT_EQ(kToken, binds[0].token);
}

// FNV-1a over a byte run.
uint64_t fnv(uint64_t hash, const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  return hash;
}

TEST_F(TcpRelayTest, BoundStreamCarriesTenMegabytesEachWay) {
  scriptServer({agentAnswer()});
  EchoDevice device(agent->port(), kToken);
  LinkPeerInfo peer = defaultPeer();
  makeLink(peer);
  drive(11000);
  ASSERT_EQ(1, notices.count);
  ASSERT_EQ(2, notices.lastState);
  const LinkThroughResult& result = notices.last;
  EXPECT_EQ(0, result.error);
  EXPECT_EQ(peer.deviceKey, result.deviceKey);
  EXPECT_TRUE(result.clientId.empty());
  EXPECT_TRUE(result.peerSVersion.empty());
  EXPECT_EQ(0, result.transType);
  EXPECT_EQ(0, result.connInfo.fd);
  EXPECT_STREQ("127.0.0.1", result.connInfo.remote.ip);
  EXPECT_EQ(agent->port(), result.connInfo.remote.port);
  EXPECT_STREQ("", result.connInfo.local.ip);
  ASSERT_TRUE(result.socket);
  const int fd = result.socket->getFd();
  ASSERT_GE(fd, 0);

  const size_t kTotal = 10 * 1024 * 1024;
  uint64_t sentHash = 14695981039346656037ull;
  uint64_t echoHash = 14695981039346656037ull;
  std::thread writer([&] {
    std::string chunk(65536, '\0');
    uint32_t seed = 12345;
    for (size_t sent = 0; sent < kTotal;) {
      for (char& b : chunk) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
      size_t n = std::min(chunk.size(), kTotal - sent);
      sentHash = fnv(sentHash, chunk.data(), n);
      for (size_t off = 0; off < n;) {
        ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          ::usleep(500);
          continue;
        }
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      sent += n;
    }
  });
  size_t received = 0;
  char buffer[65536];
  testsupport::ProgressWatch watch;  // a hang bound: no echo byte for that long
  while (received < kTotal && !watch.stalled(received)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::usleep(500);
      continue;
    }
    if (n <= 0) break;
    echoHash = fnv(echoHash, buffer, static_cast<size_t>(n));
    received += static_cast<size_t>(n);
  }
  writer.join();
  EXPECT_TRUE(device.bound());
  EXPECT_EQ(kTotal, received);
  EXPECT_EQ(kTotal, device.echoed());
  EXPECT_EQ(sentHash, echoHash);
}

}  // namespace
