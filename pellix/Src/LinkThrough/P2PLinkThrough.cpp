/*
 * Takes a direct link from a freshly bound UDP socket through address discovery to an ICE check,
 * and keeps the path that check finds. The calls go setStunConfig, startStun, getCandidateAddr for
 * the record to offer, setRemoteCandidates, then startIce; both start methods refuse to run before
 * their input is set. One word holds the current state in its low byte and the arrived inputs as
 * high bits. onStun and onIce store their results first and set the state last, so a caller that
 * polls getState finds the data in place. The state word, each record and the path have a mutex of
 * their own.
 */
#include "LinkThrough/P2PLinkThrough.h"

#include <cstring>
#include <list>

#include "Client/LinkHelpers.h"
#include "ICEAgent/ICEAgent.h"
#include "Net/LinkClock.h"
#include "Net/Address.h"
#include "P2PSDK/FieldText.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

using DAZEzaruz::Address;
using DAZEzaruz::ConnInfo;
using DAZEzaruz::ICEConfig;
using DAZEzaruz::Socket;

namespace {

enum : int {
  kSocketSendBuffer = 2,
  kSocketRecvBuffer = 3,
  kPathBufferBytes = 0x100000,
  kStunTimeoutMs = 3000,
  kIceTimeoutSkipStunMs = 2000,
  kIceTimeoutStunMs = 4000
};
// The flags sit in bits 30 and 31, outside this mask, so a state change keeps them: 0xC0000006
// with state 7 set becomes 0xC0000007.
enum : uint32_t { kStateMask = 0xff };

// Address::getIp gives null for an address that is not IPv4; the field then keeps what it held.
void copyIp(char (&field)[128], const char* text) {
  if (text == nullptr) return;
  copyCut(field, text, std::strlen(text));
}

}  // namespace

CP2PLinkThrough::CP2PLinkThrough(const Memory::SharedPtr<CProxyP2PClient>& login, int skipStun,
                                 const std::string& deviceKey, const std::string& clientId,
                                 const LinkNotify& notify, int portOption, int cseq,
                                 bool predictionSwitch0, bool predictionSwitch12,
                                 const std::string& p2pId, const std::string& pid,
                                 uint16_t localPort)
    : login_(login),
      deviceKey_(deviceKey),
      clientId_(clientId),
      socket_(new Socket(1)),
      startTimeMs_(linkNowMs()),
      notify_(notify),
      portOption_(portOption),
      cseq_(cseq),
      localPort_(localPort),
      p2pId_(p2pId),
      pid_(pid),
      skipStun_(skipStun),
      predictionSwitch0_(predictionSwitch0),
      predictionSwitch12_(predictionSwitch12) {
  // The getters can copy these records before any step has filled them, so they start as zeros.
  std::memset(&connInfo_, 0, sizeof connInfo_);
  std::memset(&localRecord_, 0, sizeof localRecord_);
  std::memset(&remoteRecord_, 0, sizeof remoteRecord_);
  // Port 0 lets the system choose a free port. A failed bind is only remembered here; startStun
  // reports it when STUN is skipped.
  Address any("0.0.0.0", 0);
  socketBound_ = socket_->bind(any) >= 0;
  std::list<std::string> ips;
  Address::getLocalIP(ips);
  localIps_.insert(ips.begin(), ips.end());
  DAZEzaruz::ensureICEAgentFactory();
  DAZEzaruz::ensureStunClientFactory();
}

CP2PLinkThrough::~CP2PLinkThrough() {
  SIG_LOG(4, "[%p][%d] ~CP2PLinkThrough state[%s]! localPort:%d\n", static_cast<void*>(this),
          cseq_, directChannelStateName(getState()).c_str(), localPort_);
  // Both components hold callbacks bound to this object, so they go before any member does. Left
  // to the member order, localLock_, which onStun takes, would be destroyed before stunClient_
  // because it is declared after it.
  iceAgent_.reset();
  stunClient_.reset();
}

int CP2PLinkThrough::getState() {
  Infra::CMutexGuard guard(stateLock_);
  return static_cast<int>(stateWord_ & kStateMask);
}

void CP2PLinkThrough::setState(int state) {
  Infra::CMutexGuard guard(stateLock_);
  stateWord_ = (stateWord_ & ~kStateMask) | (static_cast<uint32_t>(state) & kStateMask);
}

bool CP2PLinkThrough::testBit(uint32_t bit) {
  Infra::CMutexGuard guard(stateLock_);
  return (stateWord_ & bit) != 0;
}

void CP2PLinkThrough::setBit(uint32_t bit) {
  Infra::CMutexGuard guard(stateLock_);
  stateWord_ |= bit;
}

// Also puts the state back to directInit but keeps the remote flag: 0x40000004 becomes 0xC0000000.
// The config is stored before the flag that announces it is raised.
bool CP2PLinkThrough::setStunConfig(const StunConfig& config) {
  stunConfig_ = config;
  Infra::CMutexGuard guard(stateLock_);
  stateWord_ = (stateWord_ & ~kStateMask) | kStunConfigBit;
  return true;
}

