/*
 * Opens one IPv4 UDP socket in the constructor, holds it until the destructor closes it, and moves
 * one datagram per call.
 */
#include "RawUdpPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace noltpeer {

RawUdpPeer::RawUdpPeer(const char *ip) : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &m_addr.sin_addr);
    bind(m_fd, reinterpret_cast<sockaddr *>(&m_addr), sizeof(m_addr));
    socklen_t len = sizeof(m_addr);
    // The port was zero at bind, so the kernel picks one; reading it back lets address() return a
    // usable destination.
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&m_addr), &len);
}

RawUdpPeer::~RawUdpPeer() { close(m_fd); }

bool RawUdpPeer::sendTo(const Bytes &datagram, const sockaddr_in &to) {
    return sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) ==
           static_cast<ssize_t>(datagram.size());
}

bool RawUdpPeer::receive(Bytes &datagram, int timeoutMs, sockaddr_in *from) {
    pollfd p = {m_fd, POLLIN, 0};
    // Both a timeout and a poll error end here, with datagram and from left untouched.
    if (poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t buf[65536];
    sockaddr_in source;
    socklen_t len = sizeof(source);
    ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&source), &len);
    // Zero is not a failure: an empty datagram returns true with no bytes.
    if (n < 0) return false;
    datagram.assign(buf, buf + n);
    if (from != nullptr) *from = source;
    return true;
}

}  // namespace noltpeer
