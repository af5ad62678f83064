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
    s.fd = boundSocket(&s.local, ip);
    return s;
}

// Two loopback sockets opened towards each other without a handshake.
inline void openPair(Side &a, Side &b) {
    a = bound();
    b = bound();
    openWithoutHandshake(a.fd, b.local, b.fd);
    openWithoutHandshake(b.fd, a.local, a.fd);
}

}  // namespace nolttest
