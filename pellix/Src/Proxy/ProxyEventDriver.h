// CProxyEventDriver: the "Proxy Event Driver" thread of one login. A pass
// drives the link clients of the login's newly mapped ports, runs one
// non-blocking pass of the login's socket reactor (whose handlers accept
// local connections on the mapped ports) and calls its owner's tick, all on
// this one thread. Between passes it waits on the reactor's sockets (a
// connection to a mapped port is accepted, and its pass runs, at once) for
// what is left of the period: a pass starts at most 10 ms after the last
// one started, so the heartbeats and time-outs of the tick keep their pace.
//
// An owner that says how long its tick has nothing to do (DriverIdle) lets
// the driver rest that long instead, at most kMaxRestMs, while no link
// client is driven. Whatever another thread does that gives the tick work
// is followed by wake(), which ends a rest at once; passes still start at
// least kPassMs apart, so a deadline is served at the first pass after it
// as with the fixed period, and a missed wake costs at most one rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
// Asked on the driver thread after a pass: milliseconds from now until the
// owner's tick next has work (kPassMs or less: keep the period).
typedef Utils::TDelegate<int()> DriverIdle;

class CProxyEventDriver : public Infra::CThread {
 public:
  typedef Memory::SharedPtr<CLinkThroughClient> LinkClientPtr;

  // The longest time from the start of one pass to the start of the next.
  static constexpr int kPassMs = 10;
  // The longest rest, so that a missed wake-up costs at most this.
  static constexpr int kMaxRestMs = 1000;

  // Starts the thread: it runs when the constructor returns. The period is
  // measured on `clock` (empty: the monotonic clock). Without `idle` the
  // driver never rests beyond the period.
  explicit CProxyEventDriver(const DriverTick& tick, const DriverClock& clock = DriverClock(),
                             const DriverIdle& idle = DriverIdle());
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
  // Any thread, after changing what the tick will find: a rest ends at
  // once (the period's wait is left alone). No lock is taken.
  void wake();
  // wake() for holders that may outlive the driver (a tunnel's channel
  // threads): it keeps what it needs alive. Makes the reactor.
  std::function<void()> waker();

  // Link clients listed to be driven.
  size_t linkClientCount();
  // Passes run so far, and how long the wait after the last one was allowed
  // to be (ms).
  uint64_t passes() const { return passes_.load(); }
  int lastWaitMs() const { return lastWaitMs_.load(); }
  // Non-blocking reactor passes made at the start of a pass so far.
  uint64_t reactorPolls() const { return reactorPolls_.load(); }
  // Rests begun, and those that ended before their time (a wake-up or a
  // socket); whether a rest is under way.
  uint64_t rests() const { return rests_.load(); }
  uint64_t restsCutShort() const { return restsCutShort_.load(); }
  bool resting() const { return resting_->load(); }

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
  // After a pass that began at `started`: rests as long as the owner's tick
  // has nothing to do (true), or answers false at once when the period
  // applies (a link client is driven, or the tick has work within it).
  bool rest(uint64_t started, const std::list<LinkClientPtr>& driven);

  Infra::CMutex reactorLock_;
  std::vector<Memory::SharedPtr<IReactorImp>> reactors_;
  std::atomic<bool> hasReactor_{false};  // reactors_ holds its one reactor
  const DriverTick tick_;
  std::list<LinkClientPtr> linkClients_;
  Infra::CMutex linkClientLock_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> stopping_{false};
  const DriverClock clock_;
  const DriverIdle idle_;
  // Set before the owner is asked and cleared after the rest: a wake() that
  // reads it set comes after the answer began and must end the rest.
  // Shared with the wakers handed out.
  const std::shared_ptr<std::atomic<bool>> resting_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> rests_{0};
  std::atomic<uint64_t> restsCutShort_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<int> lastWaitMs_{0};
  std::atomic<uint64_t> reactorPolls_{0};
};

}  // namespace Tou
}  // namespace Vornex
