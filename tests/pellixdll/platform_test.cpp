// The exports against the simulated platform in the test's own network
// namespace: server and device states, device information, the port rules
// of Pellix_Connect, the channel state through a P2P link, failed links and
// accepted connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/HostileLogTexts.h"
#include "Client/ReportRecords.h"
#include "LabClock.h"
#include "PlatformLab.h"
#include "TcpClient.h"

using namespace pellixtest;

TEST_F(PlatformLab, ServerStatusFollowsThePlatform) {
  // The probe's budget runs on time paced by the server while it serves;
  // once it is gone no answer can come, and real time may end the wait.
  paceExchangesByServer();
  ASSERT_NE(nullptr, login());
  EXPECT_EQ(0, Pellix_QueryServerStatus(0, handle_));
  paced_.reset();
  server_.stop();
  EXPECT_EQ(9, Pellix_QueryServerStatus(0, handle_));
}

TEST_F(PlatformLab, DeviceStatusByScript) {
  // The script counts datagrams: a resend made while the server's thread
  // waited for a CPU would take the next request's rule.
  paceExchangesByServer();
  std::string error;
  // A 401 is asked once more (after the server time is taken); 403 is final.
  ASSERT_TRUE(server_.addRule("server-info#3-4:status:401", error)) << error;
  ASSERT_TRUE(server_.addRule("server-info#5:status:403", error)) << error;
  ASSERT_TRUE(server_.addRule("device-probe#3:status:500", error)) << error;
  ASSERT_NE(nullptr, login());
  struct Step {
    const char* id;
    int result;
  } steps[] = {{kDevice, 0}, {"pid@other", 9}, {kDevice, 7}, {kDevice, 7}, {kDevice, 10}, {"", 9}};
  for (const Step& s : steps) EXPECT_EQ(s.result, Pellix_DeviceStatus(0, handle_, s.id)) << s.id;
  EXPECT_TRUE(log_.contains("QueryDeviceStatus::RyProxyClientServerState nState = 4"));
}

TEST_F(PlatformLab, DeviceInformationThatFitsAndOneByteShort) {
  paceExchangesByServer();
  ASSERT_NE(nullptr, login());
  char buffer[4096];
  std::memset(buffer, 0x55, sizeof buffer);
  ASSERT_EQ(0, Pellix_GetDeviceInfo(0, handle_, kDevice, sizeof buffer, buffer));
  const std::string info = buffer;
  EXPECT_NE(std::string::npos, info.find("porch camera")) << info;
  std::vector<char> exact(info.size() + 1, 'x');
  EXPECT_EQ(0, Pellix_GetDeviceInfo(0, handle_, kDevice, static_cast<int>(exact.size()), exact.data()));
  EXPECT_EQ(info, std::string(exact.data()));
  std::vector<char> shortBy1(info.size(), 'x');
  EXPECT_EQ(1, Pellix_GetDeviceInfo(0, handle_, kDevice, static_cast<int>(shortBy1.size()), shortBy1.data()));
}

