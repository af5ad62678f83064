// The simulated server between a client and a registered device, on
// loopback with plain sockets and literal texts: registration, forwarding of
// "p2p-channel" with the client's observed address, and the device's answer
// back with the client's CSeq and the device's observed address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "SimServer.h"
#include "SimWire.h"
#include "UdpPeer.h"

using linktest::UdpPeer;

namespace {

bool waitFor(UdpPeer& peer, std::string& text, uint16_t& from) {
  for (int i = 0; i < 400; ++i) {
    if (peer.receive(text, from)) return true;
    ::usleep(5000);
  }
  return false;
}

std::string field(const std::string& text, const char* name) {
  std::string value;
  size_t body = text.find("\r\n\r\n");
  sim::bodyField(body == std::string::npos ? text : text.substr(body), name, value);
  return value;
}

std::string wsseHeader(const std::string& password) {
  sim::WsseFields w;
  w.username = "admin";
  w.nonce = "bm9uY2U=";
  w.created = sim::isoUtc(static_cast<long long>(std::time(nullptr)));
  const std::string digest = sim::wsseDigest(*sim::dialectTexts(0), w, password);
  return "X-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"" + digest + "\", Nonce=\"" +
         w.nonce + "\", Created=\"" + w.created + "\"\r\n";
}

std::string channelRequest(int cseq, const std::string& device, const std::string& password,
                           const std::string& word = "p2p-channel") {
  const std::string body = "<body><Nonce>1</Nonce><PubAddr>1.2.3.4:5</PubAddr></body>";
  return "RUREDE /device/" + device + "/" + word + " HTTP/1.1\r\nCSeq: " + std::to_string(cseq) +
         "\r\n" + wsseHeader(password) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class SimForward : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sim::SimConfig config;
    config.tcpAgent = "127.0.0.1:6100";
    ASSERT_TRUE(server.start(config, error)) << error;
    std::string text;
    uint16_t from = 0;
    device.sendTo("ZUVUZ /setup/device/pid@dev1 HTTP/1.1\r\nCSeq: 1\r\n\r\n", server.port());
    ASSERT_TRUE(waitFor(device, text, from));
    ASSERT_EQ(text.rfind("HTTP/1.1 200 OK\r\nCSeq: 1\r\n", 0), 0u) << text;
    EXPECT_EQ(server.deviceAddress("pid@dev1"), "127.0.0.1:" + std::to_string(device.port()));
  }
  sim::SimServer server;
  UdpPeer device, client, stranger;
};

TEST_F(SimForward, RequestGoesToTheDeviceAndTheAnswerBack) {
  client.sendTo(channelRequest(4711, "pid@dev1", "admin"), server.port());
  std::string forwarded;
  uint16_t from = 0;
  ASSERT_TRUE(waitFor(device, forwarded, from));
  EXPECT_EQ(from, server.port());
  sim::SimMessage request;
  ASSERT_TRUE(sim::parseRequest(forwarded, request)) << forwarded;
  EXPECT_EQ(request.url, "/device/pid@dev1/p2p-channel");
  ASSERT_NE(request.header("CSeq"), nullptr);
  const std::string deviceCseq = *request.header("CSeq");
  EXPECT_NE(deviceCseq, "4711");
  EXPECT_EQ(field(forwarded, "ClientIP"), "127.0.0.1");
  EXPECT_EQ(field(forwarded, "ClientPort"), std::to_string(client.port()));
  EXPECT_EQ(field(forwarded, "Nonce"), "1");

  // An answer with that CSeq from anybody but the device goes nowhere.
  const std::string body = "<body><Identify>1 2 3 4 5 6 7 8</Identify><PubAddr>9.9.9.9:9</PubAddr></body>";
  const std::string answer = "HTTP/1.1 200 OK\r\nCSeq: " + deviceCseq + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  stranger.sendTo(answer, server.port());
  device.sendTo(answer, server.port());
  std::string back;
  ASSERT_TRUE(waitFor(client, back, from));
  EXPECT_EQ(back.rfind("HTTP/1.1 200 OK\r\nCSeq: 4711\r\n", 0), 0u) << back;
  EXPECT_EQ(field(back, "Identify"), "1 2 3 4 5 6 7 8");
  EXPECT_EQ(field(back, "PubAddr"), "127.0.0.1:" + std::to_string(device.port()));
  ::usleep(50000);
  EXPECT_FALSE(client.receive(back, from)) << "a second answer: " << back;
}

TEST_F(SimForward, UnknownDeviceOrWrongLoginIsAnsweredByTheServer) {
  const struct {
    const char* device;
    const char* password;
    const char* status;
  } cases[] = {{"pid@other", "admin", "HTTP/1.1 404 "}, {"pid@dev1", "wrong", "HTTP/1.1 401 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    client.sendTo(channelRequest(9, c.device, c.password), server.port());
    std::string back;
    uint16_t from = 0;
    ASSERT_TRUE(waitFor(client, back, from));
    EXPECT_EQ(back.rfind(c.status, 0), 0u) << back;
    EXPECT_FALSE(device.receive(back, from)) << "forwarded: " << back;
  }
}

// The server answers a TCP relay request itself, with a token of its own.
// A resend of that request (an answer lost or late) must get the same
// token, and the device must bind only that one: a token for each resend
// made the device bind tokens the client never took.
TEST_F(SimForward, ResentTcpRelayRequestGetsTheSameTokenAndReachesTheDeviceOnce) {
  std::string tokens[2];
  for (std::string& token : tokens) {
    client.sendTo(channelRequest(77, "pid@dev1", "admin", "tcprelay-channel"), server.port());
    std::string back;
    uint16_t from = 0;
    ASSERT_TRUE(waitFor(client, back, from));
    ASSERT_EQ(back.rfind("HTTP/1.1 200 OK\r\nCSeq: 77\r\n", 0), 0u) << back;
    token = field(back, "Token");
  }
  EXPECT_FALSE(tokens[0].empty());
  EXPECT_EQ(tokens[0], tokens[1]);

  std::string forwarded;
  uint16_t from = 0;
  ASSERT_TRUE(waitFor(device, forwarded, from));
  EXPECT_EQ(field(forwarded, "Token"), tokens[0]);
  ::usleep(50000);
  EXPECT_FALSE(device.receive(forwarded, from)) << "forwarded again: " << forwarded;

  // Another request of the same client (its next CSeq) is a new one.
  client.sendTo(channelRequest(78, "pid@dev1", "admin", "tcprelay-channel"), server.port());
  ASSERT_TRUE(waitFor(device, forwarded, from));
  EXPECT_NE(field(forwarded, "Token"), tokens[0]);
}

}  // namespace
