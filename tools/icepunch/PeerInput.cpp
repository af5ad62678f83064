/*
 * Collects bytes from a descriptor into a buffer, cuts them into lines and hands each to
 * takePeerLine, until the list ends, input ends, a line is refused or the deadline passes. Each
 * round uses up the buffered lines before it waits for more.
 */
#include "PeerInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace icepunch {

namespace {

// A line longer than this is not a candidate; it is cut so that a stream
// without newlines cannot grow the buffer without bound.
constexpr size_t kMaxLineLength = 4096;

}  // namespace

PeerInput readPeerLinesUntil(int fd, std::chrono::steady_clock::time_point deadline,
                             std::vector<Endpoint>& peers, std::string& error) {
    std::string pending;
    bool ended = false;
    for (;;) {
        size_t eol;
        // Draining first means that a list whose end is already buffered completes without another
        // wait. Whatever follows the end in pending is dropped with it.
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!takePeerLine(line, peers, ended, error)) return PeerInput::BadLine;
            if (ended) return PeerInput::Complete;
        }
        if (pending.size() > kMaxLineLength) {
            return takePeerLine(pending, peers, ended, error) ? PeerInput::Complete : PeerInput::BadLine;
        }
        // The cast cuts off fractions, so 0.9 ms left counts as 0 and times out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return PeerInput::TimedOut;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return PeerInput::ReadError;
        }
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // afresh, so signals cannot stretch the deadline.
        if (ready <= 0) continue;
        char chunk[1024];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return PeerInput::ReadError;
        }
        if (n == 0) {
            if (!pending.empty() && !takePeerLine(pending, peers, ended, error)) return PeerInput::BadLine;
            return PeerInput::Complete;
        }
        pending.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace icepunch
