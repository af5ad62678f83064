// The simulated UDP relay's pairing, on loopback with plain sockets and
// literal texts: two clients of one device start, and one of them sends its
// channel's first datagram before any device bound (its start is answered at
// once; the device's bind comes after the server forwarded the request). Each
// client must end up with a device of its own, never with the other client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "SimRelay.h"
#include "SimWire.h"
#include "UdpPeer.h"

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

class SimRelayPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(relay.start(sim::SimRelayConfig(), error)) << error;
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

  void bind(UdpPeer& device) {
    device.sendTo(std::string("ZUVUZ /relay/bind/") + kDevice + " HTTP/1.1\r\nCSeq: 1\r\n\r\n",
                  static_cast<uint16_t>(relay.agentPort()));
    std::string answer;
    uint16_t from = 0;
    ASSERT_TRUE(waitFor(device, answer, from));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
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

  sim::SimRelay relay;
  UdpPeer clientA, clientB, deviceX, deviceY;
};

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

}  // namespace
