#include "SimWake.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

SimWake::SimWake() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event entry{};
  entry.events = EPOLLIN;
  entry.data.fd = m_event;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_event, &entry);
}

SimWake::~SimWake() {
  ::close(m_event);
  ::close(m_epoll);
}

void SimWake::signal() {
  if (SimWake* other = m_forward.load()) return other->signal();
  if (m_pending.exchange(true)) return;
  const uint64_t one = 1;
  ssize_t written = ::write(m_event, &one, sizeof one);
  (void)written;  // a full counter still wakes the loop
}

void SimWake::watch(int fd, uint32_t events) {
  if (fd < 0) return;
  auto it = m_watched.find(fd);
  if (events == 0) {
    if (it == m_watched.end()) return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_watched.erase(it);
    return;
  }
  if (it != m_watched.end() && it->second == events) return;
  epoll_event entry{};
  entry.events = events;
  entry.data.fd = fd;
  // A descriptor closed and reused behind our back is added afresh.
  if (it == m_watched.end() || (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &entry) != 0 && errno == ENOENT)) {
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &entry) != 0 && errno == EEXIST)
      epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &entry);
  }
  m_watched[fd] = events;
}

void SimWake::wait(int timeoutMs) {
  epoll_event ready[64];
  const int n = epoll_wait(m_epoll, ready, 64, timeoutMs);
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.fd != m_event) continue;
    uint64_t count = 0;
    ssize_t got = ::read(m_event, &count, sizeof count);
    (void)got;
    // Cleared after the read: a signal from now on writes again, and one
    // in between is seen by the pass that follows this wait.
    m_pending = false;
  }
}

}  // namespace sim
