#pragma once
// Loopback sockets of the running library opened towards each other without
// a handshake (the real-socket suites).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "NoltLoopback.h"
#include "nolt/nolt.h"

namespace nolttest {

// The library with `threads` receive threads.
inline int startLibrary(int threads) {
    nolt_init_config_t config{};
    config.thread_count = threads;
    return nolt_initialization(&config);
}

struct Side {
    int fd = -1;
    sockaddr_in local{};
};

inline Side bound(uint32_t ip = INADDR_LOOPBACK) {
    Side s;
    s.fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in l = loopback(0, ip);
    EXPECT_EQ(nolt_bind(s.fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
    int len = 16;
    EXPECT_EQ(nolt_getsockname(s.fd, reinterpret_cast<sockaddr *>(&s.local), &len), 0);
    return s;
}

inline void openTowards(int fd, const sockaddr_in &to, int peerFd) {
    ASSERT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<const sockaddr *>(&to), 16), 0);
    nolt_handshake_info_t info{};
    info.peer_noltfd = peerFd;
    info.peer_mss = 1316;
    ASSERT_EQ(nolt_set_handshakeinfo(fd, &info), 0);
}

// Two loopback sockets opened towards each other without a handshake.
inline void openPair(Side &a, Side &b) {
    a = bound();
    b = bound();
    openTowards(a.fd, b.local, b.fd);
    openTowards(b.fd, a.local, a.fd);
}

}  // namespace nolttest
