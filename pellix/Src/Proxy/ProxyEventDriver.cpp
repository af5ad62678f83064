#include "Proxy/ProxyEventDriver.h"

#include <algorithm>

#include "Proxy/LinkThroughClient.h"

namespace Vornex {
namespace Tou {

namespace {

const int kPassMs = 10;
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

CProxyEventDriver::CProxyEventDriver(const DriverTick& tick)
    : CThread("Proxy Event Driver", 64, 0, 0), tick_(tick) {
  createThread();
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
  Infra::CMutexGuard guard(linkClientLock_);
  linkClients_.push_back(client);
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
  destroyThread();
  // On its own thread the loop ends after the current pass; waiting here
  // would wait for ever.
  if (CThread::currentThreadId() == threadId()) return;
  while (!exited_.load()) CThread::sleep(kStopPollMs);
}

void CProxyEventDriver::threadProc() {
  std::list<LinkClientPtr> driven;
  while (looping()) {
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
    if (reactorLock_.tryEnter()) {
      for (const Memory::SharedPtr<IReactorImp>& reactor : reactors_) {
        timeval none = {0, 0};
        reactor->dispatch(&none);
      }
      reactorLock_.leave();
    }
    tick_();
    CThread::sleep(kPassMs);
  }
  // The last references this thread holds go before the loop counts as
  // ended, so nothing of a link client runs here after stop returns.
  driven.clear();
  exited_.store(true);
}

}  // namespace Tou
}  // namespace Vornex
