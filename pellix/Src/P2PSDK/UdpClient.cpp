/*
 * Sends and receives datagrams through one socket, remembering recent destinations, and runs
 * registered poll callbacks on a single lazily created thread about every 10 ms. A poll passes
 * events to the owner's notify object: readable, timer, then the idle time-out. Closing a client
 * takes its callback off the thread first, drops the socket next and tells the owner last. Two
 * atomics tie creation and shutdown of the thread together, so a caller after shutdown gets null
 * instead of a new thread.
 */
#include "P2PSDK/UdpClient.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Infra3/ExitReleased.h"
#include "Infra3/Time.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalExchange.h"
#include "P2PSDK/SignalCipher.h"

namespace Vornex {
namespace Tou {
namespace {

using DAZEzaruz::Address;
using DAZEzaruz::Socket;

// Stored only after the thread has been started, so a non-null load with acquire order sees a
// finished object.
std::atomic<CUdpClientSingleThread*> gThread{nullptr};
std::atomic<bool> gThreadReleased{false};

}  // namespace

CUdpClient::CUdpClient(IUdpClientNotify* notify) : notify_(notify) {
  Memory::SharedPtr<Socket> socket(new Socket(1));
  // When creation fails socket_ stays null, and sendTo and recvFrom then return -1.
  if (socket->createSocket(Address("0.0.0.0", 0)) >= 0) socket_ = socket;
}

CUdpClient::~CUdpClient() {
  notify_ = nullptr;
  socket_.reset();
}

int CUdpClient::sendTo(const char* data, unsigned length, const Address& to, int mode) {
  Memory::SharedPtr<Socket> socket = socket_;
  if (!socket || !data) return -1;
  {
    Infra::CMutexGuard guard(destinationsLock_);
    bool known = false;
    for (const Address& a : destinations_) known = known || sameEndpoint(a, to);
    if (!known) {
      // A repeated destination does not move forward, so a ninth distinct address pushes out the
      // one added first, however recently it was used.
      destinations_.push_front(to);
      if (destinations_.size() > kRememberedDestinations) destinations_.pop_back();
    }
  }
  return sendToWithMode(*socket, data, static_cast<int>(length), to, mode);
}

int CUdpClient::recvFrom(char* buffer, int size, Address& from, int mode) {
  Memory::SharedPtr<Socket> socket = socket_;
  if (!socket || !buffer || size < 2) return -1;
  return recvFromWithMode(*socket, buffer, size, from, 0, mode);
}

bool CUdpClient::sentTo(const Address& from) {
  Infra::CMutexGuard guard(destinationsLock_);
  for (const Address& a : destinations_)
    if (sameEndpoint(a, from)) return true;
  return false;
}

bool CUdpClient::onPoll() { return onPollAt(Infra::monotonicMilliseconds() / 1000); }

bool CUdpClient::onPollAt(uint64_t nowSec) {
  if (notify_) notify_->onReadable();
  if (notify_) notify_->onTimer();
  if (lastActivitySec_ != 0) {
    // Signed, so that a clock that stepped back (90 after 100 gives -10) also counts as expired.
    // With the default limit of 0, the first poll after recorded activity expires.
    int64_t elapsed = static_cast<int64_t>(nowSec - lastActivitySec_);
    if (elapsed >= idleTimeoutSec_ || elapsed < 0) {
      // Cleared before the call, so one idle period is reported once, until recordActivity sets a
      // new stamp.
      lastActivitySec_ = 0;
      if (notify_) notify_->onTimeout();
    }
  }
  // True keeps the entry in pollOnce's list.
  return true;
}

void CUdpClient::close() {
  UdpPollEntry entry = UdpPollEntry::fromMember<&CUdpClient::onPoll>(this);
  if (CUdpClientSingleThread* thread = CUdpClientSingleThread::instance()) thread->removeDelegate(entry);
  socket_.reset();
  IUdpClientNotify* notify = notify_;
  if (notify) notify->onClose();  // may destroy this client: nothing after it
}

CUdpClientSingleThread::CUdpClientSingleThread() : CThread("udp client thread", 64, 0, 0) {
  SIG_LOG(4, "%p create udp client thread\n", static_cast<void*>(this));
}

CUdpClientSingleThread::~CUdpClientSingleThread() {
  if (!isStopped()) destroyThread();
  SIG_LOG(2, "%p Stop CUdpClientSingleThread\n", static_cast<void*>(this));
  Infra::CMutexGuard guard(lock_);
  entries_.clear();
}

Infra::CMutex& CUdpClientSingleThread::creationLock() {
  static Infra::CMutex lock;
  return lock;
}

CUdpClientSingleThread* CUdpClientSingleThread::instance() {
  CUdpClientSingleThread* thread = gThread.load(std::memory_order_acquire);
  if (thread || gThreadReleased.load()) return thread;
  Infra::CMutexGuard guard(creationLock());
  // Another caller may have created the thread while this one waited for the lock.
  thread = gThread.load(std::memory_order_acquire);
  if (thread || gThreadReleased.load()) return thread;
  thread = new CUdpClientSingleThread;
  thread->createThread();
  gThread.store(thread, std::memory_order_release);
  if (Infra::atModuleExit(&CUdpClientSingleThread::stop) != 0)
    SIG_LOG(1, "CUdpClientSingleThread atexit failed\n");
  return thread;
}

void CUdpClientSingleThread::stop() {
  gThreadReleased.store(true);
  // The exchange hands the pointer to one caller only, so a second stop() finds null and deletes
  // nothing.
  CUdpClientSingleThread* thread = gThread.exchange(nullptr, std::memory_order_acq_rel);
  if (!thread) return;
  if (!thread->isStopped()) {
    thread->destroyThread();
    // The loop must have ended before the delete, since it uses lock_ and entries_.
    thread->joinThread();
  }
  delete thread;
}

void CUdpClientSingleThread::removeDelegate(const UdpPollEntry& entry) {
  Infra::CMutexGuard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (*it == entry) {
      entries_.erase(it);
      return;
    }
  }
}

void CUdpClientSingleThread::addDelegateForTest(const UdpPollEntry& entry) {
  Infra::CMutexGuard guard(lock_);
  entries_.push_back(entry);
}

void CUdpClientSingleThread::pollOnce() {
  Infra::CMutexGuard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A callback that returns false is unregistered. It runs under lock_, so a removal from
    // another thread waits for the whole pass.
    if (!(*it)())
      it = entries_.erase(it);
    else
      ++it;
  }
}

void CUdpClientSingleThread::threadProc() {
  while (looping()) {
    pollOnce();
    CThread::sleep(10);
  }
}

}  // namespace Tou
}  // namespace Vornex
