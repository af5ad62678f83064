#include "Proxy/LiveClientHandles.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Proxy/ProxyClient.h"
#include "platform/sync.h"

namespace Vornex {
namespace Tou {
namespace {

struct LiveClient {
  int calls = 0;
  bool released = false;
  bool awaited = false;  // a release waits for the calls in progress
};

using FreeThreads = std::list<std::unique_ptr<vxplat::ThreadHandle>>;

struct LiveClients {
  // At unload or exit the library's code must outlive every free: a free
  // thread is joined, not only seen past its last count.
  ~LiveClients() { finishFrees(); }
  void finishFrees();

  std::mutex lock;
  std::condition_variable callsDone;
  std::map<void*, LiveClient> clients;
  FreeThreads freeThreads;               // started, not joined yet
  std::vector<CProxyClient*> unstarted;  // released, no free thread could start
};

LiveClients& live() {
  static LiveClients set;
  return set;
}

std::atomic<FreeThreadStarter> g_startFreeThread{&vxplat::startThread};
std::atomic<void (*)()> g_freeThreadLastStep{nullptr};

// The calls the current thread is inside (a pointer, so nothing is left to
// destroy when the thread ends).
thread_local const ClientCall* t_innermostCall = nullptr;

// Clients left by a free thread that could not start; the caller is on a
// thread none of them stops.
void freeUnstarted(LiveClients& set) {
  std::vector<CProxyClient*> left;
  {
    std::lock_guard<std::mutex> guard(set.lock);
    left.swap(set.unstarted);
  }
  for (CProxyClient* client : left) delete client;
}

void LiveClients::finishFrees() {
  // A free may release another handle and so start another free thread.
  for (;;) {
    FreeThreads threads;
    {
      std::lock_guard<std::mutex> guard(lock);
      threads.swap(freeThreads);
    }
    freeUnstarted(*this);
    if (threads.empty()) return;
    for (const auto& thread : threads) {
      thread->wait(vxplat::kInfinite);
      thread->close();  // joins: the thread has left the library's code
    }
  }
}

unsigned freeClientBody(void* client) {
  delete static_cast<CProxyClient*>(client);
  freeUnstarted(live());
  if (void (*lastStep)() = g_freeThreadLastStep.load()) lastStep();
  return 0;
}

// Joins the free threads that are done already, so that the list stays as
// short as the frees under way. The caller holds the lock.
void joinEndedFreeThreads(FreeThreads& threads) {
  for (auto it = threads.begin(); it != threads.end();) {
    if ((*it)->finished()) {
      (*it)->close();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

// A client's threads are stopped and joined by its destructor: on one of
// the library's own threads that could be waiting for itself, so the free
// moves to a thread of its own there. If that thread cannot start, the
// client waits for a free that runs where it is safe, never here.
void freeClient(CProxyClient* client) {
  LiveClients& set = live();
  if (!vxplat::onLibraryThread()) {
    delete client;
    freeUnstarted(set);
    return;
  }
  std::lock_guard<std::mutex> guard(set.lock);
  joinEndedFreeThreads(set.freeThreads);
  auto thread = std::make_unique<vxplat::ThreadHandle>();
  if (g_startFreeThread.load()(*thread, &freeClientBody, client, 0, "Proxy Client Free"))
    set.freeThreads.push_back(std::move(thread));
  else
    set.unstarted.push_back(client);
}

}  // namespace

void setFreeThreadStarterForTest(FreeThreadStarter starter) {
  g_startFreeThread = starter != nullptr ? starter : &vxplat::startThread;
}

void setFreeThreadLastStepForTest(void (*step)()) { g_freeThreadLastStep = step; }

void addLiveClient(CProxyClient* client) {
  LiveClients& set = live();
  std::lock_guard<std::mutex> guard(set.lock);
  set.clients[client] = LiveClient{};
}

void releaseLiveClient(void* handle) {
  if (handle == nullptr) return;
  LiveClients& set = live();
  std::unique_lock<std::mutex> guard(set.lock);
  auto it = set.clients.find(handle);
  if (it == set.clients.end() || it->second.released) return;
  it->second.released = true;
  if (it->second.calls > 0) {
    // Inside a call (on this handle or any other) the call in progress
    // here may be one another release waits for, so two such releases
    // crosswise would wait for each other; on a library thread a call may
    // be waiting for this thread. Neither waits: the last call out frees.
    if (t_innermostCall != nullptr || vxplat::onLibraryThread()) return;
    it->second.awaited = true;
    set.callsDone.wait(guard, [&] { return it->second.calls == 0; });
  }
  set.clients.erase(it);
  guard.unlock();
  freeClient(static_cast<CProxyClient*>(handle));
}

ClientCall::ClientCall(void* handle) {
  if (handle == nullptr) return;
  LiveClients& set = live();
  {
    std::lock_guard<std::mutex> guard(set.lock);
    auto it = set.clients.find(handle);
    if (it == set.clients.end() || it->second.released) return;
    ++it->second.calls;
  }
  client_ = static_cast<CProxyClient*>(handle);
  outer_ = t_innermostCall;
  t_innermostCall = this;
}

ClientCall::~ClientCall() {
  if (client_ == nullptr) return;
  t_innermostCall = outer_;
  LiveClients& set = live();
  {
    std::lock_guard<std::mutex> guard(set.lock);
    auto it = set.clients.find(client_);
    if (--it->second.calls != 0 || !it->second.released) return;
    if (it->second.awaited) {
      set.callsDone.notify_all();  // the releasing thread frees it
      return;
    }
    set.clients.erase(it);
  }
  freeClient(client_);  // released without waiting: the last call out frees
}

}  // namespace Tou
}  // namespace Vornex
