// CMultiStunClient: the process-wide NAT port-allocation prober. It asks the
// P2P server for the platform's probe service and a run of ports, probes each
// port from one socket, and derives valueT, the smallest step between the
// external ports the service saw. Its thread ("multi stun client thread")
// also answers queued NAT-information requests one per 120 s and ticks the
// device-information cache. Everything reads "now" through the link clock.
// Between ticks the thread sleeps until the earliest deadline of its state,
// its requests and the cache, or until its socket has a datagram or a new
// server or request wakes it; ticks stay at least 10 ms apart (with a link
// clock of its own installed, a tick every 10 ms as before).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Infra3/Mutex.h"
#include "Infra3/Semaphore.h"
#include "Infra3/Thread.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkRecords.h"
#include "platform/ready_set.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

enum MultiStunState : int {
  multiStunIdle = 0,
  multiStunQueryServer = 1,
  multiStunWaitServer = 2,
  multiStunStartProbe = 3,
  multiStunWaitProbe = 4,
  multiStunCalculate = 5,
  multiStunWaitRecheck = 6
};

enum : int { natValueTUnknown = 0xfffffff };

typedef Utils::TDelegate<void()> NatInfoRequest;

class CMultiStunClient : public Infra::CThread {
 public:
  // The singleton; the first call builds it, starts its thread and registers
  // stop() as an exit handler. Null once stop() has run.
  static CMultiStunClient* instance();
  // Guards the singleton's creation; built by the library's load table.
  static Infra::CMutex& creationLock();
  // Exit handler (process exit or library unload): stops and joins the
  // singleton's thread and frees it.
  static void stop();

  // startThread false builds an object that only moves on tick() (tests).
  explicit CMultiStunClient(bool startThread);
  ~CMultiStunClient() override;

  void setServerInfo(const P2PServerInfo& server);
  // valueT once the first result is in or after about `ms` ms.
  int waitNatInfo(int ms);
  int getValueT() const { return valueT_.load(); }
  int getRealValueT() const { return realValueT_.load(); }
  // False when the key is queued already. The callback runs on the prober's
  // thread under the request lock, so once removeRequest returns it never runs.
  bool addRequest(uint64_t key, const NatInfoRequest& callback);
  void removeRequest(const NatInfoRequest& callback);

  // One pass of the thread body at `now`.
  void tick(uint64_t now);
  // The earliest link time after `now`'s tick at which a tick has work
  // (`now`: at the usual pace); UINT64_MAX: only a datagram or a wake-up.
  uint64_t nextDueMs(uint64_t now);
  // The thread's ticks so far, and its sleeps ended by a datagram or a
  // wake-up (tests).
  uint64_t ticksForTest() const { return ticks_.load(); }
  uint64_t wakeUpsForTest() const { return wakeUps_.load(); }

  // For tests.
  int stateForTest();
  // The next queued request is answered at once, as after 120 s: a test
  // process runs many labs, each of which asks as a fresh process would.
  void forgetLastAnswerForTest();
  uint32_t checkIntervalForTest() const { return checkIntervalMs_; }
  uint16_t localPortForTest();

 protected:
  void threadProc() override;

 private:
  typedef Memory::SharedPtr<DAZEzaruz::Socket> SocketPtr;

  void onWaitNatInfo();
  // Until the next tick is due, a datagram comes or a wake-up.
  void sleepUntilDue(uint64_t now);
  int readState();
  void setState(int state);
  P2PServerInfo serverCopy();
  void sendOnlineRequest(uint64_t now);
  void recvMessage();
  bool dealServerMessage(const char* bytes, int length, const DAZEzaruz::Address& from);
  void generateSequence();
  void startStun(uint64_t now);
  bool dealStunMessage(const char* bytes, int length, unsigned short fromPort);
  void calculateValueT();
  void answerRequest(uint64_t now);
  static SocketPtr makeSocket();

  SocketPtr socket_;
  std::atomic<int> valueT_{1};
  std::atomic<int> realValueT_{natValueTUnknown};
  P2PServerInfo server_;
  std::string serverIp_;
  unsigned short serverPort_ = 0;
  std::string stunIp_ = "0.0.0.0";
  std::vector<uint32_t> probePorts_;
  Infra::CMutex stateLock_;
  int state_ = multiStunIdle;
  bool reuseSequence_ = false;
  uint64_t cycleTimeMs_ = 0;
  uint64_t onlineBackoffMs_ = 0;
  uint64_t deadlineMs_ = 0;
  std::vector<uint32_t> mappedPorts_;
  std::map<uint32_t, uint32_t> probeSeq_;
  uint64_t lastAnswerMs_ = 0;
  Infra::CMutex requestLock_;
  std::map<uint64_t, NatInfoRequest> requests_;
  int64_t requestIntervalMs_ = 120000;
  uint32_t checkIntervalMs_ = 180000;
  uint64_t serverInfoTimeMs_ = 0;
  vxplat::ReadySet waitSet_;
  int watchedFd_ = -1;
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> wakeUps_{0};
  std::atomic<bool> firstResult_{false};
  Infra::CSemaphore firstResultSignal_{0};
};

}  // namespace Tou
}  // namespace Vornex
