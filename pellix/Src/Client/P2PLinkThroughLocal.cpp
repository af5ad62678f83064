/*
 * Looks for the device on the local network by broadcasting a request and taking the sender of the
 * first acceptable answer as the peer. Each heartbeat decides answers held earlier, then reads new
 * ones, then acts on the state: localInit broadcasts, localWait goes back to localInit for a
 * resend or gives up at the timeout, and localSuccess notifies. With requireLanIps_ set, answers
 * wait in held_ until setDeviceLanIps supplies the addresses to compare with. Success and failure
 * share notified_, so one link gives one notice.
 */
#include "Client/P2PLinkThroughLocal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Client/LinkHelpers.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/Address.h"
#include "P2PSDK/QueryRequest.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/VersionCompare.h"
#include "Util/DevicePasswordAuth.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {

using DAZEzaruz::Address;
using DAZEzaruz::ConnInfo;
using DAZEzaruz::Socket;

namespace {

enum : int {
  kLinkStateSuccess = 2,
  kLinkStateFailed = 3,
  kSocketBroadcast = 8
};
const uint64_t kFirstIntervalMs = 100;
const char kBroadcastLogin[] = "P2PClient";

int localStateErrorCode(int state) {
  switch (state) {
    case localInit:
    case localWait: return linkErrNotFinished;
    case localSuccess: return linkErrSuccess;
    case localTimeout: return linkErrLocalNoAnswer;
    case localDevPwdAuthFail: return linkErrLocalDevPwdFail;
    default: return linkErrFail;
  }
}

}  // namespace

CP2PLinkThroughLocal::CP2PLinkThroughLocal(const LinkPeerInfo& peer, const LinkNotify& notify,
                                           int protoType)
    : socket_(new Socket(1)),
      deviceKey_(peer.deviceKey),
      clientId_(peer.clientId),
      notify_(notify),
      portOption_(peer.portOption),
      localPort_(peer.localPort),
      devUser_(peer.devUser),
      devPassword_(peer.devPassword),
      randSalt_(peer.randSalt),
      devVersion_(peer.devVersion),
      devSVersion_(peer.devSVersion),
      p2pId_(peer.p2pId),
      option24_(peer.option24),
      option25_(peer.option25),
      pid_(peer.pid),
      paramStartMs_(static_cast<uint32_t>(peer.startTimeMs)),
      startTimeText_(peer.startTimeText),
      protoType_(protoType) {
  std::memset(&connInfo_, 0, sizeof connInfo_);
  channelClient_.reset(new CP2PSDKChannelClient(socket_, protoType_));
  // The timeout runs from here, on the linkNowMs clock, while the cost in getTraversalResult runs
  // from the start time in the peer info.
  startMs_ = linkNowMs();
  nextSendMs_ = startMs_;
  // Port 0 lets the system pick a free port; onLocalResponse reads the real one back.
  Address any("0.0.0.0", 0);
  socket_->bind(any);
  // Without this option the system refuses to send to 255.255.255.255.
  socket_->setOption(kSocketBroadcast, 1);
}

CP2PLinkThroughLocal::~CP2PLinkThroughLocal() {
  SIG_LOG(4, "[%p]~CP2PLinkThroughLocal state[%s]! localPort:%d\n", static_cast<void*>(this),
          localChannelStateName(getState()).c_str(), localPort_);
  channelClient_.reset();
}

int CP2PLinkThroughLocal::getState() {
  Infra::CMutexGuard guard(stateLock_);
  return state_;
}

void CP2PLinkThroughLocal::setState(int state) {
  Infra::CMutexGuard guard(stateLock_);
  state_ = state;
}

// An empty set also counts as known, and with requireLanIps_ it makes every answer fail the check.
// Held answers are decided in the next heartbeat, not here.
void CP2PLinkThroughLocal::setDeviceLanIps(const std::set<std::string>& ips) {
  lanIps_ = ips;
  lanIpsKnown_ = true;
}

void CP2PLinkThroughLocal::heartbeat(uint64_t now) {
  // Held answers go first, so one that came earlier beats one still waiting in the socket.
  if (getState() < localSuccess && lanIpsKnown_ && !held_.empty()) decideHeldAnswers();
  if (getState() < localSuccess && channelClient_) {
    Address from;
    if (channelClient_->recvResponseFrom(from)) {
      // A sender without an IPv4 text is no usable peer.
      const char* fromIp = from.getIp();
      const std::string ip = fromIp ? fromIp : "";
      SignalResponse reply;
      while (channelClient_->popResponse(reply)) {
        if (ip.empty() || !isOurAnswer(reply)) continue;
        // Later replies are not looked at any more, because the state is now localSuccess and the
        // check above skips the reading.
        if (considerAnswer(reply, ip, from.getPort())) break;  // the first one wins
      }
    }
  }
  // The state is read again, so an answer taken above is notified in this same step and wins over
  // a timeout due now.
  switch (getState()) {
    case localInit: onChannelInit(now); break;
    case localWait: onChannelWait(now); break;
    case localSuccess: onChannelSuccess(); break;
    default: break;
  }
}

