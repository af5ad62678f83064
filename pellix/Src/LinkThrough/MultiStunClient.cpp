/*
 * Measures how the local NAT assigns ports and publishes the result as valueT. One thread repeats
 * tick, which reads waiting datagrams, takes a step of the state machine, answers at most one
 * callback request and drives the device-information manager; it then sleeps until the next
 * deadline or a wake-up. A cycle takes a probe service's address from the configured server, sends
 * numbered probes from one socket to several of its ports, and compares the mapped ports that come
 * back. Other threads hand in settings and requests under stateLock_ and requestLock_ and read the
 * result through atomics.
 */
#include "LinkThrough/MultiStunClient.h"

#include <algorithm>
#include <cstdlib>

#include "Infra3/ExitReleased.h"
#include "LinkThrough/DeviceInfoMgr.h"
#include "Net/LinkClock.h"
#include "LinkThrough/NatProbeWire.h"
#include "Net/Address.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalCipher.h"
#include "Proxy/DomainParse.h"

namespace Vornex {
namespace Tou {

using DAZEzaruz::Address;
using DAZEzaruz::Socket;

namespace {

enum : int { kReceiveSize = 2048 };
enum : uint64_t {
  kTickMs = 10,
  // Bounds a sleep even when nothing is due: a wake-up missed would cost a
  // second, not the next 180 s.
  kLongestSleepMs = 1000,
  kMaxBackoffMs = 300000,
  kProbeResendMs = 1000,
  kCycleBudgetMs = 3000,
  kServerAnswerLifeMs = 86400000
};

std::atomic<CMultiStunClient*> gProber{nullptr};
std::atomic<bool> gProberReleased{false};

void stopAtExit() { CMultiStunClient::stop(); }

}  // namespace

Infra::CMutex& CMultiStunClient::creationLock() {
  static Infra::CMutex lock;
  return lock;
}

CMultiStunClient* CMultiStunClient::instance() {
  CMultiStunClient* prober = gProber.load(std::memory_order_acquire);
  if (prober != nullptr || gProberReleased.load()) return prober;
  // The device-information manager, which the prober's thread uses, goes
  // with its creation lock: built first, it is released after the prober.
  CDeviceInfoMgr::creationLock();
  Infra::CMutexGuard guard(creationLock());
  prober = gProber.load(std::memory_order_acquire);
  if (prober == nullptr && !gProberReleased.load()) {
    prober = new CMultiStunClient(true);
    gProber.store(prober, std::memory_order_release);
    if (Infra::atModuleExit(stopAtExit) != 0) SIG_LOG(1, "CMultiStunClient atexit failed\n");
  }
  return prober;
}

// The flag goes up first so that instance() builds no new prober, and the exchange lets one caller
// alone do the deleting. The wake-up must follow destroyThread: the thread may be deep in its
// wait, and once woken it has to find looping() false.
void CMultiStunClient::stop() {
  gProberReleased.store(true);
  CMultiStunClient* prober = gProber.exchange(nullptr, std::memory_order_acq_rel);
  if (prober == nullptr) return;
  if (!prober->isStopped()) {
    prober->destroyThread();
    prober->waitSet_.wake();
    prober->joinThread();
  }
  SIG_LOG(2, "%p Stop CMultiStunClient\n", static_cast<void*>(prober));
  delete prober;
}

// Port 0 lets the system pick a free port. A failed bind is logged, and the socket is returned all
// the same.
CMultiStunClient::SocketPtr CMultiStunClient::makeSocket() {
  SocketPtr socket(new Socket(1));
  Address local("0.0.0.0", 0);
  if (socket->bind(local) < 0) SIG_LOG(1, "bind nat probe socket failed\n");
  return socket;
}

CMultiStunClient::CMultiStunClient(bool startThread)
    : Infra::CThread("multi stun client thread", 64, 0, 0), socket_(makeSocket()) {
  server_.svrAddr = "0.0.0.0";
  if (startThread) createThread();
  SIG_LOG(4, "Construct CMultiStunClient %p\n", static_cast<void*>(this));
}

CMultiStunClient::~CMultiStunClient() {
  if (!isStopped()) {
    destroyThread();
    waitSet_.wake();
    joinThread();
  }
  SIG_LOG(4, "~Destruct CMultiStunClient %p\n", static_cast<void*>(this));
}

// Restarts the state machine from whatever state it is in. The settings are stored before the
// state changes, so the query that follows uses the new server.
void CMultiStunClient::setServerInfo(const P2PServerInfo& server) {
  {
    Infra::CMutexGuard guard(stateLock_);
    if (&server != &server_) server_ = server;
  }
  if (CDeviceInfoMgr* manager = CDeviceInfoMgr::instance()) manager->setServerConfig(server);
  setState(multiStunQueryServer);
  waitSet_.wake();
}

// Waits in slices of 50 ms, so the limit is rounded up: 120 allows three slices. After a timeout,
// or at once when ms is 0 or less, the result is whatever valueT_ holds at that moment.
int CMultiStunClient::waitNatInfo(int ms) {
  while (!firstResult_.load() && ms > 0) {
    firstResultSignal_.pend(50);
    ms -= 50;
  }
  return valueT_.load();
}

// A key that is already waiting keeps its first callback, and the new one is refused with false.
bool CMultiStunClient::addRequest(uint64_t key, const NatInfoRequest& callback) {
  bool added;
  {
    Infra::CMutexGuard guard(requestLock_);
    added = requests_.emplace(key, callback).second;
  }
  if (added) waitSet_.wake();
  return added;
}

// Removes the first entry with an equal callback. answerRequest runs callbacks with requestLock_
// held, so a call from another thread returns only after a callback in progress has ended.
void CMultiStunClient::removeRequest(const NatInfoRequest& callback) {
  Infra::CMutexGuard guard(requestLock_);
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (it->second == callback) {
      requests_.erase(it);
      return;
    }
  }
}

int CMultiStunClient::stateForTest() { return readState(); }

void CMultiStunClient::forgetLastAnswerForTest() {
  Infra::CMutexGuard guard(requestLock_);
  lastAnswerMs_ = 0;
}

int CMultiStunClient::readState() {
  Infra::CMutexGuard guard(stateLock_);
  return state_;
}

uint16_t CMultiStunClient::localPortForTest() {
  Address local;
  if (socket_->getLocalAddress(local) < 0) return 0;
  return local.getPort();
}

void CMultiStunClient::setState(int state) {
  Infra::CMutexGuard guard(stateLock_);
  state_ = state;
}

P2PServerInfo CMultiStunClient::serverCopy() {
  Infra::CMutexGuard guard(stateLock_);
  return server_;
}

void CMultiStunClient::threadProc() { onWaitNatInfo(); }

void CMultiStunClient::onWaitNatInfo() {
  while (looping()) {
    const uint64_t now = linkNowMs();
    tick(now);
    ticks_.fetch_add(1);
    if (!looping()) break;
    sleepUntilDue(now);
  }
}

void CMultiStunClient::sleepUntilDue(uint64_t now) {
  // A stepped test clock says nothing about real time: the old pace.
  if (linkClockInstalled() || !waitSet_.valid()) {
    Infra::CThread::sleep(static_cast<int>(kTickMs));
    return;
  }
  // A new probe run brings a new socket; the closed one left the set with
  // its descriptor.
  const int fd = socket_->getFd();
  if (fd != watchedFd_ && fd >= 0 && waitSet_.watch(fd, vxplat::kReadReady, 1)) watchedFd_ = fd;
  const uint64_t due = nextDueMs(now);
  const uint64_t wait = due <= now ? 0 : std::min<uint64_t>(due - now, kLongestSleepMs);
  // At least the old pace: a socket that stays readable never spins the
  // thread. A wake-up meanwhile is kept for the wait below.
  Infra::CThread::sleep(static_cast<int>(kTickMs));
  // The tick just slept counts toward the wait: with 250 ms to go, 240 remain for the wait set,
  // and a far deadline leaves 990 of the 1000 allowed.
  if (wait <= kTickMs) return;
  vxplat::ReadyEvent ready[1];
  bool woken = false;
  if (waitSet_.wait(ready, 1, static_cast<int>(wait - kTickMs), &woken) > 0 || woken) wakeUps_.fetch_add(1);
}

// Must mirror the tests in tick, which use a strict >, hence the + 1. In multiStunWaitProbe the
// nearer limit wins: with a resend deadline of 8050 and a cycle begun at 5000, the result is
// min(8050, 8000) + 1 = 8001.
uint64_t CMultiStunClient::nextDueMs(uint64_t now) {
  uint64_t due = UINT64_MAX;
  // The tick acts once `now` is past a deadline.
  switch (readState()) {
    case multiStunQueryServer:
    case multiStunStartProbe:
    case multiStunCalculate:
      due = now;
      break;
    case multiStunWaitServer:
      due = deadlineMs_ + 1;
      break;
    case multiStunWaitProbe:
      due = std::min<uint64_t>(deadlineMs_, cycleTimeMs_ + kCycleBudgetMs) + 1;
      break;
    case multiStunWaitRecheck:
      due = cycleTimeMs_ + 1;
      break;
    default:
      break;
  }
  {
    Infra::CMutexGuard guard(requestLock_);
    if (!requests_.empty())
      due = std::min<uint64_t>(
          due, lastAnswerMs_ == 0 ? now : lastAnswerMs_ + static_cast<uint64_t>(requestIntervalMs_) + 1);
  }
  if (CDeviceInfoMgr* manager = CDeviceInfoMgr::instance()) due = std::min(due, manager->nextDueMs(now));
  return due;
}

void CMultiStunClient::tick(uint64_t now) {
  // Comes before the timeouts are judged, so an answer already queued still counts on the tick
  // where its deadline has passed.
  recvMessage();
  switch (readState()) {
    case multiStunQueryServer:
      sendOnlineRequest(now);
      break;
    case multiStunWaitServer:
      if (now > deadlineMs_) setState(multiStunQueryServer);
      break;
    case multiStunStartProbe:
      startStun(now);
      break;
    case multiStunWaitProbe:
      if (now > deadlineMs_) {
        Infra::CMutexGuard guard(stateLock_);
        state_ = multiStunStartProbe;
        reuseSequence_ = true;
      }
      // Tested after the resend deadline so that it overrides it: when both have passed, the state
      // ends as multiStunCalculate and the ports collected so far are used.
      if (now > cycleTimeMs_ + kCycleBudgetMs) {
        SIG_LOG(1, "Http stun timeout\n");
        setState(multiStunCalculate);
      }
      break;
    case multiStunCalculate:
      calculateValueT();
      break;
    case multiStunWaitRecheck:
      if (now > cycleTimeMs_) {
        // A probe service learned within the last 24 hours is used again without asking the
        // server.
        if (now > serverInfoTimeMs_ + kServerAnswerLifeMs) {
          setState(multiStunQueryServer);
        } else {
          Infra::CMutexGuard guard(stateLock_);
          state_ = multiStunStartProbe;
          reuseSequence_ = false;
          cycleTimeMs_ = now;
        }
      }
      break;
    default:
      break;
  }
  answerRequest(now);
  if (CDeviceInfoMgr* manager = CDeviceInfoMgr::instance()) manager->heartbeat(now);
}

// Spaces callbacks by requestIntervalMs_, one per call; a lastAnswerMs_ of 0 means none was
// answered yet, so the first goes out at once. The callback is copied because the entry is erased
// before it runs, which makes each registration good for one call.
void CMultiStunClient::answerRequest(uint64_t now) {
  Infra::CMutexGuard guard(requestLock_);
  if (requests_.empty()) return;
  if (lastAnswerMs_ != 0 && now <= lastAnswerMs_ + static_cast<uint64_t>(requestIntervalMs_))
    return;
  auto first = requests_.begin();
  NatInfoRequest callback = first->second;
  requests_.erase(first);
  lastAnswerMs_ = now;
  if (!callback.empty()) callback();
}

void CMultiStunClient::sendOnlineRequest(uint64_t now) {
  P2PServerInfo server = serverCopy();
  std::string text;
  Address to(server.svrAddr.c_str(), static_cast<unsigned short>(server.svrPort));
  const char* ip = to.getIp();
  if (ip == nullptr) {
    // No IPv4 text (an IPv6 server, say): a server this prober cannot use,
    // asked again on the back-off like one that does not answer.
    serverIp_.clear();
    SIG_LOG(1, "stun server query not sent: unusable server address\n");
  } else if (buildStunServerQuery(server.protoType, server.clienType, text)) {
    serverIp_ = ip;
    serverPort_ = to.getPort();
    sendToWithMode(*socket_, text.data(), static_cast<int>(text.size()), to, server.protoType);
  } else {
    SIG_LOG(1, "stun server query not sent: unusable client type or dialect\n");
  }
  // The waits run 1000, 2000, 4000 and so on up to 256000; the next doubling gives 512000, which
  // is cut to 300000 below and not doubled again. generateSequence sets it back to 0 once a server
  // answer has led to a probe run.
  if (onlineBackoffMs_ == 0)
    onlineBackoffMs_ = 1000;
  else if (onlineBackoffMs_ < kMaxBackoffMs)
    onlineBackoffMs_ *= 2;
  deadlineMs_ = now + std::min<uint64_t>(onlineBackoffMs_, kMaxBackoffMs);
  setState(multiStunWaitServer);
}

// Empties the socket, matching each datagram by sender and by what the current state expects. The
// state is read again for each one because handling a datagram can advance it: after a good server
// answer, a duplicate in the same pass is ignored.
void CMultiStunClient::recvMessage() {
  int protoType = serverCopy().protoType;
  std::vector<char> buffer(kReceiveSize);
  for (;;) {
    Address from;
    int received = recvFromWithMode(*socket_, buffer.data(), kReceiveSize, from, 0, protoType);
    if (received < 1) return;
    const char* senderIp = from.getIp();
    if (senderIp == nullptr) continue;  // no IPv4 sender: neither server nor probe service
    const std::string sender = senderIp;
    int state = readState();
    if (sender == serverIp_ && from.getPort() == serverPort_ && state == multiStunWaitServer) {
      dealServerMessage(buffer.data(), received, from);
    } else if (sender == stunIp_ && state == multiStunWaitProbe) {
      dealStunMessage(buffer.data(), received, from.getPort());
    }
  }
}

// On false the state stays multiStunWaitServer, so the query is repeated at its deadline. The
// ports are consecutive: stunPort 9000 with portCount 3 gives 9000, 9001 and 9002. A check space
// of 120 seconds becomes 120000 ms, while 60 or less keeps the earlier interval. Both times start
// here: the probe budget and the age of this answer.
bool CMultiStunClient::dealServerMessage(const char* bytes, int length, const Address&) {
  StunServerAnswer answer;
  if (!readStunServerAnswer(bytes, length, serverCopy().protoType, answer)) return false;
  char ip[CDomainParse::outSize] = {0};
  if (!CDomainParse::getDomainIP(answer.stunHost.c_str(), 0, ip) || ip[0] == '\0') return false;
  stunIp_ = ip;
  probePorts_.clear();
  for (uint32_t i = 0; i < answer.portCount; ++i) probePorts_.push_back(answer.stunPort + i);
  if (answer.hasCheckSpace && answer.checkSpaceSeconds > 60)
    checkIntervalMs_ = answer.checkSpaceSeconds * 1000;
  SIG_LOG(4, "StunPort:%d, PortNum:%d, checkSpace:%u ms\n", static_cast<int>(answer.stunPort),
          static_cast<int>(answer.portCount), checkIntervalMs_);
  {
    Infra::CMutexGuard guard(stateLock_);
    state_ = multiStunStartProbe;
    reuseSequence_ = false;
  }
  cycleTimeMs_ = serverInfoTimeMs_ = linkNowMs();
  return true;
}

void CMultiStunClient::generateSequence() {
  SIG_LOG(4, "%p generate sequence\n", static_cast<void*>(this));
  // A new local port makes the NAT assign new mappings and leaves late answers to the last run
  // behind. The new socket is opened while the old one still exists, so its descriptor differs and
  // sleepUntilDue sees the change.
  socket_ = makeSocket();
  probeSeq_.clear();
  uint32_t base = static_cast<uint32_t>(generateCSeq());
  for (size_t i = 0; i < probePorts_.size(); ++i)
    probeSeq_[probePorts_[i]] = base + static_cast<uint32_t>(i);
  onlineBackoffMs_ = 0;
}

void CMultiStunClient::startStun(uint64_t now) {
  SIG_LOG(4, "%p start stun\n", static_cast<void*>(this));
  bool reuse;
  {
    Infra::CMutexGuard guard(stateLock_);
    reuse = reuseSequence_;
  }
  // On a resend, probeSeq_ holds just the probes without an answer, since dealStunMessage erases
  // the others. They go out again from the same socket with the same numbers, so an answer to the
  // first send still fits.
  if (!reuse) generateSequence();
  P2PServerInfo server = serverCopy();
  for (const auto& probe : probeSeq_) {
    std::string text;
    if (!buildStunProbe(server.protoType, server.clienType, probe.second, text)) {
      SIG_LOG(1, "stun probe not sent: unusable client type or dialect\n");
      break;
    }
    Address to(stunIp_.c_str(), static_cast<unsigned short>(probe.first));
    sendToWithMode(*socket_, text.data(), static_cast<int>(text.size()), to, server.protoType);
  }
  deadlineMs_ = now + kProbeResendMs;
  setState(multiStunWaitProbe);
}

// Erasing the matched number makes a repeated answer find nothing, so no probe adds its port
// twice. The run ends early once there are as many mapped ports as probe ports.
bool CMultiStunClient::dealStunMessage(const char* bytes, int length, unsigned short fromPort) {
  if (std::find(probePorts_.begin(), probePorts_.end(), fromPort) == probePorts_.end())
    return false;
  StunProbeAnswer answer;
  if (!readStunProbeAnswer(bytes, length, serverCopy().protoType, answer)) return false;
  for (auto it = probeSeq_.begin(); it != probeSeq_.end(); ++it) {
    if (it->second == answer.seq) {
      mappedPorts_.push_back(answer.mappedPort);
      probeSeq_.erase(it);
      SIG_LOG(4, "seq:%d, NAT Port: %d\n", static_cast<int>(answer.seq),
              static_cast<int>(answer.mappedPort));
      break;
    }
  }
  if (mappedPorts_.size() == probePorts_.size()) setState(multiStunCalculate);
  return true;
}

// The result is the smallest gap between sorted ports: 40010, 40002 and 40004 give gaps of 2 and
// 6, so 2, while equal ports give 0, the cone value. A gap of 12 is stored as 12 in realValueT_
// but as 1 in valueT_. With fewer than two ports the previous result stands.
void CMultiStunClient::calculateValueT() {
  if (mappedPorts_.size() >= 2) {
    std::sort(mappedPorts_.begin(), mappedPorts_.end());
    uint32_t smallest = 0xffffffffu;
    for (size_t i = 1; i < mappedPorts_.size(); ++i)
      smallest = std::min(smallest, mappedPorts_[i] - mappedPorts_[i - 1]);
    if (smallest > 9) SIG_LOG(2, "so difficult NAT, set valueT[%d] to 1\n", static_cast<int>(smallest));
    // valueT first: whoever sees the real step of this result (a caller
    // that waits for it to be known) then reads this result's valueT.
    valueT_.store(smallest > 9 ? 1 : static_cast<int>(smallest));
    realValueT_.store(static_cast<int>(smallest));
    if (!firstResult_.exchange(true)) firstResultSignal_.post();
    SIG_LOG(4, "Value T is %d\n", valueT_.load());
  }
  mappedPorts_.clear();
  // Counted from the cycle's start, not its end: a cycle begun at 5000 with an interval of 120000
  // is repeated once the clock passes 125000.
  cycleTimeMs_ += checkIntervalMs_;
  setState(multiStunWaitRecheck);
}

}  // namespace Tou
}  // namespace Vornex
