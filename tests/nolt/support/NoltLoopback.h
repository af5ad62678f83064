#pragma once
// Small helpers of the suites that run the library on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "../../infra/progress.h"
#include "nolt/nolt.h"

namespace nolttest {

inline sockaddr_in loopback(uint16_t port = 0, uint32_t ip = INADDR_LOOPBACK) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// Polls a condition for up to `ms` milliseconds of real time (by default as
// long as a hang takes: the condition's time is not what is tested).
template <class Pred>
bool eventually(Pred pred, int ms = testsupport::kNoProgressMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// A system UDP socket bound to 127.0.0.1 (its address in *local).
inline int boundUdp(sockaddr_in *local) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    *local = loopback();
    EXPECT_EQ(bind(udp, reinterpret_cast<sockaddr *>(local), sizeof(*local)), 0);
    socklen_t len = sizeof(*local);
    getsockname(udp, reinterpret_cast<sockaddr *>(local), &len);
    return udp;
}

// A nolt socket bound to 127.0.0.1, or another loopback address `ip` (its
// address in *local when given).
inline int boundSocket(sockaddr_in *local = nullptr, uint32_t ip = INADDR_LOOPBACK) {
    int fd = nolt_socket(2, 2, 0);
    sockaddr_in l = loopback(0, ip);
    EXPECT_EQ(nolt_bind(fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
    int len = 16;
    if (local != nullptr) {
        EXPECT_EQ(nolt_getsockname(fd, reinterpret_cast<sockaddr *>(local), &len), 0);
    }
    return fd;
}

// Opens without handshake towards `to` and completes with the peer's noltfd
// (MSS 1316): connected, OUT raised.
inline void openWithoutHandshake(int fd, const sockaddr_in &to, int peerFd) {
    ASSERT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<const sockaddr *>(&to), 16), 0);
    nolt_handshake_info_t info{};
    info.peer_noltfd = peerFd;
    info.peer_mss = 1316;
    ASSERT_EQ(nolt_set_handshakeinfo(fd, &info), 0);
}

}  // namespace nolttest
