// The proxy client's port events, which the exported interface drops: one
// per added port, a bind failure for a port the login already holds, none
// for a refused device id. In a network namespace of the test's own (the
// links it starts broadcast and offer interface addresses); no server
// answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyClientImpl.h"
#include "Proxy/ProxyEventDriver.h"
#include "log_capture.h"
#include "OwnNetwork.h"
#include "TcpClient.h"
#include "eventually.h"

using namespace Vornex::Tou;

namespace {

struct SeenEvent {
  uint16_t port;
  uint32_t type;
  std::string text;
};
std::vector<SeenEvent> gEvents;

void recordEvent(uint16_t port, uint32_t type, const char* text) {
  gEvents.push_back(SeenEvent{port, type, text});
}

// Whether a TCP connect to ip:port is taken.
bool connects(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return taken;
}

size_t linesWith(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}
size_t linesWith(testsupport::LogCapture& log, const std::string& text) { return linesWith(log.lines(), text); }

}  // namespace

// The test process moves into a network namespace of its own.
class ProxyClientImplLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
    ASSERT_TRUE(pellixtest::enterOwnNetworkNamespace());
  }
};

TEST_F(ProxyClientImplLab, PortEventsAndPortStates) {
  gEvents.clear();
  const ProxyEventCallback events = ProxyEventCallback::fromFunction(&recordEvent);
  CProxyClientImpl client("127.0.0.1", 9, "pw", events, "HalvexDesk", "admin", "uuid-1", 0);

  uint16_t port = 0;
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &port, "admin", "devpw", "", "6.7.15|1.1.0",
                               "", 0, 0));
  ASSERT_EQ(1u, gEvents.size());
  EXPECT_EQ(port, gEvents[0].port);
  EXPECT_EQ(proxyEventAddPortSuccess, gEvents[0].type);
  EXPECT_EQ("add port success", gEvents[0].text);
  EXPECT_EQ(portStateConnecting, client.channelState(port, nullptr));

  uint16_t again = port;
  EXPECT_FALSE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &again, "admin", "devpw", "", "", "", 0, 0));
  ASSERT_EQ(2u, gEvents.size());
  EXPECT_EQ(port, gEvents[1].port);
  EXPECT_EQ(proxyEventPortFail, gEvents[1].type);
  EXPECT_EQ("bind socket fail", gEvents[1].text);

  uint16_t untouched = 4321;
  EXPECT_FALSE(client.addPortEx("", "127.0.0.1", 80, &untouched, "admin", "devpw", "", "", "", 0, 0));
  EXPECT_EQ(4321, untouched);
  EXPECT_EQ(2u, gEvents.size()) << "no event for a refused device id";

  EXPECT_TRUE(client.deletePort(port));
  EXPECT_EQ(portStateUnknown, client.channelState(port, nullptr));
  EXPECT_EQ(2, client.getState("", "", 3000)) << "an empty device id is offline";
}

// A store given to the internal constructor decides the ports' flow: with
// the UDP relay kind off, ports of one device share one link (tunnel reuse),
// and releasing one port leaves the link to the other.
TEST_F(ProxyClientImplLab, GivenOptionStoreSharesTheLinkOfOneDevice) {
  testsupport::LogCapture log;
  Vornex::Infra::setLogLevel(6);  // every level, as Pellix_Init sets it
  Vornex::Memory::SharedPtr<CProxyClientConfig> config(
      new CProxyClientConfig({{configRelayEnable, 0}}));
  CProxyClientImpl client("127.0.0.1", 9, "pw", ProxyEventCallback(), "HalvexDesk", "admin", "",
                          0, config);
  uint16_t first = 0, second = 0;
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &first, "admin", "devpw", "", "", "", 0, 0));
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 81, &second, "admin", "devpw", "", "", "", 0, 0));
  EXPECT_TRUE(log.contains("tunnel reuse link localPort:" + std::to_string(second)));
  EXPECT_TRUE(client.deletePort(first));
  EXPECT_EQ(portStateConnecting, client.channelState(second, nullptr));
  EXPECT_EQ(portStateUnknown, client.channelState(first, nullptr));
}

