// The datagram endpoint a P2P client owns for asynchronous signalling, and
// the process-wide "udp client thread" meant to poll such clients. Nothing
// in the library registers a client with the thread: it is created by the
// first CUdpClient::close and loops over an empty list until exit.
#pragma once

#include <cstdint>
#include <list>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

class IUdpClientNotify {
 public:
  virtual ~IUdpClientNotify() {}
  virtual void onReadable() {}
  virtual void onTimer() {}
  virtual void onClose() {}
  virtual void onTimeout() {}
};

class CUdpClient {
 public:
  // Opens the client's datagram socket (unbound until its first send).
  explicit CUdpClient(IUdpClientNotify* notify);
  virtual ~CUdpClient();
  CUdpClient(const CUdpClient&) = delete;
  CUdpClient& operator=(const CUdpClient&) = delete;

  // One datagram, clear (mode 0) or enciphered (modes 1 to 3). Bytes sent,
  // negative on failure or without a socket. The destination is remembered.
  int sendTo(const char* data, unsigned length, const DAZEzaruz::Address& to, int mode);
  // One queued datagram without waiting: bytes (> 0), 0 for none, negative
  // on failure or without a socket.
  int recvFrom(char* buffer, int size, DAZEzaruz::Address& from, int mode);
  // True when `from` is one of the last destinations of sendTo.
  bool sentTo(const DAZEzaruz::Address& from);

  // The poll callback: readable, timer, then the idle check at this second.
  bool onPoll();
  bool onPollAt(uint64_t nowSec);
  // Unregisters the poll callback, drops the socket and tells the owner,
  // which may destroy this client inside that call.
  void close();

  void setIdleTimeout(int seconds) { idleTimeoutSec_ = seconds; }
  void recordActivity(uint64_t nowSec) { lastActivitySec_ = nowSec; }

 private:
  enum { kRememberedDestinations = 8 };

  IUdpClientNotify* notify_;
  Memory::SharedPtr<DAZEzaruz::Socket> socket_;
  int idleTimeoutSec_ = 0;
  uint64_t lastActivitySec_ = 0;
  Infra::CMutex destinationsLock_;
  std::list<DAZEzaruz::Address> destinations_;
};

typedef Utils::TDelegate<bool()> UdpPollEntry;

class CUdpClientSingleThread : public Infra::CThread {
 public:
  // Created and started on first use; null once stop() has run.
  static CUdpClientSingleThread* instance();
  // Guards the singleton's creation; built by the library's load table.
  static Infra::CMutex& creationLock();
  // Removes the first entry equal to `entry`; nothing when there is none.
  void removeDelegate(const UdpPollEntry& entry);
  // Exit handler (process exit or library unload): ends the loop, waits for
  // the thread and frees it.
  static void stop();
  // Internal, for tests only: the library adds no entry.
  void addDelegateForTest(const UdpPollEntry& entry);
  // One pass over the entries, as the thread makes every 10 ms.
  void pollOnce();

 private:
  CUdpClientSingleThread();
  ~CUdpClientSingleThread() override;
  void threadProc() override;

  Infra::CMutex lock_;
  std::list<UdpPollEntry> entries_;
};

}  // namespace Tou
}  // namespace Vornex
