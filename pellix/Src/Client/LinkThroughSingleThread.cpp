#include "Client/LinkThroughSingleThread.h"

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>

#include "Client/LinkThroughClientImpl.h"
#include "Client/StateNameRegistry.h"
#include "Infra3/ExitReleased.h"
#include "P2PSDK/UdpClient.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

namespace {

std::atomic<CLinkThroughSingleThread*> gThread{nullptr};
std::atomic<bool> gThreadReleased{false};

}  // namespace

Infra::CMutex& CLinkThroughSingleThread::creationLock() {
  static Infra::CMutex lock;
  return lock;
}

CLinkThroughSingleThread* CLinkThroughSingleThread::instance() {
  CLinkThroughSingleThread* thread = gThread.load(std::memory_order_acquire);
  if (thread || gThreadReleased.load()) return thread;
  Infra::CMutexGuard guard(creationLock());
  thread = gThread.load(std::memory_order_acquire);
  if (thread || gThreadReleased.load()) return thread;
  // What the driven clients use while they are released at exit must be set
  // up before this thread's exit handler is registered, so that it is torn
  // down after it: the UDP-client thread (with its creation lock) and the
  // crypto library's per-thread state, and the state names a released link
  // logs.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  CUdpClientSingleThread::instance();
  CStateNameRegistry::instance();
  thread = new CLinkThroughSingleThread;
  gThread.store(thread, std::memory_order_release);
  if (Infra::atModuleExit(&CLinkThroughSingleThread::stop) != 0)
    SIG_LOG(1, "CLinkThroughSingleThread atexit failed\n");
  return thread;
}

void CLinkThroughSingleThread::stop() {
  gThreadReleased.store(true);
  CLinkThroughSingleThread* thread = gThread.exchange(nullptr, std::memory_order_acq_rel);
  if (!thread) return;
  if (!thread->isStopped()) {
    thread->destroyThread();
    thread->joinThread();
  }
  delete thread;
}

CLinkThroughSingleThread::CLinkThroughSingleThread() : CThread("link through client thread", 64, 0, 0) {
  createThread();
  SIG_LOG(4, "link through client thread create\n");
}

CLinkThroughSingleThread::~CLinkThroughSingleThread() {
  if (!isStopped()) {
    destroyThread();
    joinThread();
  }
  SIG_LOG(2, "Stop CLinkThroughSingleThread\n");
  std::list<ClientPtr> released;
  {
    Infra::CMutexGuard guard(lock_);
    released.swap(clients_);
  }
}

void CLinkThroughSingleThread::addClient(const ClientPtr& client) {
  Infra::CMutexGuard guard(lock_);
  clients_.push_back(client);
}

void CLinkThroughSingleThread::removeClient(const ClientPtr& client) {
  ClientPtr released;  // a last reference goes after the lock
  Infra::CMutexGuard guard(lock_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client.get()) {
      released = *it;
      clients_.erase(it);
      return;
    }
  }
}

bool CLinkThroughSingleThread::holdsForTest(const CLinkThroughClientImpl* client) {
  Infra::CMutexGuard guard(lock_);
  for (const ClientPtr& held : clients_)
    if (held.get() == client) return true;
  return false;
}

void CLinkThroughSingleThread::threadProc() {
  while (looping()) {
    std::list<ClientPtr> copy;
    {
      Infra::CMutexGuard guard(lock_);
      copy = clients_;
    }
    for (const ClientPtr& client : copy) {
      if (!looping()) break;
      if (!client->heartbeat()) removeClient(client);
    }
    copy.clear();
    CThread::sleep(passIntervalMs);
  }
}

}  // namespace Tou
}  // namespace Vornex
