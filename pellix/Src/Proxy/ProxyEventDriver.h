// CProxyEventDriver: the "Proxy Event Driver" thread of one login. A pass
// drives the link clients of the login's newly mapped ports, runs one
// non-blocking pass of the login's socket reactor (whose handlers accept
// local connections on the mapped ports) and calls its owner's tick, all on
// this one thread. Between passes it waits on the reactor's sockets (a
// connection to a mapped port is accepted, and its pass runs, at once) for
// what is left of the period: a pass starts at most 10 ms after the last
// one started, so the heartbeats and time-outs of the tick keep their pace.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Memory/SharedPtr.h"
#include "Net/TouReactor/ReactorImp.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

class CLinkThroughClient;

// The owner's periodic work, called once per pass after the reactor.
typedef Utils::TDelegate<void()> DriverTick;
// Milliseconds on the clock the period is measured on.
typedef Utils::TDelegate<uint64_t()> DriverClock;

class CProxyEventDriver : public Infra::CThread {
 public:
  typedef Memory::SharedPtr<CLinkThroughClient> LinkClientPtr;

  // The longest time from the start of one pass to the start of the next.
  static constexpr int kPassMs = 10;

  // Starts the thread: it runs when the constructor returns. The period is
  // measured on `clock` (empty: the monotonic clock).
  explicit CProxyEventDriver(const DriverTick& tick, const DriverClock& clock = DriverClock());
  // Stops the thread first (when that was not done yet), so that no pass
  // runs over members being destroyed.
  ~CProxyEventDriver() override;

  // The login's reactor, created on first use (a select reactor).
  Memory::SharedPtr<IReactorImp> getReactor();
  void addLinkClient(const LinkClientPtr& client);
  // Removes the first entry holding the same object; none: nothing.
  void removeLinkClient(const LinkClientPtr& client);
  // From another thread: ends the loop and returns once no pass runs any
  // more. From the driver's own thread (inside a tick or a handler): marks the
  // loop to end after this pass and returns at once.
  void stop();

  // Link clients listed to be driven.
  size_t linkClientCount();
  // Passes run so far, and how long the wait after the last one was allowed
  // to be (ms).
  uint64_t passes() const { return passes_.load(); }
  int lastWaitMs() const { return lastWaitMs_.load(); }
  // Non-blocking reactor passes made at the start of a pass so far.
  uint64_t reactorPolls() const { return reactorPolls_.load(); }

 protected:
  void threadProc() override;

 private:
  uint64_t nowMs();
  // One pass: heartbeats, the reactor (unless the wait just before it
  // polled the reactor and ran its handlers), the tick.
  void pass(std::list<LinkClientPtr>& driven, bool pollReactor);
  // Until a socket of the reactor is ready (its handlers run here) or
  // waitMs has passed; true when it waited on the reactor.
  bool waitForWork(int waitMs);

  Infra::CMutex reactorLock_;
  std::vector<Memory::SharedPtr<IReactorImp>> reactors_;
  std::atomic<bool> hasReactor_{false};  // reactors_ holds its one reactor
  const DriverTick tick_;
  std::list<LinkClientPtr> linkClients_;
  Infra::CMutex linkClientLock_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> stopping_{false};
  const DriverClock clock_;
  std::atomic<uint64_t> passes_{0};
  std::atomic<int> lastWaitMs_{0};
  std::atomic<uint64_t> reactorPolls_{0};
};

}  // namespace Tou
}  // namespace Vornex
