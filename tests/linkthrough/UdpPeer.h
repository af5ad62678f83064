// A plain UDP socket on 127.0.0.1 that plays the other side in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace linktest {

class UdpPeer {
 public:
  // Bound to 127.0.0.1:port (0 = any); port() is 0 when the bind failed.
  explicit UdpPeer(uint16_t wanted = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(wanted);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // One waiting datagram and its sender's port; false when none waits.
  bool receive(std::string& text, uint16_t& fromPort) {
    char buffer[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &length);
    if (got < 0) return false;
    text.assign(buffer, static_cast<size_t>(got));
    fromPort = ntohs(from.sin_port);
    return true;
  }

  void sendTo(const std::string& text, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// "HTTP/1.1 200 OK" with the body "<body><Name>value</Name>...</body>".
inline std::string answer200(const std::string& elements) {
  std::string body = "<body>" + elements + "</body>";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace linktest
