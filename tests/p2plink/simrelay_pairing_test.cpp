// The simulated UDP relay, on loopback with plain sockets and literal texts.
// Pairing: each agent request gets an agent of its own, and the agent pairs
// the one client that started there with the device that binds there (the
// agent address the client's "relay-channel" named) or punches there. The
// clients play a NAT that maps each destination to a port of its own: each
// asks the relay from one port and starts at its agent from another, which
// nobody but the agent saw. Two clients of one device each end up with the
// device that came to their agent, never with the other client; a client that
// vanished keeps only its own agent; an agent no start came to, or whose start
// no device took within the client's relay window, closes, and so does a pair
// that carried nothing for its idle limit; the agents open at once are capped.
// Forwarding: the relay reads and sends in batches; every datagram of a pair
// still arrives as it was sent, whole and in order, both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "SimRelay.h"
#include "SimWire.h"
#include "UdpPeer.h"
#include "platform/datagram_batch.h"

using linktest::UdpPeer;

namespace {

constexpr char kDevice[] = "pid@dev1";
constexpr uint64_t kWindowMs = 10000;
constexpr uint64_t kIdleMs = 120000;

// A hang bound; the relay answers in milliseconds.
bool waitFor(UdpPeer& peer, std::string& text, uint16_t& from) {
  for (int i = 0; i < 2000; ++i) {
    if (peer.receive(text, from)) return true;
    ::usleep(5000);
  }
  return false;
}

std::string request(const std::string& url, int cseq, const std::string& body) {
  sim::WsseFields w;
  w.username = "admin";
  w.nonce = "bm9uY2U=";
  w.created = sim::isoUtc(static_cast<long long>(std::time(nullptr)));
  const std::string digest = sim::wsseDigest(*sim::dialectTexts(0), w, "admin");
  return "ZUVUZ " + url + " HTTP/1.1\r\nCSeq: " + std::to_string(cseq) +
         "\r\nX-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"" + digest + "\", Nonce=\"" + w.nonce +
         "\", Created=\"" + w.created + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string field(const std::string& text, const char* name) {
  std::string value;
  const size_t body = text.find("\r\n\r\n");
  sim::bodyField(body == std::string::npos ? text : text.substr(body), name, value);
  return value;
}

// The status of an answer, or "no answer".
std::string statusOf(UdpPeer& peer) {
  std::string answer;
  uint16_t from = 0;
  if (!waitFor(peer, answer, from)) return "no answer";
  return answer.substr(9, 3);
}

const std::string kDevBody = std::string("<body><Dev>") + kDevice + "</Dev></body>";

// A client behind a NAT that gives each destination a port of its own: the
// relay sees `asking`, its agent sees `starting`.
struct Client {
  UdpPeer asking, starting;
  uint16_t agent = 0;  // the agent the relay gave it
  std::string token;
};

// A relay on a clock of the test's, two clients and two devices.
struct RelayRoom {
  void open(int maxAgents = 256) {
    std::string error;
    sim::SimRelayConfig config;
    config.clockMs = [this] { return clockMs.load(); };
    config.maxAgents = maxAgents;
    ASSERT_EQ(kWindowMs, config.startWindowMs);
    ASSERT_EQ(kIdleMs, config.pairIdleMs);
    ASSERT_TRUE(relay.start(config, error)) << error;
  }

  // The relay's answer to the client's agent request: its status; the
  // agent's port and token when it is 200.
  std::string ask(Client& client, int cseq) {
    client.asking.sendTo(request("/relay/agent", cseq, kDevBody), static_cast<uint16_t>(relay.relayPort()));
    std::string answer;
    uint16_t from = 0;
    if (!waitFor(client.asking, answer, from)) return "no answer";
    const std::string agent = field(answer, "agentAddr");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0) == 0, agent.rfind("127.0.0.1:", 0) == 0) << answer;
    if (agent.rfind("127.0.0.1:", 0) == 0) {
      client.agent = static_cast<uint16_t>(std::atoi(agent.c_str() + 10));
      client.token = field(answer, "Token");
    }
    return answer.substr(9, 3);
  }

  // A start at `agent` with `token` from `from`: the answer's status.
  std::string startAt(UdpPeer& from, uint16_t agent, const std::string& token, int cseq) {
    from.sendTo(request("/relay/start/" + token, cseq, kDevBody), agent);
    return statusOf(from);
  }

  // The agent request, then the start at that agent from the other port;
  // both answered 200.
  void start(Client& client, int cseq) {
    ASSERT_EQ("200", ask(client, cseq));
    ASSERT_NE(0, client.agent);
    ASSERT_EQ("200", startAt(client.starting, client.agent, client.token, cseq + 1));
  }

