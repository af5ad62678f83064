// What a serving loop of the device waits on: one epoll set holding the TCP
// sockets it serves and an eventfd that the library's channels (their
// readable and writable callbacks) and other threads (commands, a channel
// handed over) signal. The loop does a pass, says which sockets it wants to
// hear about next (watch), then waits; nothing spins and nothing sleeps.
//
// signal() and the delegates may be called from any thread; watch, forget and
// wait only from the serving thread. A channel made with readable() must be
// stopped (stopRecvTimer) before its SimWake goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "PTCP/P2PChannel.h"

namespace sim {

class SimWake {
 public:
  SimWake();
  ~SimWake();
  SimWake(const SimWake&) = delete;
  SimWake& operator=(const SimWake&) = delete;

  // The next wait returns at once (one write while a signal is pending).
  void signal();
  // From now on every signal goes to `other` instead: a channel made with
  // this wake's delegates was handed to the loop that waits on `other`.
  // This wake must then live as long as that channel (see SimTunnelSwitch).
  void forwardTo(SimWake* other) { m_forward = other; }
  Vornex::Tou::ChannelReadable readable() { return Vornex::Tou::ChannelReadable::fromMember<&SimWake::onReadable>(this); }
  Vornex::Tou::ChannelWritable writable() { return Vornex::Tou::ChannelWritable::fromMember<&SimWake::onWritable>(this); }
  // The events (EPOLLIN, EPOLLOUT) to wait for on fd; 0 takes it out of the
  // set, so a socket the loop does not serve now (whose peer may have reset
  // it) never ends a wait.
  void watch(int fd, uint32_t events);
  // Before fd is closed.
  void forget(int fd) { watch(fd, 0); }
  // Until a signal, a watched event or timeoutMs (0: only looks).
  void wait(int timeoutMs);

 private:
  void onReadable(uint64_t, uint32_t) { signal(); }
  void onWritable() { signal(); }

  int m_epoll = -1;
  int m_event = -1;
  std::atomic<bool> m_pending{false};
  std::atomic<SimWake*> m_forward{nullptr};
  std::map<int, uint32_t> m_watched;
};

}  // namespace sim