bool CP2PLinkThrough::isStunConfigSet() { return testBit(kStunConfigBit); }
bool CP2PLinkThrough::isRemoteCandidatesSet() { return testBit(kRemoteSetBit); }

// The returned copy keeps its socket alive even if onIce replaces socket_ meanwhile.
CP2PLinkThrough::SocketPtr CP2PLinkThrough::getSocket() {
  Infra::CMutexGuard guard(connInfoLock_);
  return socket_;
}

// With skipStun_ at 1 the local record is filled at once from the socket's own address, and the
// state is directStunSuccess on return. Otherwise true only means that a request was sent, and the
// outcome comes through onStun.
bool CP2PLinkThrough::startStun(bool invert) {
  if (!isStunConfigSet()) return false;
  if (skipStun_ == 1) {
    Address local;
    // No peer can send to port 0, so a socket without a port fails the step instead of being
    // offered as a candidate.
    if (!socketBound_ || socket_->getLocalAddress(local) < 0 || local.getPort() == 0) {
      SIG_LOG(1, "link socket has no local port, localPort:%d\n", localPort_);
      setState(directStunFail);
      return false;
    }
    {
      Infra::CMutexGuard guard(localLock_);
      localRecord_.candidateCount = 1;
      copyIp(localRecord_.candidates[0].ip, local.getIp());
      localRecord_.candidates[0].port = local.getPort();
      DAZEzaruz::IICEAgent::generateID(reinterpret_cast<char*>(localRecord_.localId),
                                       DAZEzaruz::kICEIdLength);
    }
    setState(directStunSuccess);
    return true;
  }
  stunClient_ = createComponentHolder<DAZEzaruz::IStunClient>(
      "StunClient", Component::localClassID, Component::defaultServerInfo);
  if (!stunClient_) {
    setState(directStunFail);
    SIG_LOG(1, "create stun client failed\n");
    return false;
  }
  // The request leaves from the link's own socket, so the mapped address it brings back belongs to
  // the port that ICE will use.
  stunConfig_.fd = socket_->getFd();
  stunConfig_.timeoutMs = kStunTimeoutMs;
  stunConfig_.async = 1;
  stunConfig_.handler = StunResultHandler::fromMember<&CP2PLinkThrough::onStun>(this);
  stunConfig_.invert = invert ? 1 : 0;
  stunClient_->setConfig(stunConfig_);
  // Set before sending, because onStun may run on another thread at once and its result would be
  // overwritten by a later directStunStart.
  setState(directStunStart);
  stunClient_->sendBindingRequest();
  return true;
}

void CP2PLinkThrough::onStun(bool ok, DAZEzaruz::StunResult* result, void*) {
  if (!ok || result == nullptr) {
    SIG_LOG(2, "STUN check FAIL!\n");
    setState(directStunFail);
    return;
  }
  SIG_LOG(4, "STUN check sucess!\n");
  Address local;
  socket_->getLocalAddress(local);
  {
    Infra::CMutexGuard guard(localLock_);
    // Candidate 0 is the socket's own address and candidate 1 the one the STUN server saw.
    localRecord_.candidateCount = 2;
    copyIp(localRecord_.candidates[0].ip, local.getIp());
    localRecord_.candidates[0].port = local.getPort();
    copyCut(localRecord_.candidates[1].ip, result->mappedIp);
    localRecord_.candidates[1].port = result->mappedPort;
    localRecord_.timeoutMs = kIceTimeoutSkipStunMs;
    localRecord_.fd = socket_->getFd();
    DAZEzaruz::IICEAgent::generateID(reinterpret_cast<char*>(localRecord_.localId),
                                     DAZEzaruz::kICEIdLength);
  }
  setState(directStunSuccess);
}

bool CP2PLinkThrough::getCandidateAddr(ICEConfig& out) {
  int state = getState();
  // directStunFail (4) lies above directStunSuccess (3), so the order test alone would let it
  // through. States 5 to 9 pass, and the record stays readable during and after ICE.
  if (state == directStunFail || state < directStunSuccess) {
    SIG_LOG(1, "get nat info error, check stun server!\n");
    return false;
  }
  Infra::CMutexGuard guard(localLock_);
  out = localRecord_;
  return true;
}

void CP2PLinkThrough::getRemoteCandidates(ICEConfig& out) {
  Infra::CMutexGuard guard(remoteLock_);
  out = remoteRecord_;
}

void CP2PLinkThrough::setRemoteCandidates(const ICEConfig& config) {
  {
    Infra::CMutexGuard guard(remoteLock_);
    remoteRecord_ = config;
  }
  // Raised only after the record is stored, so startIce never sees the flag with a half-written
  // record.
  setBit(kRemoteSetBit);
}