  // A device's bind at an agent: the answer's status.
  std::string bindAt(UdpPeer& device, uint16_t agent, const std::string& dev = kDevice) {
    device.sendTo("ZUVUZ /relay/bind/" + dev + " HTTP/1.1\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", agent);
    return statusOf(device);
  }

  // What `from` sends to `agent` reaches one of `peers`: its port, or 0.
  static uint16_t reached(UdpPeer& from, uint16_t agent, const std::string& text,
                          std::initializer_list<UdpPeer*> peers) {
    from.sendTo(text, agent);
    for (UdpPeer* peer : peers) {
      std::string got;
      uint16_t sender = 0;
      for (int i = 0; i < 200 && !peer->receive(got, sender); ++i) ::usleep(5000);
      if (got == text) return peer->port();
    }
    return 0;
  }

  // The serving thread closes expired agents within a round; a hang bound.
  bool openAgentsBecome(int count) const {
    for (int i = 0; i < 2000 && relay.openAgents() != count; ++i) ::usleep(5000);
    return relay.openAgents() == count;
  }

  std::atomic<uint64_t> clockMs{1000};
  sim::SimRelay relay;
  Client clientA, clientB;
  UdpPeer deviceX, deviceY;
};

class SimRelayPairing : public ::testing::Test, public RelayRoom {
 protected:
  void SetUp() override { open(); }
};

// Two clients of one device start from ports the relay's server socket never
// saw. A sends its channel's first datagram before its device came (its
// start is answered at once; the device comes after the server forwarded
// the request); X binds at B's agent first, then Y punches at A's agent (the
// "p2p-channel" road). Before, the device named the client by the address
// the server saw, which was no start's, and every bind was refused.
TEST_F(SimRelayPairing, TwoClientsOfOneDeviceEachGetTheDeviceThatCameToTheirAgent) {
  start(clientA, 10);
  start(clientB, 20);
  ASSERT_NE(clientA.agent, clientB.agent) << "one agent for two clients";
  clientA.starting.sendTo("A's first channel datagram", clientA.agent);
  ASSERT_EQ("200", bindAt(deviceX, clientB.agent));
  std::string got;
  uint16_t from = 0;
  ::usleep(50000);
  EXPECT_FALSE(clientB.starting.receive(got, from)) << "the other client got: " << got;

  EXPECT_EQ(clientA.starting.port(), reached(deviceY, clientA.agent, "Y's punch", {&clientA.starting, &clientB.starting}));
  EXPECT_EQ(deviceY.port(), reached(clientA.starting, clientA.agent, "from A", {&deviceY, &deviceX}));
  EXPECT_EQ(deviceX.port(), reached(clientB.starting, clientB.agent, "from B", {&deviceX, &deviceY}));
  EXPECT_EQ(clientB.starting.port(), reached(deviceX, clientB.agent, "from X", {&clientB.starting, &clientA.starting}));
}

// Client A started and vanished before its device bound; B is the client the
// device answers, at B's agent. Before the agents, a bind took the oldest
// start of its device (A's), and B, like every later client, reached nobody.
TEST_F(SimRelayPairing, AClientThatVanishedWhileLinkingKeepsOnlyItsOwnAgent) {
  start(clientA, 10);
  start(clientB, 20);
  ASSERT_EQ("200", bindAt(deviceX, clientB.agent));
  EXPECT_EQ(deviceX.port(), reached(clientB.starting, clientB.agent, "from B", {&deviceX}));
  EXPECT_EQ(0, reached(clientA.starting, clientA.agent, "from A", {&deviceX})) << "the vanished client got the device";
  EXPECT_EQ("404", bindAt(deviceY, clientB.agent)) << "a second device took a paired agent";
}

// An agent serves the one client that started there first.
TEST_F(SimRelayPairing, AnAgentTakesNoStartOfAnotherSenderOrWithAnotherToken) {
  start(clientA, 10);
  ASSERT_EQ("200", ask(clientB, 20));
  EXPECT_EQ("403", startAt(clientB.starting, clientA.agent, clientA.token, 30)) << "A's token from B";
  EXPECT_EQ("403", startAt(clientB.starting, clientA.agent, clientB.token, 31)) << "B's token at A's agent";
  EXPECT_EQ("200", startAt(clientA.starting, clientA.agent, clientA.token, 11)) << "A's resent start";
  ASSERT_EQ("200", bindAt(deviceX, clientA.agent));
  EXPECT_EQ(deviceX.port(), reached(clientA.starting, clientA.agent, "from A", {&deviceX}));
  EXPECT_EQ(0, reached(clientB.starting, clientA.agent, "from B", {&deviceX}));
}

