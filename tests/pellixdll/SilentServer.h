// A P2P server that reads what the login sends and never answers: a UDP
// socket of the test on 127.0.0.1, so the login's queries wait their full
// time-outs.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace pellixtest {

// No datagram for this long means the sender stopped.
constexpr int kQuietLimitMs = 20000;

class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }

  // True once a query holding `text` arrived; false after kQuietLimitMs
  // without any datagram.
  bool waitForQuery(const std::string& text) {
    pollfd watched{fd_, POLLIN, 0};
    while (::poll(&watched, 1, kQuietLimitMs) == 1) {
      char datagram[4096];
      const ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
      if (n > 0 && std::string(datagram, static_cast<size_t>(n)).find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace pellixtest
