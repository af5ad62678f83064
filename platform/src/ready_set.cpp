#include "platform/ready_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxplat {

namespace {

// The wake-up's tag: watch() refuses it, so no watcher's tag can be taken
// for it.
constexpr uint64_t kWakeTag = ~0ull;

uint32_t epollBits(unsigned interest)
{
    uint32_t bits = 0;
    if (interest & kReadReady) bits |= EPOLLIN | EPOLLRDHUP;
    if (interest & kWriteReady) bits |= EPOLLOUT;
    return bits;
}

unsigned readyBits(uint32_t bits)
{
    unsigned out = 0;
    if (bits & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) out |= kReadReady;
    if (bits & EPOLLOUT) out |= kWriteReady;
    if (bits & (EPOLLERR | EPOLLHUP)) out |= kReadReady | kWriteReady;
    return out;
}

}  // namespace

ReadySet::ReadySet()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return;
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return;
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
}

ReadySet::~ReadySet()
{
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
}

bool ReadySet::watch(int fd, unsigned interest, uint64_t tag)
{
    if (m_epoll < 0 || fd < 0 || tag == kWakeTag) return false;
    if (interest == 0) {
        // Out of the set: epoll reports a hang-up or error whatever is asked.
        forget(fd);
        return true;
    }
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = epollBits(interest);
    ev.data.u64 = tag;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    if (errno != ENOENT) return false;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool ReadySet::forget(int fd)
{
    if (m_epoll < 0 || fd < 0) return false;
    epoll_event ev;  // ignored, but older kernels want one
    std::memset(&ev, 0, sizeof ev);
    return epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev) == 0;
}

void ReadySet::wake()
{
    if (m_wake < 0) return;
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    ssize_t rc = ::write(m_wake, &one, sizeof one);
    (void)rc;
}

int ReadySet::wait(ReadyEvent* events, int capacity, int timeoutMs, bool* woken)
{
    if (woken != nullptr) *woken = false;
    if (m_epoll < 0) {
        if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return timeoutMs < 0 ? -1 : 0;
    }
    constexpr int kBatch = 64;
    epoll_event ready[kBatch];
    const int room = capacity + 1 < kBatch ? capacity + 1 : kBatch;  // one more for the wake-up
    int n = epoll_wait(m_epoll, ready, room, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int out = 0;
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.u64 == kWakeTag) {
            uint64_t count = 0;
            ssize_t rc = ::read(m_wake, &count, sizeof count);
            (void)rc;
            if (woken != nullptr) *woken = true;
            continue;
        }
        if (out >= capacity) continue;  // still ready: the next wait reports it
        events[out].tag = ready[i].data.u64;
        events[out].events = readyBits(ready[i].events);
        ++out;
    }
    return out;
}

}  // namespace vxplat