// Each row: what happens before the bind, and what the bind meets.
struct BindCase {
  const char* what;
  bool startA;       // A starts at its agent
  uint64_t laterMs;  // the clock moves on this much before the bind
  const char* dev;   // the key the bind names
  const char* met;   // the bind's status, or "closed": the agent closed
};

TEST_F(SimRelayPairing, ABindNeedsAStartOfItsDeviceAtTheAgentWithinTheClientsWindow) {
  const BindCase rows[] = {
      {"A never started", false, 0, kDevice, "404"},
      {"A's start is still in its window", true, kWindowMs, kDevice, "200"},
      {"the bind names another device", true, 0, "pid@dev2", "404"},
      {"A's start waited past its window", true, kWindowMs + 1, kDevice, "closed"},
      {"no start came within the window", false, kWindowMs + 1, kDevice, "closed"},
  };
  for (const BindCase& row : rows) {
    SCOPED_TRACE(row.what);
    RelayRoom room;
    room.open();
    if (row.startA) {
      room.start(room.clientA, 10);
    } else {
      ASSERT_EQ("200", room.ask(room.clientA, 10));
    }
    room.clockMs += row.laterMs;
    if (std::string(row.met) == "closed") {
      EXPECT_TRUE(room.openAgentsBecome(0)) << room.relay.openAgents() << " agents still open";
      EXPECT_EQ(0, reached(room.clientA.starting, room.clientA.agent, "from A", {&room.deviceX}));
      continue;
    }
    EXPECT_EQ(row.met, room.bindAt(room.deviceX, room.clientA.agent, row.dev));
    const uint16_t got = reached(room.clientA.starting, room.clientA.agent, "from A", {&room.deviceX});
    if (std::string(row.met) == "200")
      EXPECT_EQ(room.deviceX.port(), got);
    else
      EXPECT_EQ(0, got) << "a refused bind still paired";
  }
}

// A pair lives while it carries; one that carried nothing for its idle
// limit closes.
TEST_F(SimRelayPairing, APairThatCarriesNothingForItsIdleLimitCloses) {
  start(clientA, 10);
  ASSERT_EQ("200", bindAt(deviceX, clientA.agent));
  clockMs += kIdleMs;
  ASSERT_EQ(deviceX.port(), reached(clientA.starting, clientA.agent, "from A", {&deviceX}));
  clockMs += kIdleMs;
  ::usleep(200000);  // several serving rounds
  EXPECT_EQ(1, relay.openAgents()) << "a pair that carried within its limit closed";
  clockMs += 1;
  EXPECT_TRUE(openAgentsBecome(0));
}

// A flood of agent requests opens no more agents than the cap; a resend gets
// the agent its first sending got; agents that expired make room again.
TEST(SimRelayAgents, AgentRequestsBeyondTheCapAreRefusedUntilAgentsClose) {
  RelayRoom room;
  room.open(2);
  Client more[3];
  ASSERT_EQ("200", room.ask(room.clientA, 10));
  const uint16_t first = room.clientA.agent;
  ASSERT_EQ("200", room.ask(room.clientA, 10));
  EXPECT_EQ(first, room.clientA.agent) << "a resent agent request got another agent";
  ASSERT_EQ("200", room.ask(room.clientB, 20));
  for (Client& c : more) EXPECT_EQ("503", room.ask(c, 30));
  EXPECT_EQ(2, room.relay.openAgents());
  room.clockMs += kWindowMs + 1;
  ASSERT_TRUE(room.openAgentsBecome(0));
  EXPECT_EQ("200", room.ask(more[0], 40));
}

