// The simulated device's side of the relay-to-P2P switch, driven by hand:
// the test holds both channel ends (the "relay" and the P2P leg, PTCP over
// loopback) and writes every message as fixed bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Infra3/Time.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "LocalTcp.h"
#include "SimTunnelDevice.h"
#include "eventually.h"

namespace {

using namespace Vornex::Tou;
using testsupport::eventually;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Messages as the client writes them: 12-byte header, then the body.
const std::string kPause = bytes({0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const std::string kResumeSuccess = bytes({0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const std::string kToken = bytes({0xa1, 0xb2, 0xc3, 0xd4});
const std::string kResume = bytes({0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + kToken;
const std::string kPauseAck = bytes({0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + kToken;
const std::string kResumeAck = bytes({0x1a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + kToken;
const uint32_t kSession = 0x0a0b0c0d;

// The client's end of one UDP path: a PTCP channel connected to the device.
class PathEnd {
 public:
  PathEnd() : m_socket(new Vornex::DAZEzaruz::Socket(1)) {
    Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
    m_socket->bind(local);
    m_port = local.getPort();
  }
  ~PathEnd() {
    if (m_channel) {
      m_channel->stopRecvTimer();
      CP2pChannelMng::removeChannel(m_channel);
    }
  }
  int port() const { return m_port; }
  bool connect(int devicePort) {
    Vornex::DAZEzaruz::ConnInfo path{};
    path.fd = m_socket->getFd();
    strcpy(path.local.ip, "127.0.0.1");
    path.local.port = m_port;
    strcpy(path.remote.ip, "127.0.0.1");
    path.remote.port = devicePort;
    CP2pChannelMng::create(m_channel, 0, 0x40000, 0x40000, ChannelReadable(), &path, m_socket, "sim@device",
                           linkThroughP2P, 0, transTypePtcp, "sim", "", 0, true, 0);
    return m_channel && m_channel->connect() &&
           eventually([&] { return m_channel->getState() == ptcpChannelStateConnSuccess; });
  }
  bool send(const std::string& message) {
    Vornex::Memory::CPacket packet(message.size(), 0);
    memcpy(packet.getBuffer(), message.data(), message.size());
    return m_channel->send(packet) > 0;
  }
  // The next message within ms, or empty; the KeepAlive the device sends
  // every 5 s is skipped.
  std::string next(int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Vornex::Memory::CPacket packet;
    while (std::chrono::steady_clock::now() < end) {
      if (m_channel->recv(packet) > 0) {
        std::string out(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
        m_channel->popRecv();
        if (out.size() == 12 && (static_cast<uint8_t>(out[0]) & 0x0F) == 3) continue;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
  }

 private:
  SocketPtr m_socket;
  int m_port = 0;
  P2PChannelPtr m_channel;
};

// A TCP listener on 127.0.0.1 that the device connects its sessions to.
class Listener {
 public:
  Listener() { m_fd = tunnelbench::boundLoopbackTcp(m_port, 4); }
  ~Listener() {
    if (m_peer >= 0) ::close(m_peer);
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }
  bool accept() {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    m_peer = ::accept(m_fd, nullptr, nullptr);
    return m_peer >= 0;
  }
  void write(const std::string& data) { ASSERT_EQ(::send(m_peer, data.data(), data.size(), 0), (ssize_t)data.size()); }
  std::string read(size_t want) {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      pollfd p{m_peer, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      const ssize_t n = ::recv(m_peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int m_fd = -1;
  int m_peer = -1;
  uint16_t m_port = 0;
};

std::string syn(uint32_t session, uint16_t port) {
  return bytes({0x11, 0, 0, 8, int(session >> 24), int((session >> 16) & 255), int((session >> 8) & 255),
                int(session & 255), 0, 0, 0, 0, 0, 0, port >> 8, port & 255, 127, 0, 0, 1});
}

std::string dataMessage(uint32_t session, const std::string& payload) {
  return bytes({0x10, 0, int(payload.size() >> 8), int(payload.size() & 255), int(session >> 24),
                int((session >> 16) & 255), int((session >> 8) & 255), int(session & 255), 0, 0, 0, 0}) +
         payload;
}

class DeviceSwitchTest : public ::testing::Test {
 protected:
  void start(sim::SimSwitchConfig switching = {}, bool record = false) {
    sim::SimTunnelConfig config;
    config.record = record;
    config.peerPort = relay.port();
    switching.legPeerPort = leg.port();
    switching.token = kToken;
    config.switching = switching;
    std::string error;
    ASSERT_TRUE(device.bind(config, error)) << error;
    thread = std::thread([this] {
      device.run([this](const std::string& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line);
      });
    });
    ASSERT_TRUE(relay.connect(device.port()));
    ASSERT_TRUE(leg.connect(device.switcher().legPort()));
  }
  void TearDown() override {
    device.stop();
    if (thread.joinable()) thread.join();
  }
  bool said(const std::string& line) {
    return eventually([&] {
      std::lock_guard<std::mutex> guard(linesLock);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // A session to the listener, answered "CONN" on the relay.
  void openSession() {
    ASSERT_TRUE(relay.send(syn(kSession, tcp.port())));
    ASSERT_TRUE(tcp.accept());
    const std::string conn = relay.next();
    ASSERT_EQ(conn.size(), 16u);
    EXPECT_EQ(conn.substr(12), "CONN");
  }

  PathEnd relay;
  PathEnd leg;
  Listener tcp;
  sim::SimTunnelDevice device;
  std::thread thread;
  std::mutex linesLock;
  std::vector<std::string> lines;
};

TEST_F(DeviceSwitchTest, ResumeOnTheLegMovesTheSessionsThereAndSuccessDropsTheRelay) {
  start();
  openSession();
  ASSERT_TRUE(relay.send(dataMessage(kSession, "before")));
  EXPECT_EQ(tcp.read(6), "before");

  ASSERT_TRUE(relay.send(kPause));
  EXPECT_EQ(relay.next(), kPauseAck);
  // Paused: what the device's TCP side sends now waits.
  tcp.write("during");
  EXPECT_EQ(relay.next(300), "");
  EXPECT_EQ(leg.next(300), "");

  ASSERT_TRUE(leg.send(kResume));
  EXPECT_EQ(leg.next(), kResumeAck);
  EXPECT_EQ(leg.next(), dataMessage(kSession, "during"));
  ASSERT_TRUE(leg.send(kResumeSuccess));
  EXPECT_TRUE(said("dropped relay"));

  ASSERT_TRUE(leg.send(dataMessage(kSession, "after")));
  EXPECT_EQ(tcp.read(5), "after");
  tcp.write("back");
  EXPECT_EQ(leg.next(), dataMessage(kSession, "back"));
  EXPECT_EQ(relay.next(200), "");
}

TEST_F(DeviceSwitchTest, ResumeOnTheRelayStaysThereAndSuccessDropsTheLeg) {
  start();
  openSession();
  ASSERT_TRUE(relay.send(kPause));
  EXPECT_EQ(relay.next(), kPauseAck);
  tcp.write("held");
  ASSERT_TRUE(relay.send(kResume));
  EXPECT_EQ(relay.next(), kResumeAck);
  EXPECT_EQ(relay.next(), dataMessage(kSession, "held"));
  ASSERT_TRUE(relay.send(kResumeSuccess));
  EXPECT_TRUE(said("dropped p2p"));
  EXPECT_EQ(leg.next(200), "");
}

// An answer that comes due while the tunnel is paused waits for the
// Resume: after its PauseAck the device sends nothing on the relay, which
// the client reads no more and drops once the move is done. The device
// reads the Syn and the Pause in one pass (reading held meanwhile), so the
// Syn's answer, a DISC for an address off this host, is due just after the
// PauseAck went.
TEST_F(DeviceSwitchTest, AnAnswerDueWhilePausedGoesOnTheLegAfterTheResume) {
  start({}, true);
  device.command("pause-read 600000");
  ASSERT_TRUE(said("reading paused"));
  std::string elsewhere = syn(kSession, 80);
  elsewhere.replace(16, 4, bytes({10, 0, 0, 1}));
  ASSERT_TRUE(relay.send(elsewhere));
  ASSERT_TRUE(relay.send(kPause));
  testsupport::settle();  // both reach the device's channel before it reads again
  device.command("resume-read");
  auto isDisc = [](const std::string& m) { return m.size() == 16 && m.substr(12) == "DISC"; };
  std::string first = relay.next();
  // Read in two passes after all (a slow machine): answered before the Pause.
  const bool answeredBefore = isDisc(first);
  if (answeredBefore) first = relay.next();
  EXPECT_EQ(first, kPauseAck);
  EXPECT_EQ(relay.next(300), "") << "a message on the relay after the PauseAck";
  ASSERT_TRUE(leg.send(kResume));
  EXPECT_EQ(leg.next(), kResumeAck);
  if (!answeredBefore) EXPECT_TRUE(isDisc(leg.next())) << "the held answer did not follow the ResumeAck";
}

// Scripts: what the device leaves unanswered.
struct SilenceCase {
  const char* name;
  void (*script)(sim::SimSwitchConfig&);
  bool pauseAck;      // the Pause is acknowledged
  bool legAck;        // the leg's Resume is acknowledged
  bool relayAck;      // the relay's Resume (after the leg's) is acknowledged
  const char* line;   // what the device says about it
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class DeviceSwitchSilence : public DeviceSwitchTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(DeviceSwitchSilence, LeavesTheScriptedStepUnanswered) {
  sim::SimSwitchConfig config;
  GetParam().script(config);
  start(config);
  ASSERT_TRUE(relay.send(kPause));
  EXPECT_EQ(relay.next(GetParam().pauseAck ? 3000 : 500), GetParam().pauseAck ? kPauseAck : "");
  ASSERT_TRUE(leg.send(kResume));
  EXPECT_EQ(leg.next(GetParam().legAck ? 3000 : 500), GetParam().legAck ? kResumeAck : "");
  if (!GetParam().legAck) {
    ASSERT_TRUE(relay.send(kResume));
    EXPECT_EQ(relay.next(GetParam().relayAck ? 3000 : 500), GetParam().relayAck ? kResumeAck : "");
  }
  EXPECT_TRUE(said(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, DeviceSwitchSilence,
    ::testing::Values(
        SilenceCase{"AfterPause", [](sim::SimSwitchConfig& c) { c.silentAfterPause = true; }, false, true, true,
                    "pause (silent)"},
        SilenceCase{"AfterP2PResume", [](sim::SimSwitchConfig& c) { c.silentAfterP2PResume = true; }, true, false,
                    true, "resume p2p (silent)"},
        SilenceCase{"AfterRelayResume",
                    [](sim::SimSwitchConfig& c) {
                      c.silentAfterP2PResume = true;
                      c.silentAfterRelayResume = true;
                    },
                    true, false, false, "resume relay (silent)"},
        SilenceCase{"WrongToken", [](sim::SimSwitchConfig& c) { c.wrongToken = true; }, true, false, false,
                    "resume wrong token a1b2c3d4"}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceSwitchTest, AResumeBeforeAnyPauseIsNotAnswered) {
  start();
  ASSERT_TRUE(leg.send(kResume));
  EXPECT_EQ(leg.next(300), "");
  EXPECT_TRUE(said("resume out of turn on p2p"));
}

TEST_F(DeviceSwitchTest, AnswersOutOfTurnOnCommand) {
  start();
  device.command("pause-ack");
  EXPECT_EQ(relay.next(), kPauseAck);
  device.command("resume-ack-relay");
  EXPECT_EQ(relay.next(), kResumeAck);
  device.command("resume-ack-leg");
  EXPECT_EQ(leg.next(), kResumeAck);
}

TEST_F(DeviceSwitchTest, GoesQuietAfterTheGivenBytes) {
  sim::SimSwitchConfig config;
  config.quietAfterBytes = 32;  // the "CONN" and the PauseAck, then nothing at all
  start(config);
  openSession();
  ASSERT_TRUE(relay.send(kPause));
  EXPECT_EQ(relay.next(), kPauseAck);
  ASSERT_TRUE(relay.send(kResume));
  EXPECT_EQ(relay.next(500), "");
  tcp.write("never");
  EXPECT_EQ(relay.next(300), "");
  EXPECT_TRUE(said("quiet after 32 bytes"));
}

TEST_F(DeviceSwitchTest, FloodsRandomAndMutatedMessages) {
  start();
  device.command("flood 300 7");
  // The device's thread and the channel's resends set the pace: a gap in
  // the flood is not its end, only a standstill is.
  int got = 0;
  while (got < 300 && !relay.next(testsupport::kNoProgressMs).empty()) ++got;
  EXPECT_EQ(got, 300);  // one message per packet, however malformed
  EXPECT_TRUE(said("flooded 300"));
  EXPECT_EQ(relay.next(500), "") << "more messages than the flood sent";
}

}  // namespace