// Accepts, drops or holds one answer, and returns true only when its sender became the peer. The
// caller has already checked status and number with isOurAnswer.
bool CP2PLinkThroughLocal::considerAnswer(const SignalResponse& reply, const std::string& ip,
                                          uint16_t port) {
  if (requireLanIps_ && !lanIpsKnown_) {
    for (HeldAnswer& held : held_) {
      // A device may answer several broadcasts; replacing its entry keeps it from filling the
      // limited list and keeps its place in the order.
      if (held.ip == ip && held.port == port) {
        held.reply = reply;  // the sender's latest answer
        return false;
      }
    }
    if (held_.size() >= static_cast<size_t>(maxHeldAnswers)) {
      SIG_LOG(2, "%p drop local answer from %s:%u, too many held, localPort:%d\n",
              static_cast<void*>(this), ip.c_str(), static_cast<unsigned>(port), localPort_);
      return false;
    }
    held_.push_back(HeldAnswer{reply, ip, port});
    return false;
  }
  if (requireLanIps_ && lanIps_.count(ip) == 0) {
    SIG_LOG(2, "%p drop local answer from %s:%u, not an address of the device, localPort:%d\n",
            static_cast<void*>(this), ip.c_str(), static_cast<unsigned>(port), localPort_);
    return false;
  }
  onLocalResponse(reply, ip, port);
  return true;
}

void CP2PLinkThroughLocal::decideHeldAnswers() {
  std::deque<HeldAnswer> held;
  // The list is moved out first, so the loop does not walk a container that considerAnswer could
  // change.
  held.swap(held_);
  bool decided = false;
  for (const HeldAnswer& answer : held) {
    if (!decided) {
      decided = considerAnswer(answer.reply, answer.ip, answer.port);  // the first one wins
    } else if (lanIps_.count(answer.ip) == 0) {
      // Every stranger held beside the winner still gets its line.
      SIG_LOG(2, "%p drop local answer from %s:%u, not an address of the device, localPort:%d\n",
              static_cast<void*>(this), answer.ip.c_str(), static_cast<unsigned>(answer.port),
              localPort_);
    }
  }
}

// Sends one broadcast with a fresh nonce, date and proof, then waits. onChannelWait brings the
// state back here for each resend.
void CP2PLinkThroughLocal::onChannelInit(uint64_t now) {
  P2PServerInfo broadcast;
  broadcast.svrAddr = "255.255.255.255";
  broadcast.svrPort = devicePort;
  broadcast.username = kBroadcastLogin;
  P2PMessage message;
  MsgKeyMap& body = message.body;
  if (!randSalt_.empty()) body[msgKeyRandSalt] = randSalt_;
  if (!devUser_.empty()) body[msgKeyUserName] = devUser_;
  if (option24_ && option25_ && isSupportTransType(devSVersion_)) body[msgKeyTransType] = "1";
  const std::string nonce = std::to_string(generateCSeq());
  const std::string createDate =
      std::to_string(CTimeOffset::nowSeconds() - CTimeOffset::getOffset());
  body[msgKeyNonce] = nonce;
  body[msgKeyCreateDate] = createDate;
  // The address part of the proof is empty because this request carries no local addresses.
  const std::string devAuth =
      calcDevPwdAuth(devUser_, devPassword_, randSalt_, nonce, createDate, std::string());
  if (devAuth.empty()) {
    SIG_LOG(1, "P2PLocal calcDevPwdAuth fail,localPort:%d\n", localPort_);
    // Ends the link for good: heartbeat does nothing in this state, so the notice has to go out
    // right here.
    setState(localDevPwdAuthFail);
    notifyFailure(linkErrLocalDevPwdFail);
    return;
  }
  body[msgKeyDevAuth] = devAuth;
  body[msgKeySVersion] = signalProtocolVersion;
  if (!clientId_.empty()) body[msgKeyClientId] = clientId_;
  const char* path = dialectUrlPath(protoType_, urlLocalChannel);
  // A std::string must not be built from a null pointer, so a missing path becomes an empty text.
  message.path = path ? path : "";
  message.sub = deviceKey_;
  message.cseq = 0;  // every broadcast draws its own
  message.requestId = p2pId_;
  channelClient_->sendRequest(broadcast, message, true);
  if (message.cseq != 0) {
    // Each broadcast has its own number, and a slow device may answer an earlier one. The latest
    // maxBroadcasts numbers are therefore kept, and the oldest is dropped first.
    sentCSeqs_.push_back(message.cseq);
    if (sentCSeqs_.size() > static_cast<size_t>(maxBroadcasts)) sentCSeqs_.pop_front();
  }
  setState(localWait);
  // The interval doubles: 100, 200, 400 ms, so broadcasts go out at about 0, 100, 300 and 700 ms.
  intervalMs_ = intervalMs_ == 0 ? kFirstIntervalMs : intervalMs_ * 2;
  nextSendMs_ = now + intervalMs_;
}

