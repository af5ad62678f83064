// The handles the flat layer made and has not freed yet, and the calls in
// progress on each. A call holds its client alive: a release waits for the
// calls in progress, or, when it cannot wait (it comes from inside a call on
// any handle, or from a thread of the library), leaves the free to the last
// call out. A released handle takes no new calls.
//
// A free that would run on one of the library's threads (which the client's
// destructor may stop and join) moves to a thread of its own; unload joins
// every such thread before the library's code goes. When that thread cannot
// be started, the client waits for the next free made off the library's
// threads, for the next free thread, or for unload.
//
// Locks: one mutex, held only to look a handle up, count a call in or out,
// mark a release and keep the free threads; never while a client's own code
// runs or while a free thread is joined.
#pragma once

#include "platform/thread.h"

namespace Vornex {
namespace Tou {

class CProxyClient;

// Enters a new client into the set.
void addLiveClient(CProxyClient* client);

// Marks the handle released and frees its client once no call is in
// progress on it. A null, unknown or already released handle is ignored.
void releaseLiveClient(void* handle);

// Test seams (null restores the default): how a free thread is started,
// and a step a free thread runs after its frees, as the last thing before
// it ends.
using FreeThreadStarter = bool (*)(vxplat::ThreadHandle&, vxplat::ThreadEntry, void*, int, const char*);
void setFreeThreadStarterForTest(FreeThreadStarter starter);
void setFreeThreadLastStepForTest(void (*step)());

// One call on a handle, for the call's lifetime: client() is null when the
// handle is null, unknown or released.
class ClientCall {
 public:
  explicit ClientCall(void* handle);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  CProxyClient* client() const { return client_; }

  // The calls this thread is inside, innermost first.
  const ClientCall* outer() const { return outer_; }

 private:
  CProxyClient* client_ = nullptr;
  const ClientCall* outer_ = nullptr;
};

}  // namespace Tou
}  // namespace Vornex
