#pragma once
// Sockets of the linked library on 127.0.0.1, opened without handshake the
// way the nolt channel opens them once the peer's details are known.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "nolt/nolt.h"

namespace nolttest {

inline sockaddr_in loopbackAddress(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to 127.0.0.1 on a free port, which `local` receives.
inline int boundLoopbackSocket(sockaddr_in *local) {
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in l = loopbackAddress();
    EXPECT_EQ(nolt_bind(fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
    int len = 16;
    EXPECT_EQ(nolt_getsockname(fd, reinterpret_cast<sockaddr *>(local), &len), 0);
    return fd;
}

// Connected at once towards `peer`, whose noltfd is `peerFd`.
inline void openWithoutHandshake(int fd, const sockaddr_in &peer, int peerFd, int peerMss = 1316) {
    EXPECT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<const sockaddr *>(&peer), 16), 0);
    nolt_handshake_info_t info{};
    info.peer_noltfd = peerFd;
    info.peer_mss = peerMss;
    EXPECT_EQ(nolt_set_handshakeinfo(fd, &info), 0);
}

}  // namespace nolttest
