// CLinkThroughSingleThread: the process-wide "link through client thread"
// that drives the link clients of second P2P tries every 20 ms and drops each
// once none of its kinds runs any more. The list lock is held only to copy,
// add or remove entries; heartbeats run outside it.
#pragma once

#include <cstddef>
#include <list>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Memory/SharedPtr.h"

namespace Vornex {
namespace Tou {

class CLinkThroughClientImpl;

class CLinkThroughSingleThread : public Infra::CThread {
 public:
  typedef Memory::SharedPtr<CLinkThroughClientImpl> ClientPtr;
  enum : int { passIntervalMs = 20 };

  // Created and started on first use, stop() registered as exit handler;
  // null once stop() has run.
  static CLinkThroughSingleThread* instance();
  // Guards the singleton's creation.
  static Infra::CMutex& creationLock();
  // Exit handler (process exit or library unload): ends the loop, joins the
  // thread and frees it with the clients it still lists.
  static void stop();

  void addClient(const ClientPtr& client);
  // Removes the first entry holding the same object; nothing when absent.
  void removeClient(const ClientPtr& client);
  // For tests: whether the list holds the object.
  bool holdsForTest(const CLinkThroughClientImpl* client);

 private:
  CLinkThroughSingleThread();
  ~CLinkThroughSingleThread() override;
  void threadProc() override;

  Infra::CMutex lock_;
  std::list<ClientPtr> clients_;
};

}  // namespace Tou
}  // namespace Vornex