// Mapped ports listen on the loopback unless PELLIX_MAP_BIND_ADDRESS names
// another IPv4 address; anything else fails the mapping as a bind failure,
// with a line naming the setting.
TEST_F(ProxyClientImplLab, MapBindAddressSetting) {
  testsupport::LogCapture log;
  Vornex::Infra::setLogLevel(6);
  const ProxyEventCallback events = ProxyEventCallback::fromFunction(&recordEvent);
  CProxyClientImpl client("127.0.0.1", 9, "pw", events, "HalvexDesk", "admin", "", 0);
  const struct {
    const char* value;  // null: unset
    bool mapped;
    bool onLoopback;  // reached at 127.0.0.1
    bool onLan;       // reached at the namespace's 10.201.0.1
  } cases[] = {
      {nullptr, true, true, false},      {"", true, true, false},
      {"127.0.0.1", true, true, false},  {"0.0.0.0", true, true, true},
      {"10.201.0.1", true, false, true}, {"localhost", false, false, false},
      {"::1", false, false, false},      {"10.201.0", false, false, false},
      {" 127.0.0.1", false, false, false}, {"0.0.0.0.0", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    if (c.value) {
      ::setenv("PELLIX_MAP_BIND_ADDRESS", c.value, 1);
    } else {
      ::unsetenv("PELLIX_MAP_BIND_ADDRESS");
    }
    gEvents.clear();
    log.clear();
    uint16_t port = 0;
    const bool mapped =
        client.addPortEx("pid@dev1", "127.0.0.1", 80, &port, "admin", "devpw", "", "", "", 0, 0);
    ASSERT_EQ(c.mapped, mapped);
    ASSERT_EQ(1u, gEvents.size());
    if (!mapped) {
      EXPECT_EQ(proxyEventPortFail, gEvents[0].type);
      EXPECT_EQ("bind socket fail", gEvents[0].text);
      EXPECT_TRUE(log.contains("PELLIX_MAP_BIND_ADDRESS [" + std::string(c.value) + "] is not an IPv4 address"));
      continue;
    }
    EXPECT_EQ(c.onLoopback, connects("127.0.0.1", port));
    EXPECT_EQ(c.onLan, connects("10.201.0.1", port));
    client.deletePort(port);
  }
  ::unsetenv("PELLIX_MAP_BIND_ADDRESS");
}

// Out of descriptors, accept fails: the port stays registered and rests
// 100 ms after each such failure, with one line each, instead of failing on
// every pass; once descriptors are free it takes the waiting connection.
TEST_F(ProxyClientImplLab, AcceptOutOfDescriptorsBacksOff) {
  testsupport::LogCapture log;
  Vornex::Infra::setLogLevel(6);
  CProxyClientImpl client("127.0.0.1", 9, "pw", ProxyEventCallback(), "HalvexDesk", "admin", "", 0);
  uint16_t port = 0;
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &port, "admin", "devpw", "", "", "", 0, 0));
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);

  // Every descriptor taken, under a limit a little above the ones in use.
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  int highest = ::fcntl(waiting, F_DUPFD, 0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> taken;
  for (int fd; (fd = ::dup(waiting)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(EMFILE, errno);

  log.clear();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to));
  const auto begun = std::chrono::steady_clock::now();
  // The port's first answer to the connection (a failure, or a take if a
  // descriptor came free) whenever the driver's thread gets to it, then a
  // second more for the rate.
  const bool answered = testsupport::eventually([&] {
    const std::vector<std::string> lines = log.lines();
    return linesWith(lines, "accept fail") + linesWith(lines, "ProxyClient accepted fd") >= 1;
  });
  if (answered) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // One snapshot for both counts: the port goes on failing meanwhile.
  const std::vector<std::string> seen = log.lines();
  const size_t failures = linesWith(seen, "accept fail");
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - begun).count();
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));

  ASSERT_TRUE(answered) << "the port did not answer the connection";
  EXPECT_GE(failures, 1u) << linesWith(seen, "ProxyClient accepted fd") << " taken while descriptors were out";
  // One back-off per 100 ms at most, however often the driver passes.
  EXPECT_LE(failures, static_cast<size_t>(elapsedMs / 100 + 2));
  EXPECT_EQ(failures, linesWith(seen, "no descriptor or memory, pause 100 ms"));
  // The port stayed registered: the connection is taken (and, without a
  // tunnel, closed) once descriptors are back.
  EXPECT_TRUE(pellixtest::closedByPeer(waiting, 10000));
  EXPECT_GE(linesWith(log, "ProxyClient accepted fd"), 1u);
  ::close(waiting);
}

namespace {

// The descriptor listening on 127.0.0.1:port in this process, or -1.
int listeningFd(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port)
      return fd;
  }
  return -1;
}

}  // namespace

// 200 connects at the same instant: the mapped port's backlog holds them
// all (none waits a second for its SYN to be sent again), and the driver
// takes them until the socket would block, 64 a time: the port is served in
// four passes ("accept fd" once per pass that serves it), counted from the
// moment they wait in the backlog.
TEST_F(ProxyClientImplLab, ConnectStormIsAcceptedWithinFourPasses) {
  constexpr int kConnects = 200;
  testsupport::LogCapture log;
  Vornex::Infra::setLogLevel(6);
  CProxyClientImpl client("127.0.0.1", 9, "pw", ProxyEventCallback(), "HalvexDesk", "admin", "", 0);
  uint16_t port = 0;
  ASSERT_TRUE(client.addPortEx("pid@dev1", "127.0.0.1", 80, &port, "admin", "devpw", "", "", "", 0, 0));
  const int listener = listeningFd(port);
  ASSERT_GE(listener, 0);
  // Off the driver while the storm lands, so it lands whole.
  Vornex::Memory::SharedPtr<IReactorImp> reactor = client.eventDriver().getReactor();
  ASSERT_EQ(0, reactor->unregistFd(listener));
  std::vector<int> clients;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConnects; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The kernel completes each handshake into the backlog.
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)) << "connect " << i;
    clients.push_back(fd);
  }
  log.clear();
  ASSERT_EQ(0, reactor->registFd(listener, FdHandler::fromMember<&CProxyClientImpl::onTcpAccept>(&client)));
  ASSERT_TRUE(testsupport::eventually([&] { return linesWith(log, "ProxyClient accepted fd") >= kConnects; }))
      << linesWith(log, "ProxyClient accepted fd") << " accepted";
  EXPECT_EQ(static_cast<size_t>(kConnects), linesWith(log, "ProxyClient accepted fd"));
  EXPECT_LE(linesWith(log, "ProxyClient accept fd["), 4u);
  // Without a tunnel each is closed, none is left waiting.
  for (int fd : clients) {
    EXPECT_TRUE(pellixtest::closedByPeer(fd, 10000));
    ::close(fd);
  }
}
