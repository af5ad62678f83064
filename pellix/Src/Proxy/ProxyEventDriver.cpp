#include "Proxy/ProxyEventDriver.h"

#include <algorithm>

#include "Infra3/Time.h"
#include "Proxy/LinkThroughClient.h"

namespace Vornex {
namespace Tou {

namespace {

const int kStopPollMs = 20;

// Erases the first entry holding the object; the caller holds the list's lock.
void eraseFirst(std::list<CProxyEventDriver::LinkClientPtr>& list,
                const CProxyEventDriver::LinkClientPtr& client) {
  auto it = std::find_if(list.begin(), list.end(), [&](const CProxyEventDriver::LinkClientPtr& e) {
    return e.get() == client.get();
  });
  if (it != list.end()) list.erase(it);
}

}  // namespace

CProxyEventDriver::CProxyEventDriver(const DriverTick& tick, const DriverClock& clock,
                                     const DriverIdle& idle)
    : CThread("Proxy Event Driver", 64, 0, 0), tick_(tick), clock_(clock), idle_(idle) {
  createThread();
}

uint64_t CProxyEventDriver::nowMs() {
  return clock_.empty() ? Infra::monotonicMilliseconds() : clock_();
}

CProxyEventDriver::~CProxyEventDriver() {
  if (CThread::currentThreadId() != threadId()) stop();
  Infra::CMutexGuard guard(linkClientLock_);
  linkClients_.clear();
}

Memory::SharedPtr<IReactorImp> CProxyEventDriver::getReactor() {
  if (!hasReactor_.load(std::memory_order_acquire)) {
    Infra::CMutexGuard guard(reactorLock_);
    if (reactors_.empty()) {
      reactors_.push_back(createReactor(2));
      hasReactor_.store(true, std::memory_order_release);
    }
  }
  // The vector never changes once it holds its reactor.
  return reactors_.front();
}

void CProxyEventDriver::addLinkClient(const LinkClientPtr& client) {
  {
    Infra::CMutexGuard guard(linkClientLock_);
    linkClients_.push_back(client);
  }
  wake();  // a driven client needs the period
}

void CProxyEventDriver::removeLinkClient(const LinkClientPtr& client) {
  Infra::CMutexGuard guard(linkClientLock_);
  eraseFirst(linkClients_, client);
}

size_t CProxyEventDriver::linkClientCount() {
  Infra::CMutexGuard guard(linkClientLock_);
  return linkClients_.size();
}

void CProxyEventDriver::stop() {
  if (isStopped()) return;
  stopping_.store(true);
  if (hasReactor_.load(std::memory_order_acquire)) reactors_.front()->wake();
  destroyThread();
  // On its own thread the loop ends after the current pass; waiting here
  // would wait for ever.
  if (CThread::currentThreadId() == threadId()) return;
  while (!exited_.load()) CThread::sleep(kStopPollMs);
}

// The fence orders the caller's change before the flag is read (it may be
// a plain or release store): either the owner's answer sees the change, or
// this sees the flag the driver set before asking.
void CProxyEventDriver::wake() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (resting_->load() && hasReactor_.load(std::memory_order_acquire)) reactors_.front()->wake();
}

std::function<void()> CProxyEventDriver::waker() {
  const Memory::SharedPtr<IReactorImp> reactor = getReactor();
  const std::shared_ptr<std::atomic<bool>> resting = resting_;
  return [reactor, resting] {
    std::atomic_thread_fence(std::memory_order_seq_cst);  // as in wake()
    if (resting->load()) reactor->wake();
  };
}

void CProxyEventDriver::pass(std::list<LinkClientPtr>& driven, bool pollReactor) {
  // Never wait for the list: a caller adding or removing a client holds it
  // only briefly, and the previous copy serves this pass.
  if (linkClientLock_.tryEnter()) {
    driven = linkClients_;
    linkClientLock_.leave();
  }
  for (const LinkClientPtr& client : driven) {
    if (client->heartbeat()) continue;
    Infra::CMutexGuard guard(linkClientLock_);
    eraseFirst(linkClients_, client);
  }
  if (pollReactor && reactorLock_.tryEnter()) {
    for (const Memory::SharedPtr<IReactorImp>& reactor : reactors_) {
      timeval none = {0, 0};
      reactor->dispatch(&none);
      reactorPolls_.fetch_add(1);
    }
    reactorLock_.leave();
  }
  tick_();
  passes_.fetch_add(1);
}

bool CProxyEventDriver::waitForWork(int waitMs) {
  if (waitMs <= 0) return false;
  // The reactor, once made, never changes: it is read without the lock.
  if (!hasReactor_.load(std::memory_order_acquire)) {
    CThread::sleep(waitMs);
    return false;
  }
  timeval wait = {waitMs / 1000, (waitMs % 1000) * 1000};
  reactors_.front()->dispatch(&wait);
  return true;
}

bool CProxyEventDriver::rest(uint64_t started, const std::list<LinkClientPtr>& driven) {
  // Only on a reactor made before: stop() wakes the rest through it.
  if (idle_.empty() || !driven.empty() || !hasReactor_.load(std::memory_order_acquire)) return false;
  resting_->store(true);
  const int idleMs = idle_();
  if (idleMs <= kPassMs || !looping() || stopping_.load()) {
    resting_->store(false);
    return false;
  }
  const int restMs = std::min(idleMs, kMaxRestMs);
  // Its length before its count: whoever sees the rest counted reads its
  // length, not the wait of the pass before it.
  lastWaitMs_.store(restMs);
  rests_.fetch_add(1);
  const uint64_t from = Infra::monotonicMilliseconds();
  timeval wait = {restMs / 1000, (restMs % 1000) * 1000};
  const int handled = reactors_.front()->dispatch(&wait);
  resting_->store(false);
  // A wait that times out never ends early; the margin covers the rounding
  // of the millisecond clock.
  if (Infra::monotonicMilliseconds() + 2 < from + static_cast<uint64_t>(restMs)) restsCutShort_.fetch_add(1);
  // A wake-up right after a pass waits out the period (wakes that arrive
  // meanwhile do not end that wait), so passes stay kPassMs apart however
  // often other threads wake the driver; a handler that ran (a connection
  // accepted) gets its pass at once.
  const uint64_t due = started + kPassMs;
  for (int ran = handled; ran <= 0 && looping() && !stopping_.load();) {
    const uint64_t now = nowMs();
    if (now >= due) break;
    timeval left = {0, static_cast<long>(std::min<uint64_t>(due - now, kPassMs) * 1000)};
    ran = reactors_.front()->dispatch(&left);
  }
  return true;
}

void CProxyEventDriver::threadProc() {
  std::list<LinkClientPtr> driven;
  bool reactorWaited = false;
  while (looping() && !stopping_.load()) {
    const uint64_t started = nowMs();
    // The wait that ended a moment ago ran the handlers of whatever was
    // ready: a second look at once would find nothing (one system call a
    // pass saved). A pass that took its whole period had no wait: it looks.
    pass(driven, !reactorWaited);
    reactorWaited = false;
    if (looping() && !stopping_.load() && rest(started, driven)) {
      reactorWaited = true;
      continue;
    }
    // What is left of the period; nothing when the pass took all of it.
    const uint64_t now = nowMs();
    const uint64_t due = started + kPassMs;
    const int waitMs = now >= due ? 0 : static_cast<int>(std::min<uint64_t>(due - now, kPassMs));
    lastWaitMs_.store(waitMs);
    if (looping() && !stopping_.load()) reactorWaited = waitForWork(waitMs);
  }
  // The last references this thread holds go before the loop counts as
  // ended, so nothing of a link client runs here after stop returns.
  driven.clear();
  exited_.store(true);
}

}  // namespace Tou
}  // namespace Vornex
