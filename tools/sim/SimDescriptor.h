// Serving loops and descriptors that close under them. A closed descriptor
// answers every poll at once (POLLNVAL) and every wait with EBADF: a loop
// that went on serving it would spin. Each loop stops serving it instead.
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace sim {

// The descriptor is no longer open.
inline bool descriptorClosed(int fd) { return fd < 0 || (fcntl(fd, F_GETFD) == -1 && errno == EBADF); }

// A poll entry whose descriptor was closed.
inline bool pollClosed(const pollfd& entry) { return (entry.revents & POLLNVAL) != 0; }

}  // namespace sim