// Completes a copy of the peer's record with this side's socket, id, timeout and NAT values and
// hands it to a new agent. Without a remote record it returns false and leaves the state alone.
bool CP2PLinkThrough::startIce(bool byteInversion) {
  if (!isRemoteCandidatesSet()) return false;
  // The STUN client was given the same descriptor that the agent is about to use, so it is let go
  // first.
  stunClient_.reset();
  iceAgent_ = createICEAgent();
  if (!iceAgent_) {
    setState(directIceFail);
    SIG_LOG(1, "%p create ice agent failed\n", static_cast<void*>(this));
    return false;
  }
  SIG_LOG(4, "%p create ice agent[%p]\n", static_cast<void*>(this),
          static_cast<void*>(iceAgent_.get()));
  uint8_t ownId[DAZEzaruz::kICEIdLength];
  {
    Infra::CMutexGuard guard(localLock_);
    std::memcpy(ownId, localRecord_.localId, sizeof ownId);
  }
  ICEConfig config;
  getRemoteCandidates(config);
  config.fd = socket_->getFd();
  config.timeoutMs = skipStun_ == 1 ? kIceTimeoutSkipStunMs : kIceTimeoutStunMs;
  // Replaces whatever localId came with the peer's record by the id that getCandidateAddr handed
  // out for this side.
  std::memcpy(config.localId, ownId, sizeof ownId);
  // This call may overwrite localValueT_ according to the prediction switches, so it has to come
  // before the port-block test below.
  config.localNatValue = getLocalValueT();
  config.peerNatValue = remoteValueT_;
  // A port-stepping client NAT facing a cone device NAT: the agent's extra
  // sockets take a block of ports in a row.
  if (localValueT_ > 0 && !DAZEzaruz::isSpecialNatValue(localValueT_) && remoteValueT_ == 0) {
    config.extraSocketBasePort = getBindStartPort();
    // Without a free block the check still goes ahead, and getIceStatus then reports 2.
    if (config.extraSocketBasePort == 0) iceStatus_ = 2;
  }
  iceAgent_->setConfig(config);
  iceAgent_->setConnInfoHandler(
      DAZEzaruz::ConnInfoHandler::fromMember<&CP2PLinkThrough::onIce>(this), nullptr);
  {
    Infra::CMutexGuard guard(remoteLock_);
    // Stores the completed config, so getRemoteCandidates returns from now on what the agent was
    // given.
    remoteRecord_ = config;
  }
  setBit(kRemoteSetBit);
  // Set before the check starts, since onIce may report from the agent's thread before
  // startConnectCheck returns.
  setState(directIceStart);
  if (byteInversion) iceAgent_->enableByteInversion();
  if (iceAgent_->startConnectCheck()) return true;
  setState(directIceThreadFail);
  SIG_LOG(1, "%p start ice thread fail!\n", static_cast<void*>(this));
  return false;
}

void CP2PLinkThrough::onIce(bool ok, ConnInfo* info, void*) {
  if (!ok || info == nullptr) {
    SIG_LOG(2, "%p ICE check fail!, localPort:%d\n", static_cast<void*>(this), localPort_);
    setState(directIceFail);
    return;
  }
  // One byte longer than the field, so the text ends in a zero even when the address fills the
  // field.
  char remoteIp[sizeof info->remote.ip + 1] = {0};
  std::memcpy(remoteIp, info->remote.ip, sizeof info->remote.ip);
  SIG_LOG(4, "%p ICE check sucess!, fd:%d, peer[%s:%d] localPort:%d\n", static_cast<void*>(this),
          info->fd, remoteIp, info->remote.port, localPort_);
  {
    Infra::CMutexGuard guard(connInfoLock_);
    connInfo_ = *info;
    // The agent may succeed on a descriptor other than the link's; socket_ then changes to that
    // one. The path and the socket change under one lock.
    if (connInfo_.fd != socket_->getFd()) socket_.reset(new Socket(connInfo_.fd, true));
    socket_->setOption(kSocketRecvBuffer, kPathBufferBytes);
    socket_->setOption(kSocketSendBuffer, kPathBufferBytes);
  }
  setState(directIceSuccess);
}

void CP2PLinkThrough::setLocalValueT(int value) {
  SIG_LOG(4, "set Local Value T:%d\n", value);
  localValueT_ = value;
}

void CP2PLinkThrough::setRemoteValueT(int value) {
  SIG_LOG(4, "%p set Remote Value T:%d\n", static_cast<void*>(this), value);
  remoteValueT_ = value;
}

// Not a plain getter, as an override is stored. With predictionSwitch0_ off the result is
// kNatNoGuess whatever the other switch says; with only predictionSwitch12_ off it is
// kNatBasicFlow. With both on, a step of 2 given to setLocalValueT comes back as 2.
int CP2PLinkThrough::getLocalValueT() {
  if (!predictionSwitch0_) {
    localValueT_ = DAZEzaruz::kNatNoGuess;
  } else if (!predictionSwitch12_) {
    localValueT_ = DAZEzaruz::kNatBasicFlow;
  }
  return localValueT_;
}

void CP2PLinkThrough::getConnInfo(ConnInfo& out) {
  Infra::CMutexGuard guard(connInfoLock_);
  out = connInfo_;
}

// The agent running out of descriptors (1) takes precedence over the stored status, such as the 2
// that startIce sets.
int CP2PLinkThrough::getIceStatus() {
  if (iceAgent_ && iceAgent_->isTooManyFds()) return 1;
  return iceStatus_;
}

}  // namespace Tou
}  // namespace Vornex
