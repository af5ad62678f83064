#include "SimRelayAgent.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/datagram_batch.h"

namespace sim {

namespace {

// A relay takes a sender's bursts whole: with the system's default receive
// buffer a client that sends a window at once lost part of it here (the
// upload over the relay then crawled on retransmissions).
constexpr int kRelaySocketBuffer = 4 << 20;

}  // namespace

int bindRelaySocket(const std::string& ip, int port, int& boundPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
    vxplat::setUdpReceiveCoalescing(fd, true);
  }
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  boundPort = ntohs(at.sin_port);
  return fd;
}

void sendDatagram(int fd, const std::string& bytes, const sockaddr_in& to) {
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string addressText(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

SimRelayAgent::~SimRelayAgent() {
  if (fd >= 0) ::close(fd);
}

const sockaddr_in* SimRelayAgent::partnerOf(const sockaddr_in& from) const {
  if (stage != Stage::paired) return nullptr;
  if (sameAddress(from, client)) return &device;
  return sameAddress(from, device) ? &client : nullptr;
}

}  // namespace sim