// A server's refusal text is logged (resp_content[...]) through the
// library's real path into the zrl log file: whatever it holds, every line
// of the file is a line the logger began ("[L"), so no text a server sends
// makes a line of its own (pellixmap's tap reads these lines).
TEST_F(PlatformLab, AServersTextInTheLogStaysOnItsLine) {
  // The rules count requests: one each, paced by the server.
  paceExchangesByServer();
  const std::vector<hostiletext::HostileText> texts = hostiletext::hostileTexts();
  std::string error;
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(server_.addRule("device-info#" + std::to_string(i + 1) + ":status:500:Error=" + texts[i].text, error))
        << texts[i].what << ": " << error;
  ASSERT_NE(nullptr, login());
  char buffer[256];
  for (const hostiletext::HostileText& h : texts)
    EXPECT_NE(0, Pellix_GetDeviceInfo(0, handle_, kDevice, sizeof buffer, buffer)) << h.what;
  const std::string written = log_.text();
  size_t refusals = 0, start = 0;
  while (start < written.size()) {
    const size_t end = written.find('\n', start);
    const std::string line = written.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_EQ(0u, line.rfind("[L", 0)) << "a line the logger did not begin: " << line;
    refusals += line.find("return resp_code[500], resp_content[") != std::string::npos;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Each refusal a line of its own (a NUL cuts the answer before its body
  // is read: that one may say less).
  EXPECT_GE(refusals, texts.size() - 1) << written;
}

TEST_F(PlatformLab, ConnectChoosesAPortAndRefusesOneInUse) {
  ASSERT_NE(nullptr, login());
  int port = 0;
  ASSERT_EQ(0, connect(&port));
  EXPECT_GE(port, 16759);
  EXPECT_LE(port, 65535);
  int again = port;
  EXPECT_EQ(17, connect(&again));
  EXPECT_EQ(port, again);
  EXPECT_EQ(0, Pellix_Disconnect(0, handle_, nullptr, nullptr, port));
  again = port;
  EXPECT_EQ(0, connect(&again)) << "the port is free again";
  EXPECT_EQ(port, again);
}

TEST_F(PlatformLab, ChannelStateThroughAP2PLinkAndDisconnect) {
  ASSERT_TRUE(startDeviceOnLinkClock()) << deviceLog();
  ASSERT_NE(nullptr, login());
  int port = 0;
  EXPECT_EQ(19, Pellix_QueryChannelStatus(0, handle_, 23456));
  ASSERT_EQ(0, connect(&port));
  EXPECT_EQ(11, Pellix_QueryChannelStatus(0, handle_, port));
  EXPECT_EQ(0, waitTunnelUp(port)) << "clock step " << punchClock_.step() << "\n" << deviceLog();
  EXPECT_TRUE(log_.contains("Use P2P Link!")) << log_.text();

  EXPECT_EQ(0, Pellix_Disconnect(0, handle_, nullptr, nullptr, port));
  EXPECT_EQ(-1, connectLocal(port)) << "a connect after Pellix_Disconnect is refused";
  EXPECT_EQ(19, Pellix_QueryChannelStatus(0, handle_, port));
  EXPECT_EQ(0, Pellix_Disconnect(0, handle_, nullptr, nullptr, 1));
}

// Every kind fails: the P2P request is refused with 401, no relay is
// configured, no device answers on the LAN.
TEST_F(PlatformLab, EveryKindUnauthorizedGivesThirteenAlsoAfterDisconnect) {
  std::string error;
  ASSERT_TRUE(server_.addRule("p2p-channel:status:401", error)) << error;
  ASSERT_NE(nullptr, login());
  int port = 0;
  ASSERT_EQ(0, connect(&port));
  EXPECT_EQ(13, waitChannel(port, 13, 20000));
  // The error is recorded for the port before the line is written.
  EXPECT_TRUE(waitForLogLine("All Link failed!")) << log_.text();
  EXPECT_EQ(0, Pellix_Disconnect(0, handle_, nullptr, nullptr, port));
  EXPECT_EQ(13, Pellix_QueryChannelStatus(0, handle_, port)) << "the recorded error stays";
}

// A 200 with an empty Policy element leaves the policy unreceived: the link
// stays in negotiation after every kind has failed. The link clock stands
// and moves in two steps, so each budget runs out on its step however slowly
// a loaded machine gets there: the relay kind fails at once (no relay is
// configured), the P2P checks past their 2 s budget, the LAN kind past the
// link's 10 s.
TEST_F(PlatformLab, EmptyPolicyThenEveryKindFailedStaysConnecting) {
  std::string error;
  ASSERT_TRUE(server_.addRule("p2p-channel:status:200:Policy=:PubAddr=10.201.0.99:4000", error)) << error;
  switchlab::LabClockInstalled clock;
  ASSERT_NE(nullptr, login());
  switchlab::freezeLabClock();
  int port = 0;
  ASSERT_EQ(0, connect(&port));
  ASSERT_TRUE(waitForLogLine("no policy, use default")) << log_.text();
  ASSERT_TRUE(waitForLogLine("relay invalid state[")) << log_.text();
  ASSERT_TRUE(waitForLogLine("Session count:")) << log_.text();  // the checks are timed

  switchlab::stepLabClock(5000);
  // The ICE agent logs this after it handed its failure to the P2P kind.
  ASSERT_TRUE(waitForLogLine("<ICE> heartbeat exit")) << log_.text();
  EXPECT_FALSE(log_.contains("wait local channel response timeout")) << "the LAN kind gave up before its budget";
  switchlab::stepLabClock(6000);
  ASSERT_TRUE(waitForLogLine("wait local channel response timeout")) << log_.text();

  // The driver closes a connection to a port still negotiating in a tick
  // that ran after it had seen the last kind fail: the rules have had their
  // say on every kind failed.
  const int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closedByPeer(fd, kNoProgressMs));
  ::close(fd);
  EXPECT_EQ(11, Pellix_QueryChannelStatus(0, handle_, port));
  EXPECT_FALSE(log_.contains("All Link failed!")) << log_.text();
  Pellix_UnInit(0, handle_);  // while the lab's clock, ahead of the real one, still times the login
  handle_ = nullptr;
}

namespace {

// The operation reports ("P2POperation") while it lives; they come on the
// library's threads.
class OperationReports {
 public:
  OperationReports() {
    seen().clear();
    Vornex::Tou::setReportSinkForTest(true, false, Vornex::Tou::ReportValueCallback::fromFunction(&keep),
                                      Vornex::Tou::ReportTextCallback(), Vornex::Tou::ReportTextCallback());
  }
  ~OperationReports() {
    Vornex::Tou::setReportSinkForTest(false, false, Vornex::Tou::ReportValueCallback(),
                                      Vornex::Tou::ReportTextCallback(), Vornex::Tou::ReportTextCallback());
  }
  OperationReports(const OperationReports&) = delete;
  OperationReports& operator=(const OperationReports&) = delete;

  // The "log" of the first report of operation `op`, once there is one; null
  // after kNoProgressMs without it.
  Json::Value first(const std::string& op) const {
    for (int waited = 0; waited <= kNoProgressMs; waited += 10) {
      {
        std::lock_guard<std::mutex> guard(lock());
        for (const Json::Value& report : seen())
          if (report["type"].asString() == "P2POperation" && report["log"]["op"].asString() == op)
            return report["log"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json::Value();
  }

 private:
  static std::mutex& lock() {
    static std::mutex made;
    return made;
  }
  static std::vector<Json::Value>& seen() {
    static std::vector<Json::Value> made;
    return made;
  }
  static void keep(const Json::Value& report) {
    std::lock_guard<std::mutex> guard(lock());
    seen().push_back(report);
  }
};

}  // namespace

// The cost reported for a link is its span on the link clock. The clock
// stands from before the link starts but for one step past the link budget:
// the server says "device offline" at once, the relay kind fails at once (no
// relay configured), and the LAN kind gives up on the step.
TEST_F(PlatformLab, LinkCostIsItsSpanOnTheLinkClock) {
  std::string error;
  ASSERT_TRUE(server_.addRule("p2p-channel:status:404", error)) << error;
  OperationReports reports;
  switchlab::LabClockInstalled clock;
  ASSERT_NE(nullptr, login());
  switchlab::freezeLabClock();
  int port = 0;
  ASSERT_EQ(0, connect(&port));
  ASSERT_TRUE(waitForLogLine("device is offline")) << log_.text();
  switchlab::stepLabClock(12000);
  const Json::Value failed = reports.first("p2p");
  ASSERT_FALSE(failed.isNull()) << log_.text();
  EXPECT_EQ("20101", failed["errCode"].asString());
  EXPECT_EQ("12000", failed["cost"].asString()) << log_.text();
  Pellix_UnInit(0, handle_);  // while the lab's clock, ahead of the real one, still times the login
  handle_ = nullptr;
}

// The port cannot serve it: the connection is reset, never ended with a FIN
// as if a whole (empty) stream had come.
TEST_F(PlatformLab, ConnectionBeforeTheChannelIsUpIsResetAtOnce) {
  ASSERT_NE(nullptr, login());
  int port = 0;
  ASSERT_EQ(0, connect(&port));
  const int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(resetByPeer(fd, 2000));
  ::close(fd);
  EXPECT_TRUE(log_.contains("can't find channel or channel on connecting")) << log_.text();
}

namespace {

// The library's log read through a descriptor opened while descriptors are
// still free: reading it needs none once they have run out.
class LogWatch {
 public:
  explicit LogWatch(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~LogWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The first line holding `text` (after waitFor found it).
  std::string lineWith(const char* text) const {
    const size_t at = text_.find(text);
    if (at == std::string::npos) return std::string();
    const size_t begin = text_.rfind('\n', at);
    const size_t end = text_.find('\n', at);
    return text_.substr(begin == std::string::npos ? 0 : begin + 1,
                        end == std::string::npos ? std::string::npos : end - (begin + 1));
  }

  // True once `text` stands `times` times in the log; false after 60 s in
  // which it did not (the lab's bound on a standstill).
  bool waitFor(const char* text, size_t times) {
    for (int waited = 0; waited <= 60000; waited += 10) {
      if (count(text) >= times) return true;
      ::usleep(10000);
    }
    return false;
  }

 private:
  size_t count(const char* text) {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd_, chunk, sizeof chunk)) > 0) text_.append(chunk, static_cast<size_t>(got));
    size_t found = 0;
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++found;
    return found;
  }

  int fd_;
  std::string text_;
};

// The id of the thread that logged `line` ("[hh:mm:ss level module TID file:line]").
int loggingThread(const std::string& line) {
  const size_t file = line.find(" CICEAgent.cpp:");
  if (file == std::string::npos) return -1;
  const size_t start = line.rfind(' ', file - 1);
  return start == std::string::npos ? -1 : std::atoi(line.c_str() + start + 1);
}

// True once the thread waits in its reactor (select, poll or epoll), not in
// a lock or a pause of some destruction; false after 60 s without that.
bool waitsInItsReactor(int tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/wchan";
  for (int waited = 0; waited <= 60000; waited += 10) {
    std::ifstream in(path);
    std::string where;
    std::getline(in, where);
    if (where.find("select") != std::string::npos || where.find("poll") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace

// A failed accept keeps the port: a child lowers RLIMIT_NOFILE so the
// library's accept fails, raises it again, and the waiting connection and
// the next one are taken into the tunnel.
//
// While no descriptor is free, every thread of the child is short of them,
// the sanitizers too: UndefinedBehaviorSanitizer needs a pipe to check an
// object's type the first time it meets it, and without one reports a sound
// object as having "invalid vptr". So the limit is lowered only once the
// link's set-up is over, and raised as soon as the accept has failed. The
// set-up ends on the proxy driver's thread with the P2P kind's ICE agent
// destroyed: once that thread has logged it and waits in its reactor again,
// it has left the destruction.
TEST_F(PlatformLab, FailedAcceptKeepsThePort) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a child that starts threads after fork";
#endif
  ASSERT_TRUE(startDeviceOnLinkClock({}, false)) << deviceLog();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* h = nullptr;
    if (Pellix_Init(0, "127.0.0.1", server_.port(), kServerPassword, "admin", &h, 0) != 0) ::_exit(10);
    int port = 0;
    if (Pellix_Connect(0, h, kDevice, 80, &port, kDevUser, kDevPassword, "", kDevVersion) != 0)
      ::_exit(11);
    int state = -1;
    for (int waited = 0; waited <= kNoProgressMs && state != 0; waited += 50) {
      state = Pellix_QueryChannelStatus(0, h, port);
      ::usleep(50000);
    }
    PunchClock::runFreely();  // the tunnel is up (or never comes)
    if (state != 0) ::_exit(12);
    LogWatch log(log_.path());
    if (!log.ok()) ::_exit(16);
    if (!log.waitFor("CICEAgent::~CICEAgent()", 1)) ::_exit(17);
    const int driver = loggingThread(log.lineWith("CICEAgent::~CICEAgent()"));
    if (driver <= 0 || !waitsInItsReactor(driver)) ::_exit(18);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // The client's socket first; then no descriptor is left, so the port's
    // accept of this connection fails until the limit is lifted (the port
    // accepts as soon as a connection waits: it must find none to take).
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    if (first < 0) ::_exit(13);
    const int highest = ::dup(0);
    ::close(highest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const bool refused = connected && log.waitFor("accept fail, ret[", 1);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (!connected) ::_exit(13);
    if (!refused) ::_exit(19);
    const int second = connectLocal(port);
    if (second < 0) ::_exit(14);
    if (!log.waitFor("ProxyClient accepted fd", 2)) ::_exit(20);
    // Both taken into the tunnel: neither was closed as "no channel".
    const bool firstOpen = !closedByPeer(first, 100);
    const bool secondOpen = !closedByPeer(second, 100);
    Pellix_UnInit(0, h);
    ::_exit(firstOpen && secondOpen ? 0 : 15);
  }
  watchPunch();  // the child reads the clock; the lab watches its log
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << log_.text() << deviceLog();
  const std::string text = log_.text();
  const size_t failed = text.find("accept fail, ret[");
  ASSERT_NE(std::string::npos, failed) << text;
  size_t accepted = 0;
  for (size_t at = text.find("ProxyClient accepted fd", failed); at != std::string::npos;
       at = text.find("ProxyClient accepted fd", at + 1))
    ++accepted;
  EXPECT_EQ(2u, accepted) << "the waiting connection and the next one, after the failed accept\n" << text;
}
