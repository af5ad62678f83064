// Reading a local connection's stream with a hang bound: 20 s without a
// byte ends the wait (a hang, not a slow machine).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "TcpServers.h"

namespace ChanClientTest {

// Reads `limit` bytes or up to the end of the stream; the SHA-256 of what
// came, its size in *got.
inline std::string drain(int fd, uint64_t limit, uint64_t* got)
{
    ProxyTest::StreamHash h;
    char buf[65536];
    while (h.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        const ssize_t k = ::recv(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - h.size())), 0);
        if (k <= 0) break;
        h.update(buf, static_cast<size_t>(k));
    }
    *got = h.size();
    return h.hex();
}

}  // namespace ChanClientTest
