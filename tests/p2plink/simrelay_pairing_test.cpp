// The simulated UDP relay, on loopback with plain sockets and literal texts.
// Pairing: two clients of one device start, and one of them sends its
// channel's first datagram before any device bound (its start is answered at
// once; the device's bind comes after the server forwarded the request). Each
// client must end up with a device of its own, never with the other client.
// A device names the client it answers (the address its request came from):
// its bind pairs with that client's start however many starts of other
// clients wait, a bind naming no waiting start is refused, and a start that
// no bind took within the client's relay window is dropped.
// Forwarding: the relay reads and sends in batches; every datagram of a pair
// still arrives as it was sent, whole and in order, both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "SimRelay.h"
#include "SimWire.h"
#include "UdpPeer.h"
#include "platform/datagram_batch.h"

using linktest::UdpPeer;

namespace {

constexpr char kDevice[] = "pid@dev1";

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

// A relay on a clock of the test's, two clients and two devices.
struct RelayRoom {
  void open() {
    std::string error;
    sim::SimRelayConfig config;
    config.clockMs = [this] { return clockMs.load(); };
    ASSERT_TRUE(relay.start(config, error)) << error;
  }

  // The relay's token for the device, then the start at the agent; both answered 200.
  void start(UdpPeer& client, int cseq) {
    const std::string dev = std::string("<body><Dev>") + kDevice + "</Dev></body>";
    client.sendTo(request("/relay/agent", cseq, dev), static_cast<uint16_t>(relay.relayPort()));
    std::string answer;
    uint16_t from = 0;
    ASSERT_TRUE(waitFor(client, answer, from));
    const std::string token = field(answer, "Token");
    ASSERT_FALSE(token.empty()) << answer;
    client.sendTo(request("/relay/start/" + token, cseq + 1, dev), static_cast<uint16_t>(relay.agentPort()));
    ASSERT_TRUE(waitFor(client, answer, from));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  }

  void bind(UdpPeer& device) { ASSERT_EQ("200", bindFor(device, nullptr)); }

  // A bind naming `client` (none: an older device's bind); the answer's status.
  std::string bindFor(UdpPeer& device, UdpPeer* client) {
    const std::string body =
        client ? "<body><Client>127.0.0.1:" + std::to_string(client->port()) + "</Client></body>" : "";
    device.sendTo(std::string("ZUVUZ /relay/bind/") + kDevice + " HTTP/1.1\r\nCSeq: 1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  static_cast<uint16_t>(relay.agentPort()));
    std::string answer;
    uint16_t from = 0;
    if (!waitFor(device, answer, from)) return "no answer";
    return answer.substr(9, 3);
  }

  // What `from` sends reaches one of the devices; its port, or 0.
  uint16_t deviceReached(UdpPeer& from, const std::string& text) {
    from.sendTo(text, static_cast<uint16_t>(relay.agentPort()));
    for (UdpPeer* device : {&deviceX, &deviceY}) {
      std::string got;
      uint16_t sender = 0;
      for (int i = 0; i < 200 && !device->receive(got, sender); ++i) ::usleep(5000);
      if (got == text) return device->port();
    }
    return 0;
  }

  std::atomic<uint64_t> clockMs{1000};
  sim::SimRelay relay;
  UdpPeer clientA, clientB, deviceX, deviceY;
};

class SimRelayPairing : public ::testing::Test, public RelayRoom {
 protected:
  void SetUp() override { open(); }
};

// Client A started and vanished before its device bound; B is the client the
// device answers. Before, the bind took the oldest start (A's), and B, like
// every later client of the device, reached nobody.
TEST_F(SimRelayPairing, ABindPairsWithTheClientItNamesNotTheOlderStart) {
  start(clientA, 10);
  start(clientB, 20);
  ASSERT_EQ("200", bindFor(deviceX, &clientB));
  EXPECT_EQ(deviceX.port(), deviceReached(clientB, "from B"));
  EXPECT_EQ(0, deviceReached(clientA, "from A")) << "the vanished client got the device";
}

// Each row: what happens before the bind, and the status the bind gets.
struct UnmatchedBind {
  const char* what;
  bool startA;        // A starts
  uint64_t laterMs;   // the clock moves on this much before the bind
  const char* status;  // of a bind naming A
};

TEST_F(SimRelayPairing, ABindNamingNoWaitingStartIsRefusedAndALateStartIsDropped) {
  const UnmatchedBind rows[] = {
      {"A never started", false, 0, "404"},
      {"A's start is still in its window", true, 10000, "200"},
      {"A's start waited past its window", true, 10001, "404"},
  };
  for (const UnmatchedBind& row : rows) {
    SCOPED_TRACE(row.what);
    RelayRoom room;
    room.open();
    if (row.startA) room.start(room.clientA, 10);
    room.clockMs += row.laterMs;
    EXPECT_EQ(row.status, room.bindFor(room.deviceX, &room.clientA));
    const uint16_t reached = room.deviceReached(room.clientA, "from A");
    if (std::string(row.status) == "200")
      EXPECT_EQ(room.deviceX.port(), reached);
    else
      EXPECT_EQ(0, reached) << "a refused bind still paired";
  }
}

TEST_F(SimRelayPairing, AClientsEarlyDatagramWaitsForItsDeviceInsteadOfPairingWithTheOtherClient) {
  start(clientA, 10);
  start(clientB, 20);
  clientA.sendTo("A's first channel datagram", static_cast<uint16_t>(relay.agentPort()));
  bind(deviceX);
  bind(deviceY);

  std::string got;
  uint16_t from = 0;
  ::usleep(50000);
  EXPECT_FALSE(clientB.receive(got, from)) << "the other client got: " << got;
  const uint16_t ofA = deviceReached(clientA, "from A");
  const uint16_t ofB = deviceReached(clientB, "from B");
  EXPECT_NE(0, ofA) << "A reaches no device";
  EXPECT_NE(0, ofB) << "B reaches no device";
  EXPECT_NE(ofA, ofB);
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
    for (linktest::UdpPeer* peer : {&clientA, &deviceX})
      ::setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  void TearDown() override { vxplat::setUdpOffloadAllowed(allowedBefore); }
  bool allowedBefore = true;
};

TEST_P(SimRelayForward, EveryDatagramOfAPairArrivesWholeAndInOrderBothWays) {
  start(clientA, 10);
  bind(deviceX);
  const std::vector<std::string> up =
      numberedDatagrams('u', {{40, 1200}, {1, 700}, {7, 1400}, {1, 1}, {3, 1200}, {1, 1201}, {20, 512}});
  const std::vector<std::string> down = numberedDatagrams('d', {{1, 9}, {60, 1300}, {2, 64}, {30, 1472}});
  const uint64_t forwardedBefore = relay.forwardedBytes();
  const uint64_t coalescedBefore = vxplat::udpOffloadFigures().coalescedReads;

  sendBatch(clientA, up, static_cast<uint16_t>(relay.agentPort()));
  const std::vector<std::string> atDevice = receiveAll(deviceX, up.size());
  sendBatch(deviceX, down, static_cast<uint16_t>(relay.agentPort()));
  const std::vector<std::string> atClient = receiveAll(clientA, down.size());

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