// A resent agent request (same sender, same CSeq) gets the agent its first
// sending got within the client's relay window of that sending; after it,
// the same sender and CSeq is a new client on that port, and gets an agent
// of its own while the old pair carries on. Before, the match had no time
// bound: a new client that reused the CSeq got the old client's paired agent.
TEST(SimRelayAgents, AResentAgentRequestGetsItsFirstAgentOnlyWithinTheClientsWindow) {
  const struct {
    const char* what;
    uint64_t laterMs;
    bool sameAgent;
  } rows[] = {
      {"resent at once", 0, true},
      {"resent as the window ends", kWindowMs, true},
      {"the same CSeq after the window", kWindowMs + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RelayRoom room;
    room.open();
    room.start(room.clientA, 10);
    ASSERT_EQ("200", room.bindAt(room.deviceX, room.clientA.agent));
    const uint16_t firstAgent = room.clientA.agent;
    const std::string firstToken = room.clientA.token;
    room.clockMs += row.laterMs;
    ASSERT_EQ("200", room.ask(room.clientA, 10));
    EXPECT_EQ(row.sameAgent, room.clientA.agent == firstAgent) << "agent " << room.clientA.agent;
    EXPECT_EQ(row.sameAgent, room.clientA.token == firstToken);
    EXPECT_EQ(room.deviceX.port(), RelayRoom::reached(room.clientA.starting, firstAgent, "from A", {&room.deviceX}))
        << "the old pair no longer carries";
  }
}

// Datagrams of many sizes, each telling its place: runs of equal ones (a
// sender's segmented send, which the relay may read as one coalesced run), a
// run ended by a shorter one, single ones, a 1-byte one.
std::vector<std::string> numberedDatagrams(char side, const std::vector<std::pair<int, size_t>>& runs) {
  std::vector<std::string> all;
  for (const auto& run : runs)
    for (int i = 0; i < run.first; ++i) {
      std::string d(run.second, static_cast<char>('a' + all.size() % 26));
      const std::string mark = side + std::to_string(all.size());
      d.replace(0, std::min(d.size(), mark.size()), mark.substr(0, d.size()));
      all.push_back(d);
    }
  return all;
}

// Sends them in one batch (segmented where the system offers it) to port.
void sendBatch(const linktest::UdpPeer& from, const std::vector<std::string>& datagrams, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  vxplat::DatagramBatch batch;
  for (const std::string& d : datagrams) {
    vxplat::WSABUF piece{static_cast<unsigned long>(d.size()), const_cast<char*>(d.data())};
    batch.add(&piece, 1, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ASSERT_EQ(static_cast<int>(datagrams.size()), batch.flush(from.fd()));
}

// What `to` receives until `count` datagrams came or none came for 10 s.
std::vector<std::string> receiveAll(linktest::UdpPeer& to, size_t count) {
  std::vector<std::string> got;
  std::string text;
  uint16_t from = 0;
  for (int idle = 0; got.size() < count && idle < 2000;) {
    if (to.receive(text, from)) {
      got.push_back(text);
      idle = 0;
    } else {
      ::usleep(5000);
      ++idle;
    }
  }
  return got;
}

// With the system's datagram offload and without it (the plain batched calls).
class SimRelayForward : public SimRelayPairing, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    allowedBefore = vxplat::udpOffloadAllowed();
    vxplat::setUdpOffloadAllowed(GetParam());
    SimRelayPairing::SetUp();
    int room = 1 << 20;
    for (linktest::UdpPeer* peer : {&clientA.starting, &deviceX})
      ::setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  void TearDown() override { vxplat::setUdpOffloadAllowed(allowedBefore); }
  bool allowedBefore = true;
};

TEST_P(SimRelayForward, EveryDatagramOfAPairArrivesWholeAndInOrderBothWays) {
  start(clientA, 10);
  ASSERT_EQ("200", bindAt(deviceX, clientA.agent));
  const std::vector<std::string> up =
      numberedDatagrams('u', {{40, 1200}, {1, 700}, {7, 1400}, {1, 1}, {3, 1200}, {1, 1201}, {20, 512}});
  const std::vector<std::string> down = numberedDatagrams('d', {{1, 9}, {60, 1300}, {2, 64}, {30, 1472}});
  const uint64_t forwardedBefore = relay.forwardedBytes();
  const uint64_t coalescedBefore = vxplat::udpOffloadFigures().coalescedReads;

  sendBatch(clientA.starting, up, clientA.agent);
  const std::vector<std::string> atDevice = receiveAll(deviceX, up.size());
  sendBatch(deviceX, down, clientA.agent);
  const std::vector<std::string> atClient = receiveAll(clientA.starting, down.size());

  ASSERT_EQ(up.size(), atDevice.size());
  for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(up[i], atDevice[i]) << "datagram " << i << " towards the device";
  ASSERT_EQ(down.size(), atClient.size());
  for (size_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], atClient[i]) << "datagram " << i << " towards the client";
  uint64_t bytes = 0;
  for (const auto* list : {&up, &down})
    for (const std::string& d : *list) bytes += d.size();
  EXPECT_EQ(bytes, relay.forwardedBytes() - forwardedBefore);
  if (GetParam() && vxplat::udpSegmentationOffered())
    EXPECT_LT(coalescedBefore, vxplat::udpOffloadFigures().coalescedReads)
        << "no coalesced run was read, so cutting runs back into datagrams went untested";
}

INSTANTIATE_TEST_SUITE_P(Offload, SimRelayForward, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "with_offload" : "plain_batches";
                         });

}  // namespace
