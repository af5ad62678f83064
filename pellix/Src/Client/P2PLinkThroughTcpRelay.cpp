/*
 * Steps one attempt to reach a device through a TCP relay as a state machine: heartbeat() runs the
 * handler for state_, and the handler picks the state for the next tick. The normal path asks the
 * server over UDP for an agent address and token, connects to that agent, sends the token in a
 * bind request and reports the connected socket through notify_. channelClient_ first works over
 * the UDP socket, is dropped with the agent reply and is rebuilt over tcpSocket_ after the
 * connect. All waits count from startMs_, so they share one time budget. Only agent_ is guarded by
 * a lock.
 */
#include "Client/P2PLinkThroughTcpRelay.h"

#include <sys/socket.h>

#include <cstring>

#include "Client/LinkHelpers.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/Address.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "Util/DevicePasswordAuth.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {

using DAZEzaruz::Address;
using DAZEzaruz::ConnInfo;
using DAZEzaruz::Socket;

namespace {

enum : int { kLinkStateSuccess = 2, kLinkStateFailed = 3, kMaxAuthFails = 3 };
const uint64_t kFirstResendMs = 500;
const uint64_t kSecondResendMs = 1000;

// A pending connect that turned writable succeeded only when the socket has
// no error and a peer: Linux reports a refused connect as writable too.
bool connectSucceeded(int fd) {
  int soError = 0;
  socklen_t length = sizeof soError;
  // Reading SO_ERROR also clears it, so a second call would no longer see the error; getpeername()
  // below would still fail then, since a socket that never connected has no peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) return false;
  sockaddr_storage peer;
  socklen_t peerLength = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

}  // namespace

// Lets the receiver of the failure notice tell which step ended the attempt: a 403 reply sets
// tcpForbidden and is reported as 25, while a 404 to the agent request sets tcpDeviceOffline and
// gets the general code.
int tcpLinkStateErrorCode(int state) {
  switch (state) {
    case tcpAgentBindSuccess: return linkErrSuccess;
    case tcpCalcDevPwdFail: return 22;
    case tcpWaitAgentTimeout: return 23;
    case tcpUnauthorized: return 24;
    case tcpForbidden: return 25;
    case tcpInternalErr: return 26;
    case tcpConnAgentTimeout: return 27;
    case tcpWaitBindTimeout: return 28;
    default: return linkErrFail;  // DeviceOffline, Disconnect and unfinished states
  }
}

CP2PLinkThroughTcpRelay::CP2PLinkThroughTcpRelay(const LinkPeerInfo& peer,
                                                 const LinkNotify& notify,
                                                 const P2PServerInfo& server)
    : deviceKey_(peer.deviceKey),
      notify_(notify),
      server_(server),
      localPort_(peer.localPort),
      devUser_(peer.devUser),
      devPassword_(peer.devPassword),
      randSalt_(peer.randSalt),
      peerVersion_(peer.devVersion),
      portOption_(peer.portOption),
      tcpSocket_(new Socket(0)),
      p2pId_(peer.p2pId),
      pid_(peer.pid),
      protoType_(server.protoType) {
  // The budget for the whole attempt starts here, not at the first heartbeat(), so a link that is
  // built early and ticked late has less time left.
  startMs_ = linkNowMs();
  lastSendMs_ = startMs_;
  Memory::SharedPtr<Socket> udp(new Socket(1));
  channelClient_.reset(new CP2PSDKChannelClient(udp, protoType_));
}

CP2PLinkThroughTcpRelay::~CP2PLinkThroughTcpRelay() {
  SIG_LOG(4, "[%p] ~CP2PLinkThroughTcpRelay state[%s]!,localPort:%d\n", static_cast<void*>(this),
          tcpLinkStateName(state_).c_str(), localPort_);
  // Members are destroyed in reverse order of declaration, which would drop tcpSocket_ before the
  // client built over it; the explicit resets turn that order round.
  channelClient_.reset();
  tcpSocket_.reset();
}

bool CP2PLinkThroughTcpRelay::heartbeat() {
  const uint64_t now = linkNowMs();
  switch (state_) {
    case tcpInit: onChannelInit(now); return true;
    case tcpGetAgentStart: onWaitAgentConfig(now); return true;
    case tcpGetAgentSuccess: onGetAgentSuccess(); return true;
    case tcpConnectStart: onWaitConnectAgent(now); return true;
    case tcpConnectSuccess: onConnectSuccess(); return true;
    case tcpAgentBindStart: onWaitAgentBind(now); return true;
    default:
      // Past this test state_ is 6 to 15: 6 reports success, 7 to 15 report failure.
      if (state_ > tcpDisconnect) return true;
      // One notice, even when the driver keeps ticking.
      if (!notified_) state_ == tcpAgentBindSuccess ? onChannelSuccess() : onChannelInvalidState();
      notified_ = true;
      return false;
  }
}

// Sends the agent request and also serves as its resend, since both an expired resend interval and
// a 401 lead back to tcpInit. Each pass makes a new nonce, date and digest.
void CP2PLinkThroughTcpRelay::onChannelInit(uint64_t now) {
  MsgKeyMap body;
  if (!randSalt_.empty()) body[msgKeyRandSalt] = randSalt_;
  if (!devUser_.empty()) body[msgKeyUserName] = devUser_;
  const std::string nonce = std::to_string(generateCSeq());
  const std::string createDate =
      std::to_string(CTimeOffset::nowSeconds() - CTimeOffset::getOffset());
  // The body carries the same nonce and date that go into the digest below; changing them in one
  // place alone would make the two disagree.
  body[msgKeyNonce] = nonce;
  body[msgKeyCreateDate] = createDate;
  const std::string devAuth =
      calcDevPwdAuth(devUser_, devPassword_, randSalt_, nonce, createDate, std::string());
  if (devAuth.empty()) {
    SIG_LOG(1, "calcDevPwdAuth fail,localPort:%d\n", localPort_);
    state_ = tcpCalcDevPwdFail;
    return;
  }
  body[msgKeyDevAuth] = devAuth;
  // The field says whether a pid exists; the pid itself is not sent.
  body[msgKeyPid] = pid_.empty() ? "0" : "1";
  const char* path = dialectUrlPath(protoType_, urlTcpRelayChannel);
  if (path == nullptr || !channelClient_) {
    state_ = tcpInternalErr;
    return;
  }
  P2PMessage request;
  request.path = path;
  request.sub = deviceKey_;
  // The first pass hands in 0 and a resend hands in the earlier number; the value is read back
  // after the send because replies are matched against lastCSeq_.
  request.cseq = lastCSeq_;
  request.requestId = p2pId_;
  request.body = body;
  channelClient_->sendRequest(server_, request, true);  // a lost send ends by time-out
  lastCSeq_ = request.cseq;
  SIG_LOG(4, "send tcprelay,cseq:%d,localPort:%d\n", static_cast<int>(lastCSeq_), localPort_);
  state_ = tcpGetAgentStart;
  // The interval grows with each send: 0 becomes 500, then 1000, then the link time-out. With no
  // reply and a fixed limit above 1500 ms, sends go out at about 0, 500 and 1500 ms; the third
  // interval would end after the overall deadline, so no fourth timed send follows.
  resendIntervalMs_ = resendIntervalMs_ == 0                ? kFirstResendMs
                      : resendIntervalMs_ == kFirstResendMs ? kSecondResendMs
                                                            : static_cast<uint64_t>(linkTimeoutMs.load());
  lastSendMs_ = now;
}

// A due resend or an expired deadline only sets state_; the queue is still read afterwards, so a
// 200 that has already arrived overrides both and the attempt goes on.
void CP2PLinkThroughTcpRelay::onWaitAgentConfig(uint64_t now) {
  if (now > lastSendMs_ + resendIntervalMs_) state_ = tcpInit;
  if (now >= startMs_ + linkTimeoutMs.load()) {
    SIG_LOG(1, "get tcp relay agent timeout! localPort: %d\n", localPort_);
    state_ = tcpWaitAgentTimeout;
  }
  channelClient_->recvResponse();
  SignalResponse reply;
  while (channelClient_ && channelClient_->popResponse(reply)) {
    if (reply.cseq != lastCSeq_) continue;  // an answer to another request
    if (reply.status == 401) {
      if (onUnauthorized("get tcprelay", tcpInit)) return;
      continue;
    }
    if (reply.status == 200) {
      // The count and the sequence number start afresh, so the bind request gets its own three
      // retries after a 401 and does not hand in this request's number.
      authFailCount_ = 0;
      lastCSeq_ = 0;
      resendIntervalMs_ = 0;
      AgentRecord agent;
      CP2PMessageParser::parseAgentAddr(getBodyField(reply.body, msgKeyAgent), agent);
      CP2PMessageParser::setAgentToken(getBodyField(reply.body, msgKeyToken), agent);
      setTcpRelayAgentAddr(agent);
      state_ = tcpGetAgentSuccess;
      channelClient_.reset();  // the UDP socket goes with it
      return;
    }
    SIG_LOG(1, "state[%d] get tcprelay agent resp code:[%d, %s],cseq:%d,localPort:%d\n", state_,
            static_cast<int>(reply.status), reply.reason.c_str(), static_cast<int>(reply.cseq),
            localPort_);
    authFailCount_ = 0;
    // Only a 401 is retried; other failures are final. 403 and 404 keep states of their own so
    // that the notice can tell them apart.
    state_ = reply.status == 403 ? tcpForbidden
             : reply.status == 404 ? tcpDeviceOffline
                                   : tcpInternalErr;
    return;
  }
}

void CP2PLinkThroughTcpRelay::onGetAgentSuccess() {
  AgentRecord agent;
  {
    Infra::CMutexGuard guard(agentLock_);
    agent = agent_;
  }
  Address to(agent.ip.c_str(), static_cast<uint16_t>(agent.port));
  // A non-zero result is not taken as failure here, because the connect may still be in progress;
  // onWaitConnectAgent() sorts out the two cases.
  if (tcpSocket_->connect(to, 0) == 0) {
    state_ = tcpConnectSuccess;
    startTcpChannel();
    SIG_LOG(4, "%p Tcp Relay Agent Connect Success Immediately! localPort: %d\n",
            static_cast<void*>(this), localPort_);
    return;
  }
  state_ = tcpConnectStart;
}

void CP2PLinkThroughTcpRelay::onWaitConnectAgent(uint64_t now) {
  // The limit covers the whole attempt: with 10000 ms allowed and 4000 ms spent on getting the
  // agent, 6000 ms are left for connect and bind together.
  if (now > startMs_ + linkTimeoutMs.load()) {
    SIG_LOG(1, "%p Wait Connect Agent Timeout! localPort: %d\n", static_cast<void*>(this),
            localPort_);
    state_ = tcpConnAgentTimeout;
    return;
  }
  if (tcpSocket_->getFd() < 0) {  // the descriptor could not even be made
    state_ = tcpConnAgentTimeout;
    return;
  }
  // A zero timeout turns select() into a poll, so the tick does not wait here. Not ready and an
  // error both leave the state as it is, and the deadline above ends the wait.
  timeval zero = {0, 0};
  if (tcpSocket_->select(2, &zero) <= 0) return;
  if (!connectSucceeded(tcpSocket_->getFd())) {
    // Refused or failed: waiting longer cannot help.
    SIG_LOG(1, "%p Tcp Relay Agent Connect Failed! localPort: %d\n", static_cast<void*>(this),
            localPort_);
    state_ = tcpConnAgentTimeout;
    return;
  }
  tcpSocket_->setConnected(true);
  state_ = tcpConnectSuccess;
  startTcpChannel();
  SIG_LOG(4, "%p Tcp Relay Agent Connect Success! localPort: %d\n", static_cast<void*>(this),
          localPort_);
}

// Has to run before the tick that handles tcpConnectSuccess, because onConnectSuccess() ends in
// tcpInternalErr when there is no client.
void CP2PLinkThroughTcpRelay::startTcpChannel() {
  channelClient_.reset(new CP2PSDKChannelClient(tcpSocket_, protoType_));
}

// Sends the bind request once; unlike the UDP request it has no timed resend, since TCP itself
// retransmits lost data. Only a 401 brings the link back here.
void CP2PLinkThroughTcpRelay::onConnectSuccess() {
  std::string token;
  {
    Infra::CMutexGuard guard(agentLock_);
    token = agent_.token;
  }
  const char* path = dialectUrlPath(protoType_, urlTcpRelayClientBind);
  if (path == nullptr || !channelClient_) {
    state_ = tcpInternalErr;
    return;
  }
  P2PMessage request;
  request.path = path;
  request.cseq = lastCSeq_;
  request.body[msgKeyToken] = token;
  channelClient_->sendTcpRequest(server_, request, true);  // up to 3000 ms on a full stream
  lastCSeq_ = request.cseq;
  SIG_LOG(4, "%p send Tcp Relay Bind,cseq[%d], localPort:%d\n", static_cast<void*>(this),
          static_cast<int>(lastCSeq_), localPort_);
  state_ = tcpAgentBindStart;
}

void CP2PLinkThroughTcpRelay::onWaitAgentBind(uint64_t now) {
  // The deadline returns before the queue is read, unlike in onWaitAgentConfig(), so a reply first
  // seen after it no longer counts.
  if (now > startMs_ + linkTimeoutMs.load()) {
    SIG_LOG(1, "%p Wait Agent Bind Timeout! localPort:%d\n", static_cast<void*>(this),
            localPort_);
    state_ = tcpWaitBindTimeout;
    return;
  }
  channelClient_->recvTcpResponse();
  SignalResponse reply;
  while (channelClient_ && channelClient_->popResponse(reply)) {
    if (reply.cseq != lastCSeq_) continue;
    if (reply.status == 401) {
      if (onUnauthorized("agent bind", tcpConnectSuccess)) return;
      continue;
    }
    if (reply.status == 200) {
      authFailCount_ = 0;
      lastCSeq_ = 0;
      SIG_LOG(4, "%p Tcp Relay Bind Success! localPort: %d\n", static_cast<void*>(this),
              localPort_);
      state_ = tcpAgentBindSuccess;
      channelClient_.reset();  // the TCP socket stays with the link
      return;
    }
    SIG_LOG(1, "state[%d] agent bind resp code:[%d][%s]! localPort:%d\n", state_,
            static_cast<int>(reply.status), reply.reason.c_str(), localPort_);
    // A 404 has no state of its own at this step and ends as tcpInternalErr.
    state_ = reply.status == 403 ? tcpForbidden : tcpInternalErr;
    return;
  }
}

// The count is shared by the agent request and the bind, and a 200 clears it. The first three 401s
// count 1, 2 and 3 and retry; the fourth makes 4 > 3 and ends the attempt.
bool CP2PLinkThroughTcpRelay::onUnauthorized(const char* step, int retryState) {
  if (++authFailCount_ > kMaxAuthFails) {
    SIG_LOG(1, "%s auth fail over %d times, localPort:%d\n", step, kMaxAuthFails, localPort_);
    state_ = tcpUnauthorized;
    return true;
  }
  state_ = retryState;  // the next tick sends the same request again
  return false;
}

void CP2PLinkThroughTcpRelay::setTcpRelayAgentAddr(const AgentRecord& agent) {
  {
    Infra::CMutexGuard guard(agentLock_);
    agent_ = agent;
  }
  // Built from the argument, so the log call runs without agentLock_; address and port are joined
  // by a dash and logged in Base64 form.
  const std::string where = encodeBase64Text(agent.ip + "-" + std::to_string(agent.port));
  SIG_LOG(4, "%p setTcpRelayAgentAddr[%s] localport:%d\n", static_cast<void*>(this),
          where.c_str(), localPort_);
}

LinkThroughResult CP2PLinkThroughTcpRelay::buildResult() {
  AgentRecord agent;
  {
    Infra::CMutexGuard guard(agentLock_);
    agent = agent_;
  }
  ConnInfo info;
  // Zeroing leaves the local endpoint empty and supplies the zero after the copied text, since
  // strncpy() adds none when the address fills all 127 characters.
  std::memset(&info, 0, sizeof info);
  std::strncpy(info.remote.ip, agent.ip.c_str(), 127);
  info.remote.port = static_cast<uint16_t>(agent.port);
  LinkThroughResult result = buildLinkThroughResult(
      deviceKey_, std::string(), tcpSocket_, info, portOption_, localPort_, peerVersion_,
      std::string(), devUser_, devPassword_, randSalt_, pid_,
      CMultiStunClient::instance()->getValueT(), natValueNone, 0);
  return result;
}

void CP2PLinkThroughTcpRelay::getTraversalResult(LinkThroughResult& out) { out = buildResult(); }

void CP2PLinkThroughTcpRelay::onChannelSuccess() {
  LinkThroughResult result = buildResult();
  SIG_LOG(4, "%p Tcp Relay ice success, fd[%d], localPort:%d\n", static_cast<void*>(this),
          tcpSocket_->getFd(), localPort_);
  notify_(kLinkStateSuccess, &result, linkThroughTcpRelay);
}

void CP2PLinkThroughTcpRelay::onChannelInvalidState() {
  LinkThroughResult result = buildResult();
  // buildResult() does not look at state_, so the error code is added here. relayHost names the
  // agent that was tried and stays empty when no agent address was stored.
  result.error = tcpLinkStateErrorCode(state_);
  {
    Infra::CMutexGuard guard(agentLock_);
    result.relayHost = agent_.ip;
  }
  SIG_LOG(2, "%p Tcp Relay invalid state[%d:%s]\n", static_cast<void*>(this), state_,
          tcpLinkStateName(state_).c_str());
  notify_(kLinkStateFailed, &result, linkThroughTcpRelay);
}

}  // namespace Tou
}  // namespace Vornex
