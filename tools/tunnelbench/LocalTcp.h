// Loopback TCP for the tunnel tests and benchmark: a bound (and listening)
// socket on a free port, and a connected pair whose one end a session takes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Net/Socket.h"
#include "PTCP/P2PChannel.h"

namespace tunnelbench {

// A TCP socket bound to a free port of 127.0.0.1, listening with the backlog
// unless it is 0; the port comes back in `port`.
inline int boundLoopbackTcp(uint16_t& port, int backlog)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (backlog > 0) ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Two ends of one loopback TCP connection: `session` wrapped for a session
// (non-blocking, owned), `peer` a plain blocking descriptor for the test.
struct LocalTcpPair {
    Vornex::Tou::SocketPtr session;
    int peer = -1;

    // peerReceiveBuffer > 0: the peer's receive buffer, set before it
    // connects (so the window stays that small from the start).
    explicit LocalTcpPair(int peerReceiveBuffer = 0)
    {
        uint16_t port = 0;
        int listener = boundLoopbackTcp(port, 1);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        if (peerReceiveBuffer > 0)
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
        ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int accepted = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        session = Vornex::Tou::SocketPtr(new Vornex::DAZEzaruz::Socket(accepted, true));
    }
    ~LocalTcpPair()
    {
        if (peer >= 0) ::close(peer);
    }

    void writeAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Bytes waiting at the session's end.
    int waitingAtSession() const
    {
        int n = 0;
        ::ioctl(session->getFd(), FIONREAD, &n);
        return n;
    }
    std::string readAvailable()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

}  // namespace tunnelbench