// `now` must come from the same clock as linkNowMs, since it is compared with startMs_. A resend
// goes out in the next heartbeat; the timeout is tested last and overrides it.
void CP2PLinkThroughLocal::onChannelWait(uint64_t now) {
  if (now > nextSendMs_) setState(localInit);
  if (now >= startMs_ + linkTimeoutMs.load()) {
    SIG_LOG(2, "%p wait local channel response timeout, localPort:%d!\n",
            static_cast<void*>(this), localPort_);
    setState(localTimeout);
    notifyFailure(linkErrLocalNoAnswer);
  }
}

bool CP2PLinkThroughLocal::isOurAnswer(const SignalResponse& reply) {
  // Any other status is ignored and the waiting goes on, so a refusal does not fail the link.
  if (reply.status != 200) return false;
  if (std::find(sentCSeqs_.begin(), sentCSeqs_.end(), reply.cseq) == sentCSeqs_.end()) {
    SIG_LOG(4, "%p drop local answer with cseq[%u], localPort:%d\n", static_cast<void*>(this),
            reply.cseq, localPort_);
    return false;
  }
  return true;
}

// Takes the sender as the peer. The address comes from the packet's source, not from the body.
void CP2PLinkThroughLocal::onLocalResponse(const SignalResponse& reply, const std::string& ip,
                                           uint16_t port) {
  auto sVersion = reply.body.find(msgKeySVersion);
  if (sVersion != reply.body.end()) {
    devSVersion_ = sVersion->second;
    SIG_LOG(4, "%p peer sVersion:%s, localPort:%d\n", static_cast<void*>(this),
            devSVersion_.c_str(), localPort_);
  }
  auto trans = reply.body.find(msgKeyTransType);
  // As in the request, the transport counts only with both options on.
  if (option24_ && option25_ && trans != reply.body.end())
    transType_ = std::atoi(trans->second.c_str());
  SIG_LOG(4, "transType=%d, localPort[%d]\n", transType_, localPort_);
  setPathBuffers(*socket_);
  // The answering device is the peer of the socket.
  Address local;
  socket_->getLocalAddress(local);
  const char* localIp = local.getIp();
  {
    Infra::CMutexGuard guard(resultLock_);
    std::snprintf(connInfo_.remote.ip, sizeof connInfo_.remote.ip, "%s", ip.c_str());
    connInfo_.remote.port = port;
    std::snprintf(connInfo_.local.ip, sizeof connInfo_.local.ip, "%s", localIp ? localIp : "");
    connInfo_.local.port = local.getPort();
  }
  // Set after the address pair is stored, so whoever sees localSuccess finds the pair filled.
  setState(localSuccess);
}

LinkThroughResult CP2PLinkThroughLocal::buildResult() {
  ConnInfo info;
  {
    Infra::CMutexGuard guard(resultLock_);
    info = connInfo_;
  }
  // A local answer's NAT value is not read, so the peer's is given as natValueNone.
  return buildLinkThroughResult(deviceKey_, clientId_, socket_, info, portOption_, localPort_,
                                devVersion_, devSVersion_, devUser_, devPassword_, randSalt_, pid_,
                                CMultiStunClient::instance()->getValueT(), natValueNone,
                                transType_);
}

void CP2PLinkThroughLocal::onChannelSuccess() {
  if (notified_) return;
  // Marked before the callback, so a call back into this object from there does not notify again.
  notified_ = true;
  SIG_LOG(4, "%p Local Channel Success, fd[%d]\n", static_cast<void*>(this), socket_->getFd());
  LinkThroughResult result = buildResult();
  notify_(kLinkStateSuccess, &result, linkThroughLocal);
}

void CP2PLinkThroughLocal::notifyFailure(int error) {
  if (notified_) return;
  notified_ = true;
  LinkThroughResult result = buildResult();
  result.error = error;
  notify_(kLinkStateFailed, &result, linkThroughLocal);
}

void CP2PLinkThroughLocal::getTraversalResult(LinkThroughResult& out) {
  out = buildResult();
  out.startTimeText = startTimeText_;
  // Both times are cut to 32 bits, so the unsigned difference stays right across a wrap: start
  // 4294967290 and now 4 give 10 ms.
  out.costMs = static_cast<uint32_t>(linkNowMs()) - paramStartMs_;  // 32-bit on purpose
  out.error = localStateErrorCode(getState());
}

}  // namespace Tou
}  // namespace Vornex
