// CProxyEventDriver: the "Proxy Event Driver" thread of one login. Every
// 10 ms it drives the link clients of the login's newly mapped ports, runs
// one non-blocking pass of the login's socket reactor (whose handlers accept
// local connections on the mapped ports) and calls its owner's tick, all on
// this one thread.
#pragma once

#include <atomic>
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

class CProxyEventDriver : public Infra::CThread {
 public:
  typedef Memory::SharedPtr<CLinkThroughClient> LinkClientPtr;

  // Starts the thread: it runs when the constructor returns.
  explicit CProxyEventDriver(const DriverTick& tick);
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

 protected:
  void threadProc() override;

 private:
  Infra::CMutex reactorLock_;
  std::vector<Memory::SharedPtr<IReactorImp>> reactors_;
  std::atomic<bool> hasReactor_{false};  // reactors_ holds its one reactor
  const DriverTick tick_;
  std::list<LinkClientPtr> linkClients_;
  Infra::CMutex linkClientLock_;
  std::atomic<bool> exited_{false};
};

}  // namespace Tou
}  // namespace Vornex
