// The other end of a local TCP connection, asked of the kernel (sock_diag):
// what it has received and not yet read (the bytes a local reader really
// took are what left our socket less what still waits in its receive
// queue; the kernel's window, and so our socket's queue, moves in coarse
// steps behind a slow reader, as far as its receive buffer grew, megabytes),
// and whether its application closed it whole or only shut it for writing.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

struct LocalPeer {
    uint32_t unread = 0;  // what waits in its receive queue
    // Its application closed it (its socket has no file left, an orphan on
    // its way out, or is gone from a loopback address); a socket only shut
    // for writing (shutdown(SHUT_WR)) still has its file.
    bool closed = false;
};

// The peer of the connected TCP socket `fd` is (or was, for a loopback
// peer that is gone) a socket of this host, same network namespace, and
// `peer` says what it is; false otherwise (not TCP over IPv4 or IPv6, a
// remote peer, the lookup failed). One exact lookup, no lock; any thread.
bool localPeer(int fd, LocalPeer& peer);

}  // namespace Tou
}  // namespace Vornex
