// One TCP relay link driven on a test clock against an in-process simulated
// server and TCP relay agent on 127.0.0.1, and a device side that binds the
// agent's token by the literal request text and echoes what it receives.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Client/P2PLinkThroughTcpRelay.h"
#include "LinkHarness.h"
#include "SimServer.h"
#include "SimTcpAgent.h"
#include "SimWire.h"

namespace linklab {

// What the link delivered through its notification.
struct Notices {
  void onNotify(int state, LinkThroughResult* result, int type) {
    ++count;
    lastState = state;
    lastType = type;
    if (result) last = *result;
    atMs = fakeClock();
  }
  int count = 0;
  int lastState = -1;
  int lastType = -1;
  LinkThroughResult last;
  uint64_t atMs = 0;
};

// A body element of a recorded request text ("" when absent).
inline std::string requestField(const std::string& text, const char* name) {
  sim::SimMessage message;
  std::string value;
  if (sim::parseRequest(text, message)) sim::bodyField(message.body, name, value);
  return value;
}

inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port with nothing listening (bound, never listened, then closed).
inline int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

// The device's side of the agent: binds the token with the device-bind
// request as the protocol writes it, then echoes every byte until the
// other side closes.
class EchoDevice {
 public:
  EchoDevice(int agentPort, const std::string& token) {
    thread_ = std::thread([this, agentPort, token] { run(agentPort, token); });
  }
  ~EchoDevice() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_.load(); }
  uint64_t echoed() const { return echoed_.load(); }

 private:
  void run(int agentPort, const std::string& token) {
    fd_ = connectLoopback(agentPort);
    if (fd_ < 0) return;
    const std::string body = "<body><Token>" + token + "</Token></body>";
    const std::string request = "POST /tcprelay/device-bind HTTP/1.1\r\nCSeq: 9\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return;
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer += c;
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) return;
    bound_ = true;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      ssize_t sent = 0;
      while (sent < n) {
        ssize_t w = ::send(fd_, chunk + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
      echoed_ += static_cast<uint64_t>(n);
    }
  }

  std::atomic<int> fd_{-1};
  std::atomic<bool> bound_{false};
  std::atomic<uint64_t> echoed_{0};
  std::thread thread_;
};

}  // namespace linklab
