// Winsock's count-based select served by poll(2). A glibc fd_set is a bitmap
// of FD_SETSIZE bits and cannot hold descriptors of 1024 and above; these
// sets hold handles by value, so any descriptor works.
#include "platform/winsock.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <unordered_map>

namespace vxplat {

void wsaFdZero(WsaFdSet *set) { set->fd_count = 0; }

bool wsaFdIsSet(SOCKET s, const WsaFdSet *set) {
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) return true;
    }
    return false;
}

bool wsaFdSet(SOCKET s, WsaFdSet *set) {
    if (wsaFdIsSet(s, set)) return true;
    if (set->fd_count >= kFdSetSize) return false;
    set->fd_array[set->fd_count++] = s;
    return true;
}

void wsaFdClr(SOCKET s, WsaFdSet *set) {
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] != s) continue;
        for (unsigned j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
        --set->fd_count;
        return;
    }
}

namespace {

constexpr short kReadable = POLLIN | POLLPRI | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLHUP | POLLERR;
constexpr short kExceptional = POLLPRI | POLLERR;

long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The time-out in milliseconds, rounded up so that a short wait is not a busy
// poll; -1 without a limit.
long long timeoutMs(const timeval *timeout) {
    if (timeout == nullptr) return -1;
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return 0;
    return static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
}

class PollList {
public:
    void add(const WsaFdSet *set, short events) {
        if (set == nullptr) return;
        for (unsigned i = 0; i < set->fd_count; ++i) {
            SOCKET s = set->fd_array[i];
            auto found = m_index.find(s);
            if (found == m_index.end()) {
                m_index.emplace(s, m_fds.size());
                m_fds.push_back(pollfd{s, events, 0});
            } else {
                m_fds[found->second].events |= events;
            }
        }
    }

    // Keeps in the set only the handles whose answer has one of the events.
    int keepReady(WsaFdSet *set, short events) const {
        if (set == nullptr) return 0;
        unsigned kept = 0;
        for (unsigned i = 0; i < set->fd_count; ++i) {
            SOCKET s = set->fd_array[i];
            if (m_fds[m_index.at(s)].revents & events) set->fd_array[kept++] = s;
        }
        set->fd_count = kept;
        return static_cast<int>(kept);
    }

    bool anyClosed() const {
        for (const pollfd &entry : m_fds) {
            if (entry.revents & POLLNVAL) return true;
        }
        return false;
    }

    pollfd *data() { return m_fds.data(); }
    nfds_t size() const { return m_fds.size(); }

private:
    std::vector<pollfd> m_fds;
    std::unordered_map<SOCKET, size_t> m_index;
};

}  // namespace

int select(int /*nfds*/, WsaFdSet *readSet, WsaFdSet *writeSet, WsaFdSet *exceptSet, const timeval *timeout) {
    PollList list;
    list.add(readSet, POLLIN | POLLPRI);
    list.add(writeSet, POLLOUT);
    list.add(exceptSet, POLLPRI);

    long long waitMs = timeoutMs(timeout);
    long long deadline = waitMs >= 0 ? nowMs() + waitMs : 0;
    int ready = 0;
    for (;;) {
        int slice = waitMs < 0 ? -1 : static_cast<int>(waitMs > 0x7fffffff ? 0x7fffffff : waitMs);
        ready = ::poll(list.data(), list.size(), slice);
        if (ready >= 0) break;
        if (errno != EINTR) {
            WSASetLastError(wsaErrorFromErrno(errno));
            return SOCKET_ERROR;
        }
        // A signal is not a Winsock event: wait out the rest of the time.
        if (waitMs >= 0) waitMs = deadline - nowMs() > 0 ? deadline - nowMs() : 0;
    }
    if (list.anyClosed()) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (ready == 0) {
        if (readSet != nullptr) wsaFdZero(readSet);
        if (writeSet != nullptr) wsaFdZero(writeSet);
        if (exceptSet != nullptr) wsaFdZero(exceptSet);
        return 0;
    }
    return list.keepReady(readSet, kReadable) + list.keepReady(writeSet, kWritable) +
           list.keepReady(exceptSet, kExceptional);
}

}  // namespace vxplat
