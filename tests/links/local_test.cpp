// The local link in network namespaces (it broadcasts): the client in one
// namespace, each device a UDP responder on 28591 in its own namespace on
// the same bridge, answering the broadcast with the protocol's literal texts.
// The link runs on a test clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../p2pclient/LanLab.h"
#include "LogCapture.h"
#include "Client/P2PLinkThroughLocal.h"
#include "LinkHarness.h"
#include "SimWire.h"
#include "TcpRelayHarness.h"

using namespace linklab;
using clienttest::LanLab;

namespace {

// How a device answers a broadcast.
struct Behaviour {
  int status = 200;
  long long cseqShift = 0;  // non-zero: the answer carries another CSeq
  int delayMs = 0;
  const char* extra = "<sVersion>1.1.0</sVersion><TransType>1</TransType>";
};

// One device: a UDP socket on 0.0.0.0:28591 made inside its namespace, served
// by a thread: requests are answered per the behaviour, other datagrams
// echoed to their sender.
class LanDevice {
 public:
  LanDevice(nettest::Netns& ns, const Behaviour& behaviour) : behaviour_(behaviour) {
    ns.runInside([this] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at = {};
      at.sin_family = AF_INET;
      at.sin_port = htons(28591);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~LanDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  int echoed() const { return echoed_.load(); }

 private:
  void serve() {
    char buffer[8192];
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from = {};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const std::string text(buffer, static_cast<size_t>(n));
      sim::SimMessage request;
      long long cseq = 0;
      if (!sim::parseRequest(text, request) || !sim::readCseq(request.header("CSeq"), cseq)) {
        ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        ++echoed_;
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(text);
      }
      if (behaviour_.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(behaviour_.delayMs));
      const std::string body =
          behaviour_.status == 200 ? std::string("<body>") + behaviour_.extra + "</body>" : "";
      const std::string answer =
          sim::answerText(behaviour_.status, cseq + behaviour_.cseqShift, body, std::string());
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Behaviour behaviour_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LanLab::available()) GTEST_SKIP() << "needs root and ip netns";
    setLinkClock(&fakeClock);
  }
  void TearDown() override { setLinkClock(nullptr); }

  // Runs fn in the client namespace of a LAN with the given devices.
  void withLan(const std::vector<Behaviour>& behaviours, const std::function<void(LanLab&,
               std::vector<std::unique_ptr<LanDevice>>&)>& fn) {
    LanLab lab(static_cast<int>(behaviours.size()));
    ASSERT_TRUE(lab.ok());
    std::vector<std::unique_ptr<LanDevice>> devices;
    for (size_t i = 0; i < behaviours.size(); ++i) {
      devices.emplace_back(new LanDevice(lab.device(i), behaviours[i]));
      ASSERT_TRUE(devices.back()->ok());
    }
    ASSERT_TRUE(lab.client().runInside([&] { fn(lab, devices); }));
  }

  void makeLink(LinkPeerInfo peer = defaultPeer()) {
    peer.option25 = true;
    peer.devSVersion = "1.1.0";
    notices = Notices();
    startMs = fakeClock();
    link.reset(new CP2PLinkThroughLocal(peer, LinkNotify::fromMember<&Notices::onNotify>(&notices), 0));
  }
  void drive(uint64_t limitMs, int realSleepUs = 1000) {
    while (notices.count == 0 && fakeClock() - startMs <= limitMs) {
      link->heartbeat(fakeClock());
      fakeNow() += 20;
      ::usleep(realSleepUs);
    }
  }

  Notices notices;
  std::unique_ptr<CP2PLinkThroughLocal> link;
  uint64_t startMs = 0;
};

TEST_F(LocalTest, FirstOkToOurBroadcastWinsAndForeignCSeqIsIgnored) {
  Behaviour first;                       // 10.77.0.2: answers 100 ms later
  first.delayMs = 100;
  Behaviour late;                        // 10.77.0.3: answers 500 ms later
  late.delayMs = 500;
  Behaviour foreign;                     // 10.77.0.4: at once, a CSeq we never sent
  foreign.cseqShift = 1000;
  withLan({first, late, foreign}, [&](LanLab&, std::vector<std::unique_ptr<LanDevice>>& devices) {
    makeLink();
    drive(11000, 5000);
    ASSERT_EQ(1, notices.count);
    ASSERT_EQ(2, notices.lastState);
    EXPECT_EQ(linkThroughLocal, notices.lastType);
    const LinkThroughResult& result = notices.last;
    EXPECT_STREQ("10.77.0.2", result.connInfo.remote.ip);
    EXPECT_EQ(28591, result.connInfo.remote.port);
    EXPECT_STREQ("0.0.0.0", result.connInfo.local.ip);
    EXPECT_EQ(0, result.connInfo.fd);
    EXPECT_EQ(1, result.transType);  // both options on and the answer names it
    // The broadcast as sent: fixed login, the device proof in the clear.
    const std::string request = devices[0]->requests().at(0);
    EXPECT_NE(std::string::npos, request.find(" /device/pid@dev1/local-channel HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, request.find("Username=\"P2PClient\""));
    EXPECT_EQ("admin", requestField(request, "UserName"));
    EXPECT_EQ("salt", requestField(request, "RandSalt"));
    EXPECT_FALSE(requestField(request, "DevAuth").empty());
    EXPECT_EQ("1", requestField(request, "TransType"));

    // Data over the resulting path: the link's socket to the device's port.
    const int fd = result.socket->getFd();
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(28591);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    const char kPayload[] = "\x01payload over the LAN path";
    ASSERT_GT(::sendto(fd, kPayload, sizeof kPayload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char back[64] = {0};
    pollfd p = {fd, POLLIN, 0};
    ssize_t n = -1;
    for (int i = 0; i < 50 && n <= 0; ++i) {
      if (::poll(&p, 1, 100) > 0) n = ::recv(fd, back, sizeof back, 0);
      if (n > 0 && std::string(back, static_cast<size_t>(n)).find("HTTP/1.1") == 0) n = -1;  // a late answer
    }
    ASSERT_EQ(static_cast<ssize_t>(sizeof kPayload), n);
    EXPECT_EQ(0, std::memcmp(kPayload, back, sizeof kPayload));
  });
}

// Beside the P2P kind an answer counts only from one of the device's LAN
// addresses (the server's answer to the P2P kind); a LAN host that answers
// the broadcast at once, before the device, is dropped, whether the list
// comes before or after the answers; without a matching list the link ends
// with 30 at its budget.
TEST_F(LocalTest, BesideTheP2PKindOnlyTheDeviceAddressesAnswer) {
  Behaviour attacker;  // 10.77.0.2: at once
  Behaviour device;    // 10.77.0.3: 100 ms later
  device.delayMs = 100;
  const struct {
    const char* what;
    int listAfterMs;  // link time at which the list is handed over; -1 never
    std::set<std::string> list;
    const char* peer;  // null: no answer counts
  } cases[] = {
      {"list after both answers", 1000, {"10.77.0.3", "192.168.9.9"}, "10.77.0.3"},
      {"list before any answer", 0, {"10.77.0.3"}, "10.77.0.3"},
      {"list without the sender", 1000, {"10.77.0.9"}, nullptr},
      {"empty list", 0, {}, nullptr},
      {"no list", -1, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    withLan({attacker, device}, [&](LanLab&, std::vector<std::unique_ptr<LanDevice>>& devices) {
      LogCapture log;
      makeLink();
      link->requireDeviceLanIps();
      bool handed = false;
      while (notices.count == 0 && fakeClock() - startMs <= 11000) {
        if (!handed && c.listAfterMs >= 0 && fakeClock() - startMs >= static_cast<uint64_t>(c.listAfterMs)) {
          link->setDeviceLanIps(c.list);
          handed = true;
        }
        link->heartbeat(fakeClock());
        fakeNow() += 20;
        ::usleep(5000);  // the answers arrive while the link holds them
      }
      ASSERT_EQ(1, notices.count);
      EXPECT_FALSE(devices[0]->requests().empty());
      if (c.peer) {
        EXPECT_EQ(2, notices.lastState);
        EXPECT_STREQ(c.peer, notices.last.connInfo.remote.ip);
        EXPECT_EQ(28591, notices.last.connInfo.remote.port);
      } else {
        EXPECT_EQ(3, notices.lastState);
        EXPECT_EQ(30, notices.last.error);
        EXPECT_GE(notices.atMs - startMs, 10000u);
      }
      if (c.listAfterMs >= 0) {
        EXPECT_TRUE(log.mentions("drop local answer from 10.77.0.2:28591, not an address of the device"));
      }
      for (const std::string& line : log.taken()) {
        if (line.find("drop local answer from 10.77.0.2") != std::string::npos) {
          EXPECT_EQ(0u, line.find("2|")) << line;
        }
      }
    });
  }
}

TEST_F(LocalTest, UnauthorizedOrNotFoundAnswersEndInNoAnswerAtTheBudget) {
  for (int status : {401, 404}) {
    SCOPED_TRACE(status);
    Behaviour refusing;
    refusing.status = status;
    withLan({refusing}, [&](LanLab&, std::vector<std::unique_ptr<LanDevice>>& devices) {
      makeLink();
      drive(11000);
      ASSERT_EQ(1, notices.count);
      EXPECT_EQ(3, notices.lastState);
      EXPECT_EQ(30, notices.last.error);
      EXPECT_GE(notices.atMs - startMs, 10000u);
      EXPECT_EQ(localTimeout, link->getState());
      EXPECT_GE(devices[0]->requests().size(), 5u);
    });
  }
}

TEST_F(LocalTest, BroadcastScheduleWidensAndTraversalCodesFollowTheState) {
  Behaviour silent;
  silent.status = 404;
  withLan({silent}, [&](LanLab&, std::vector<std::unique_ptr<LanDevice>>&) {
    makeLink();
    std::vector<uint64_t> sentAt;
    LinkThroughResult traversal;
    while (notices.count == 0 && fakeClock() - startMs <= 11000) {
      if (link->getState() == localInit) sentAt.push_back(fakeClock() - startMs);
      link->heartbeat(fakeClock());
      if (sentAt.size() == 2) {
        link->getTraversalResult(traversal);
        EXPECT_EQ(33, traversal.error);  // still broadcasting
      }
      fakeNow() += 10;
    }
    const uint64_t lowerBounds[] = {0, 100, 300, 700, 1500, 3100, 6300};
    ASSERT_EQ(7u, sentAt.size());
    for (size_t i = 0; i < sentAt.size(); ++i) {
      EXPECT_GE(sentAt[i], lowerBounds[i]) << i;
      EXPECT_LE(sentAt[i], lowerBounds[i] + 20 * (i + 1)) << i;  // a tick to notice, one to send
    }
    link->getTraversalResult(traversal);
    EXPECT_EQ(30, traversal.error);
  });
  withLan({Behaviour()}, [&](LanLab&, std::vector<std::unique_ptr<LanDevice>>&) {
    makeLink();
    drive(11000, 5000);
    ASSERT_EQ(2, notices.lastState);
    LinkThroughResult traversal;
    link->getTraversalResult(traversal);
    EXPECT_EQ(0, traversal.error);
  });
}

}  // namespace
