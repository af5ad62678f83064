// What the other end of a local TCP connection has received and not yet
// read, asked of the kernel (sock_diag): the bytes a local reader really
// took are what left our socket less what still waits in its receive
// queue. The kernel's window, and so our socket's queue, moves in coarse
// steps behind a slow reader, as far as its receive buffer grew (megabytes).
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

// The peer of the connected TCP socket `fd` is a socket of this host (same
// network namespace) and `unread` is what waits in its receive queue; false
// otherwise (not TCP over IPv4 or IPv6, a remote peer, the lookup failed).
// One exact lookup, no lock; any thread.
bool localPeerUnread(int fd, uint32_t& unread);

}  // namespace Tou
}  // namespace Vornex
