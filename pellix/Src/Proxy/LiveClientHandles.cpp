#include "Proxy/LiveClientHandles.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "Proxy/ProxyClient.h"
#include "platform/thread.h"

namespace Vornex {
namespace Tou {
namespace {

struct LiveClient {
  int calls = 0;
  bool released = false;
  bool awaited = false;  // a release waits for the calls in progress
};

struct LiveClients {
  // At unload or exit: not before the frees handed to threads of their own
  // are done.
  ~LiveClients() {
    std::unique_lock<std::mutex> guard(lock);
    freed.wait(guard, [&] { return freeing == 0; });
  }
  std::mutex lock;
  std::condition_variable callsDone;
  std::map<void*, LiveClient> clients;
  int freeing = 0;  // frees running on threads of their own
  std::condition_variable freed;
};

LiveClients& live() {
  static LiveClients set;
  return set;
}

// The calls the current thread is inside (a pointer, so nothing is left to
// destroy when the thread ends).
thread_local const ClientCall* t_innermostCall = nullptr;

bool insideCallOn(const void* handle) {
  for (const ClientCall* call = t_innermostCall; call != nullptr; call = call->outer())
    if (call->client() == handle) return true;
  return false;
}

unsigned freeClientBody(void* client) {
  delete static_cast<CProxyClient*>(client);
  LiveClients& set = live();
  std::lock_guard<std::mutex> guard(set.lock);
  --set.freeing;
  set.freed.notify_all();
  return 0;
}

// A client's threads are stopped and joined by its destructor: on one of
// the library's own threads that could be waiting for itself, so the free
// moves to a thread of its own there.
void freeClient(CProxyClient* client) {
  if (!vxplat::onLibraryThread()) {
    delete client;
    return;
  }
  LiveClients& set = live();
  {
    std::lock_guard<std::mutex> guard(set.lock);
    ++set.freeing;
  }
  vxplat::ThreadHandle reaper;
  if (!vxplat::startThread(reaper, &freeClientBody, client, 0, "Proxy Client Free")) freeClientBody(client);
  reaper.close();  // it ends by itself
}

}  // namespace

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
    // A release from inside a call on this handle, or on a library thread
    // that a call may be waiting for, would wait for itself.
    if (insideCallOn(handle) || vxplat::onLibraryThread()) return;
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
