// Serving loops and descriptors that close under them. A closed descriptor
// answers every poll at once (POLLNVAL) and every wait with EBADF: a loop
// that went on serving it would spin. Each loop stops serving it instead.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

// The descriptor is no longer open.
inline bool descriptorClosed(int fd) { return fd < 0 || (fcntl(fd, F_GETFD) == -1 && errno == EBADF); }

// A poll entry whose descriptor was closed.
inline bool pollClosed(const pollfd& entry) { return (entry.revents & POLLNVAL) != 0; }

// What a datagram serving loop's short wait found on its socket.
enum class DatagramWait { nothing, readable, closed };

// Waits up to 5 ms for a datagram on `fd`; a closed descriptor is named on
// stderr under `who` ("simserver") so the loop can stop serving it.
inline DatagramWait waitForDatagram(int fd, const char* who) {
  pollfd watch = {fd, POLLIN, 0};
  const int ready = poll(&watch, 1, 5);
  if (ready > 0 && pollClosed(watch)) {
    std::fprintf(stderr, "%s: descriptor %d closed, no longer served\n", who, fd);
    return DatagramWait::closed;
  }
  return ready > 0 && (watch.revents & POLLIN) ? DatagramWait::readable : DatagramWait::nothing;
}

// Reads one datagram (at most buffer.size() bytes) and its sender's IPv4
// address; false when the read failed.
inline bool readDatagram(int fd, std::vector<char>& buffer, std::string& bytes, std::string& ip,
                         int& port) {
  sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  ssize_t received =
      recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
  if (received < 0) return false;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  bytes.assign(buffer.data(), static_cast<size_t>(received));
  ip = text;
  port = ntohs(peer.sin_port);
  return true;
}

}  // namespace sim
