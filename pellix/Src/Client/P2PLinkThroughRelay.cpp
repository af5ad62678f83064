/*
 * Drives the relay link as a state machine that advances on heartbeat calls. Each heartbeat first
 * drains the replies, which move the state on or back, and then acts on the state it finds. The
 * steps run in order: ask the server for a relay entry, ask that entry for an agent, start the
 * agent, wait for the peer's version, then send a channel request. With a known version the agent
 * becomes the remote end; with an empty one the reply feeds an ICE check. The socket, the state
 * word and one overall deadline are shared by these steps, and the outcome is notified once.
 */
#include "Client/P2PLinkThroughRelay.h"

#include <cstdio>
#include <cstring>

#include "Client/LinkHelpers.h"
#include "ICEAgent/ICEAgent.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/Address.h"
#include "P2PSDK/Common.h"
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

// kStateMask gives the state the low 8 bits of stateWord_, so state values must stay within
// 0..255. The bits above are left for flags.
enum : int {
  kLinkStateSuccess = 2,
  kLinkStateFailed = 3,
  kMaxAuthFails = 3,
  kStateMask = 0xff
};
// Sits above kStateMask, so state changes leave it alone. With the flag up and state 22 the word
// is 0x40000016, and masking with 0xff gives 22 again.
const uint32_t kIceConfigReadyBit = 1u << 30;
const uint64_t kFirstResendMs = 500;

// Turns a null from the dialect table into an empty string. Callers that search with the result
// must test for empty first, because an empty string is found in any text.
std::string path(int protoType, int number) {
  const char* text = dialectUrlPath(protoType, number);
  return text ? text : "";
}

// Decides which states heartbeat hands to onFailure. A new failure state must be added here, or
// heartbeat only logs it as unknown and the owner gets no notice; relayStateErrorCode needs a case
// too if it is to have its own code.
bool isFailureState(int state) {
  switch (state) {
    case relayGetRelayFail:
    case relayGetRelayTimeout:
    case relayAgentFail:
    case relayAgentTimeout:
    case relayStunFail:
    case relayBindTokenFail:
    case relayBindTokenTimeout:
    case relayStartTokenTimeout:
    case relayIceThreadFail:
    case relayIceFail:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Maps the state that ended the link to the code put in the result. States without a case,
// relayIceThreadFail among them, come out as the general linkErrFail.
int relayStateErrorCode(int state) {
  switch (state) {
    case relayGetRelayFail: return linkErrGetRelayFail;
    case relayGetRelayTimeout: return linkErrGetRelayTimeout;
    case relayAgentFail: return linkErrRelayAgentFail;
    case relayAgentTimeout: return linkErrRelayAgentTimeout;
    case relayStunFail: return linkErrStunFail;
    case relayBindTokenFail: return linkErrBindTokenFail;
    case relayBindTokenTimeout: return linkErrBindTokenTimeout;
    case relayStartTokenTimeout: return linkErrRelayStartTimeout;
    case relayIceFail: return linkErrIceFail;
    case relayIceSuccess: return linkErrSuccess;
    default: return linkErrFail;
  }
}

CP2PLinkThroughRelay::CP2PLinkThroughRelay(const LinkPeerInfo& peer, const LinkNotify& notify,
                                           const P2PServerInfo& server)
    : server_(server),
      socket_(new Socket(1)),
      deviceKey_(peer.deviceKey),
      clientId_(peer.clientId),
      notify_(notify),
      portOption_(peer.portOption),
      localPort_(peer.localPort),
      devUser_(peer.devUser),
      devPassword_(peer.devPassword),
      randSalt_(peer.randSalt),
      peerVersion_(peer.devVersion),
      peerSVersion_(peer.devSVersion),
      p2pId_(peer.p2pId),
      readTransType_(peer.option24),
      pid_(peer.pid),
      protoType_(server.protoType) {
  std::memset(&localRecord_, 0, sizeof localRecord_);
  std::memset(&iceConfig_, 0, sizeof iceConfig_);
  std::memset(&connInfo_, 0, sizeof connInfo_);
  // Port 0 lets the system pick a free port. The same socket then carries the signalling, the ICE
  // check and the finished link, so the address the peer sees stays tied to it.
  Address any("0.0.0.0", 0);
  socket_->bind(any);
  channelClient_.reset(new CP2PSDKChannelClient(socket_, protoType_));
  // The deadline of the signalling steps is counted from here and is not restarted per step, so a
  // slow early step leaves less time for the later ones.
  startMs_ = linkNowMs();
  nextSendMs_ = startMs_;
  DAZEzaruz::ensureICEAgentFactory();  // the ICE road needs the agent's factory
}

CP2PLinkThroughRelay::~CP2PLinkThroughRelay() {
  SIG_LOG(4, "[%p][%d] ~CP2PLinkThroughRelay state[%s]! localPort[%d]\n",
          static_cast<void*>(this), static_cast<int>(lastCSeq_),
          relayChannelStateName(getState()).c_str(), localPort_);
  iceAgent_.reset();  // first: its thread may still use the socket
  channelClient_.reset();
}

int CP2PLinkThroughRelay::getState() {
  Infra::CMutexGuard guard(stateLock_);
  return static_cast<int>(stateWord_ & kStateMask);
}

// Replaces only the low 8 bits under the lock. Writing the whole word would drop the ICE config
// flag that onP2pChannelReply may already have raised.
void CP2PLinkThroughRelay::setState(int state) {
  Infra::CMutexGuard guard(stateLock_);
  stateWord_ = (stateWord_ & ~static_cast<uint32_t>(kStateMask)) |
               (static_cast<uint32_t>(state) & kStateMask);
}

bool CP2PLinkThroughRelay::iceConfigReady() {
  Infra::CMutexGuard guard(stateLock_);
  return (stateWord_ & kIceConfigReadyBit) != 0;
}

// An empty version is a valid answer and selects p2p-channel in onBindSuccess. The separate flag
// tells "known to be empty" from "not known yet", which keeps the link waiting.
void CP2PLinkThroughRelay::setPeerVersion(const std::string& version) {
  peerVersion_ = version;
  peerVersionSet_ = true;
}

// Copies the main server's record and swaps in another host and port, so requests to the relay
// entry and the agent keep the remaining server settings.
P2PServerInfo CP2PLinkThroughRelay::serverAt(const std::string& ip, int port) const {
  P2PServerInfo to = server_;
  to.svrAddr = ip;
  to.svrPort = port;
  return to;
}

// Replies are handled before the state is read, so a reply that moves the link on, or a 401 that
// sends it back, leads to the next send in this same heartbeat. The switch acts on one state per
// call.
void CP2PLinkThroughRelay::heartbeat(uint64_t now) {
  // Once ICE has started, the agent works on the same descriptor, and reading here could take
  // datagrams meant for it. The comparison relies on the numeric order of the states.
  if (getState() < relayIceStart && channelClient_) channelClient_->recvResponse();
  SignalResponse reply;
  while (channelClient_ && channelClient_->popResponse(reply)) onRelayResponse(reply);
  const int state = getState();
  switch (state) {
    case relayInit: sendOnlineRelay(now); break;
    case relayGetRelayStart:
      waitStep(now, relayInit, relayGetRelayTimeout, "wait relay config timeout");
      break;
    case relayGetRelaySuccess: sendRelayAgent(now); break;
    case relayAgentStart:
      waitStep(now, relayGetRelaySuccess, relayAgentTimeout, "wait relay agent timeout");
      break;
    case relayAgentSuccess: sendAgentStart(now); break;
    case relayStartWait:
      waitStep(now, relayAgentSuccess, relayStartTokenTimeout, "wait relay start config timeout");
      break;
    case relayWaitPeerVersion: onBindSuccess(now); break;
    case relayIceWaitConfig:
      // Tested before the resend and the deadline, so a config that has arrived wins over both.
      // The relay-channel request also waits in this state, but its 200 goes straight to
      // relayIceSuccess without raising this flag.
      if (iceConfigReady()) {
        startIce();
        break;
      }
      if (now > nextSendMs_) setState(relayWaitPeerVersion);
      if (now >= startMs_ + linkTimeoutMs.load()) {
        SIG_LOG(1, "wait relay channel response timeout, cseq[%d],localPort[%d]\n",
                static_cast<int>(lastCSeq_), localPort_);
        setState(relayBindTokenTimeout);
      }
      break;
    case relayIceStart: break;  // the agent reports once, within its check time
    case relayIceSuccess: onSuccess(); break;
    default:
      if (isFailureState(state)) {
        onFailure(state);
      } else {
        SIG_LOG(2, "unknown relay channel state[%d],localPort[%d]\n", state, localPort_);
      }
      break;
  }
}

// Shared wait of the first three requests. Past the resend time it only returns to the sending
// state; the next heartbeat does the sending. The deadline is tested last, so when both times have
// passed the timeout state overwrites the resend.
void CP2PLinkThroughRelay::waitStep(uint64_t now, int sendingState, int timeoutState,
                                    const char* what) {
  if (now > nextSendMs_) setState(sendingState);
  if (now >= startMs_ + linkTimeoutMs.load()) {
    SIG_LOG(timeoutState == relayStartTokenTimeout ? 1 : 2, "%s, localPort[%d]!!!\n", what,
            localPort_);
    setState(timeoutState);
  }
}

// Sends one request and enters its waiting state. The CSeq used is kept for a resend of the same
// step, and urlName is filed under it so that onRelayResponse can tell which step a reply belongs
// to.
void CP2PLinkThroughRelay::sendStep(const P2PServerInfo& to, P2PMessage& message,
                                    const std::string& urlName, int waitingState, uint64_t now) {
  message.cseq = lastCSeq_;
  message.requestId = p2pId_;
  channelClient_->sendRequest(to, message, true);  // a lost send is covered by the resend
  lastCSeq_ = message.cseq;
  urlByCSeq_[lastCSeq_] = urlName;
  setState(waitingState);
  // The wait doubles with each send of a step: 500, 1000, 2000 ms and so on. A send at 1000 sets
  // the next time to 1500, and a resend at 1520 sets it to 2520. A 200 that completes one of the
  // first three steps puts the interval back to 0.
  resendIntervalMs_ = resendIntervalMs_ == 0 ? kFirstResendMs : resendIntervalMs_ * 2;
  nextSendMs_ = now + resendIntervalMs_;
}

void CP2PLinkThroughRelay::sendOnlineRelay(uint64_t now) {
  P2PMessage message;
  message.path = path(protoType_, urlOnlineRelay);
  sendStep(server_, message, message.path, relayGetRelayStart, now);
  SIG_LOG(4, "send online relay,cseq[%d],localPort:%d\n", static_cast<int>(lastCSeq_),
          localPort_);
}

void CP2PLinkThroughRelay::sendRelayAgent(uint64_t now) {
  P2PMessage message;
  message.path = path(protoType_, urlRelayAgent);
  message.body[msgKeyDev] = deviceKey_;
  sendStep(serverAt(relayEntry_.ip, relayEntry_.port), message,
           message.path, relayAgentStart, now);
  SIG_LOG(4, "send relay agent,cseq[%d],localPort:%d\n", static_cast<int>(lastCSeq_), localPort_);
}

void CP2PLinkThroughRelay::sendAgentStart(uint64_t now) {
  P2PMessage message;
  // The token goes into the request path only. sendStep files the bare start path, which is what
  // onRelayResponse searches for.
  const std::string start = path(protoType_, urlRelayStart);
  message.path = start + agent_.token;  // the token as the agent gave it
  // No step fills the mapped address: the agent reads the client from the datagram.
  message.body[msgKeyClient] = ":0";
  message.body[msgKeyDev] = deviceKey_;
  sendStep(serverAt(agentHostText_, agentHostPort_), message, start,
           relayStartWait, now);
  SIG_LOG(4, "send agent start,cseq[%d],localPort:%d\n", static_cast<int>(lastCSeq_), localPort_);
}

// Sends the channel request, both the first time and for each resend, since relayIceWaitConfig
// returns to this state. Until setPeerVersion has been called it only watches the deadline.
void CP2PLinkThroughRelay::onBindSuccess(uint64_t now) {
  if (now >= startMs_ + linkTimeoutMs.load()) {
    SIG_LOG(2, "wait peer version timeout, localPort[%d]!!!\n", localPort_);
    setState(relayStartTokenTimeout);
    return;
  }
  if (!peerVersionSet_) return;
  P2PMessage message;
  std::string urlName;
  if (!peerVersion_.empty()) {
    SIG_LOG(4, "peer version:%s, we use relay-channel to link, localPort[%d]!\n",
            peerVersion_.c_str(), localPort_);
    CP2PMessageParser::agentAddr2Msg(agent_.ip, agent_.port, message.body);
    if (!randSalt_.empty()) message.body[msgKeyRandSalt] = randSalt_;
    if (!devUser_.empty()) message.body[msgKeyUserName] = devUser_;
    // Nonce and date go into the body as well as into the password digest, so both places must use
    // the same strings. They are made anew for each send, so a resend carries a fresh digest.
    const std::string nonce = std::to_string(generateCSeq());
    const std::string createDate =
        std::to_string(CTimeOffset::nowSeconds() - CTimeOffset::getOffset());
    message.body[msgKeyNonce] = nonce;
    message.body[msgKeyCreateDate] = createDate;
    const std::string devAuth =
        calcDevPwdAuth(devUser_, devPassword_, randSalt_, nonce, createDate, std::string());
    // An empty digest ends the link here instead of sending a request without device
    // authentication.
    if (devAuth.empty()) {
      SIG_LOG(1, "P2PRelay calcDevPwdAuth fail,localPort:%d\n", localPort_);
      setState(relayIceFail);
      return;
    }
    message.body[msgKeyDevAuth] = devAuth;
    // Offered only when the caller asked for it and the peer's version supports it.
    // onRelayChannelReply reads the answered value under the same caller option.
    if (readTransType_ && isSupportTransType(peerSVersion_)) message.body[msgKeyTransType] = "1";
    message.body[msgKeySVersion] = signalProtocolVersion;
    if (!clientId_.empty()) message.body[msgKeyClientId] = clientId_;
    urlName = path(protoType_, urlRelayChannel);
  } else {
    SIG_LOG(4, "peer version is empty, we use p2p-channel to link, localPort[%d]!\n", localPort_);
    // Without a peer version the body carries address data from the local record together with the
    // agent's address, and the reply must bring the peer's side for ICE.
    CP2PMessageParser::addr2Msg(localRecord_, agent_.ip, agent_.port, message.body);
    urlName = path(protoType_, urlP2pChannel);
  }
  // 0 leaves the type out, 1 gives "audio" and any other value gives "video".
  if (portOption_ != 0) message.body[msgKeyType] = portOption_ == 1 ? "audio" : "video";
  message.path = urlName;
  message.sub = deviceKey_;
  sendStep(server_, message, urlName, relayIceWaitConfig, now);
  SIG_LOG(4, "send %s,cseq[%d],localPort:%d\n", urlName.c_str(), static_cast<int>(lastCSeq_),
          localPort_);
}

// Runs once the p2p-channel reply has filled iceConfig_. A failure here only sets a state; the
// notice goes out from onFailure at the next heartbeat.
void CP2PLinkThroughRelay::startIce() {
  iceAgent_ = createICEAgent();
  if (!iceAgent_) {
    setState(relayIceFail);
    SIG_LOG(1, "CRelayChannel::startIce create ice agent failed\n");
    return;
  }
  iceConfig_.fd = socket_->getFd();
  iceConfig_.timeoutMs = iceCheckMs;
  // The answer's Identify (read into the record's own id) is the device's: our peer.
  std::memcpy(iceConfig_.peerId, iceConfig_.localId, sizeof iceConfig_.peerId);
  // Must follow the copy above: it overwrites localId, which until then holds the device's
  // identity. In the other order both sides would carry our own id.
  std::memcpy(iceConfig_.localId, localRecord_.localId, sizeof iceConfig_.localId);
  // Only the listed candidates are checked: no port guessing.
  iceConfig_.localNatValue = iceNatValue;
  iceConfig_.peerNatValue = iceNatValue;
  iceAgent_->setConfig(iceConfig_);
  iceAgent_->setConnInfoHandler(
      DAZEzaruz::ConnInfoHandler::fromMember<&CP2PLinkThroughRelay::onIce>(this), nullptr);
  // Set before the check starts, because the agent may report through onIce before
  // startConnectCheck returns. Setting it afterwards could overwrite that outcome and leave the
  // link waiting.
  setState(relayIceStart);
  if (!iceAgent_->startConnectCheck()) {
    setState(relayIceThreadFail);
    SIG_LOG(1, "CRelayChannel::startIce start ice thread fail!\n");
  }
}

// Callback of the ICE agent, which can run on the agent's thread. It stores the address and
// changes the state but does not notify; heartbeat does that through onSuccess or onFailure.
void CP2PLinkThroughRelay::onIce(bool ok, ConnInfo* info, void*) {
  if (!ok || info == nullptr) {
    SIG_LOG(2, "CRelayChannel::onIce ICE check fail! localPort[%d]\n", localPort_);
    setState(relayIceFail);
    return;
  }
  SIG_LOG(4, "CRelayChannel::onIce ICE check sucess! localPort[%d]\n", localPort_);
  setPathBuffers(*socket_);
  {
    // The addresses are stored before the success state is set, so a heartbeat that sees success
    // builds its result from the complete pair.
    Infra::CMutexGuard guard(resultLock_);
    connInfo_ = *info;
  }
  setState(relayIceSuccess);
}

// Finds the request a reply answers by its CSeq and passes it to that step's handler. An unknown
// CSeq gives an empty url, matches no step and is only logged and reported.
void CP2PLinkThroughRelay::onRelayResponse(const SignalResponse& reply) {
  auto found = urlByCSeq_.find(reply.cseq);
  const std::string url = found == urlByCSeq_.end() ? std::string() : found->second;
  // Counts 401s in a row across all replies and goes back to 0 on any other status. It must be
  // updated before the handlers run, because authGiveUp reads it.
  authFailCount_ = reply.status == 401 ? authFailCount_ + 1 : 0;
  RelayStepStat stat;
  stat.status = static_cast<int>(reply.status);
  stat.count401 = authFailCount_;
  stat.p2pId = p2pId_;
  stat.deviceKey = deviceKey_;
  const bool failed = reply.status != 200;
  auto contains = [&](int number) {
    const std::string p = path(protoType_, number);
    // The empty test matters: a dialect without this path would otherwise match each reply, as
    // find with an empty string succeeds at position 0.
    return !p.empty() && url.find(p) != std::string::npos;
  };
  // Dialect 2's "tunnel-relay" lies inside the first three paths: they go first.
  if (contains(urlOnlineRelay)) {
    stat.stepName = "onlinerelay";
    if (failed) stat.target = server_.svrAddr;
    onGetRelayReply(reply);
  } else if (contains(urlRelayAgent)) {
    stat.stepName = "relayagent";
    if (failed) stat.target = relayEntry_.ip;
    onAgentReply(reply);
  } else if (contains(urlRelayStart)) {
    stat.stepName = "relaystart";
    if (failed) stat.target = agentHostText_;
    onStartReply(reply);
  } else if (contains(urlP2pChannel)) {
    stat.stepName = "rep2p";
    if (failed) stat.target = server_.svrAddr;
    // A 100 is only provisional. Returning here keeps the url entry, so the final reply with the
    // same CSeq can still be matched.
    if (reply.status == 100) return;
    onP2pChannelReply(reply);
  } else if (contains(urlRelayChannel)) {
    stat.stepName = "relaychannel";
    if (failed) stat.target = server_.svrAddr;
    SIG_LOG(4, "%p relay-channel reponse[%d], localPort:%d\n", static_cast<void*>(this),
            static_cast<int>(reply.status), localPort_);
    if (reply.status == 100) return;
    onRelayChannelReply(reply);
  } else if (contains(urlRelayUnbind)) {
    stat.stepName = "unknown";
    SIG_LOG(4, "relay unbind resp code: %d\n", static_cast<int>(reply.status));
  } else {
    stat.stepName = "unknown";
    SIG_LOG(2, "recv retran message, [%d, %s]\n", static_cast<int>(reply.status),
            reply.reason.c_str());
  }
  reportStepStat(stat);
  // A further copy of this reply then finds no url. A resend with the same CSeq files the entry
  // again, which is why the handlers of the first three steps also check the state on a 200.
  urlByCSeq_.erase(reply.cseq);
}

// Tells a handler whether to stop retrying after a 401. With a limit of 3, the first three in a
// row return false and lead to a resend; the fourth returns true and the step fails.
bool CP2PLinkThroughRelay::authGiveUp(const SignalResponse& reply, const char* step) {
  if (authFailCount_ <= kMaxAuthFails) return false;
  SIG_LOG(1, "%s auth fail over %d times, localPort[%d], content:%s\n", step, kMaxAuthFails,
          localPort_, getErrorField(reply.body).c_str());
  return true;
}

void CP2PLinkThroughRelay::onGetRelayReply(const SignalResponse& reply) {
  const int status = static_cast<int>(reply.status);
  if (status == 200) {
    const int state = getState();
    // relayInit is accepted too, because the answer may come after waitStep has gone back to
    // resend but before the send itself.
    if (state != relayInit && state != relayGetRelayStart) return;  // a late duplicate
    // Clearing both makes the next step start with its own request number and the short first wait
    // instead of inheriting those of this step.
    lastCSeq_ = 0;
    resendIntervalMs_ = 0;
    CP2PMessageParser::parseAgentAddr(getBodyField(reply.body, msgKeyAddress), relayEntry_);
    const std::string entry =
        encodeBase64Text(relayEntry_.ip + ":" + std::to_string(relayEntry_.port));
    SIG_LOG(4, "%p relay entry:%s, localport:%d\n", static_cast<void*>(this), entry.c_str(),
            localPort_);
    setState(relayGetRelaySuccess);
  } else if (status == 401) {
    if (authGiveUp(reply, "online relay")) {
      setState(relayGetRelayFail);
      return;
    }
    SIG_LOG(2, "online relay [%d] auth fail with server time[%s],localPort[%d]\n",
            static_cast<int>(lastCSeq_), reply.date.c_str(), localPort_);
    // Back to the sending state, so the retry goes out in this heartbeat without waiting for the
    // resend time. The interval is not cleared and still doubles.
    setState(relayInit);
  } else {
    SIG_LOG(1, "online relay resp code:[%d][%s], cseq[%d], localPort[%d],content:%s\n", status,
            reply.reason.c_str(), static_cast<int>(reply.cseq), localPort_,
            getErrorField(reply.body).c_str());
    setState(relayGetRelayFail);
  }
}

void CP2PLinkThroughRelay::onAgentReply(const SignalResponse& reply) {
  const int status = static_cast<int>(reply.status);
  if (status == 200) {
    // Relies on the order of the states: from relayAgentSuccess on, a repeated 200 must not
    // replace the agent and token already in use or pull the link back.
    if (getState() >= relayAgentSuccess) return;
    lastCSeq_ = 0;
    resendIntervalMs_ = 0;
    CP2PMessageParser::parseAgentAddr(getBodyField(reply.body, msgKeyAgentAddr), agent_);
    CP2PMessageParser::setAgentToken(getBodyField(reply.body, msgKeyToken), agent_);
    const std::string where = encodeBase64Text(agent_.ip + "-" + std::to_string(agent_.port));
    SIG_LOG(4, "setRelayAgentInfo[%s] localPort[%d]\n", where.c_str(), localPort_);
    agentHostText_ = agent_.ip.substr(0, 127);
    agentHostPort_ = agent_.port;
    setState(relayAgentSuccess);
  } else if (status == 401) {
    if (authGiveUp(reply, "relay agent")) {
      setState(relayAgentFail);
      return;
    }
    SIG_LOG(2, "relay agent auth fail with werver time[%s], cseq[%d], localPort[%d]\n",
            reply.date.c_str(), static_cast<int>(reply.cseq), localPort_);
    setState(relayGetRelaySuccess);
  } else {
    SIG_LOG(1, "relay agent resp code:[%d][%s], cseq[%d],localPort[%d]\n", status,
            reply.reason.c_str(), static_cast<int>(reply.cseq), localPort_);
    setState(relayAgentFail);
  }
}

void CP2PLinkThroughRelay::onStartReply(const SignalResponse& reply) {
  const int status = static_cast<int>(reply.status);
  if (status == 200) {
    // A repeated 200 that comes after the link has moved on is dropped; otherwise it would return
    // to the version wait and send the channel request again.
    if (getState() >= relayWaitPeerVersion) return;
    lastCSeq_ = 0;
    resendIntervalMs_ = 0;
    setState(relayWaitPeerVersion);
  } else if (status == 401) {
    // relayAgentSuccess is the state that sends the start request, so a 401 within the limit
    // repeats it with the same agent and token.
    setState(authGiveUp(reply, "relay start") ? relayAgentFail : relayAgentSuccess);
  } else {
    SIG_LOG(1, "relay start resp code:[%d][%s], localPort[%d]\n", status, reply.reason.c_str(),
            localPort_);
    setState(relayAgentFail);
  }
}

void CP2PLinkThroughRelay::onP2pChannelReply(const SignalResponse& reply) {
  const int status = static_cast<int>(reply.status);
  if (status == 200) {
    if (!CP2PMessageParser::msg2Addr(reply.body, iceConfig_)) {
      SIG_LOG(1, "message to addr fail, localPort:%d\n", localPort_);
      setState(relayAgentFail);
      return;
    }
    Infra::CMutexGuard guard(stateLock_);
    // Raised only after iceConfig_ is filled, since heartbeat starts ICE on seeing it. The state
    // itself is unchanged, and the shared lock keeps this update and setState from losing each
    // other's bits.
    stateWord_ |= kIceConfigReadyBit;
  } else if (status == 401) {
    setState(authGiveUp(reply, "p2p-channel") ? relayAgentFail : relayWaitPeerVersion);
  } else {
    SIG_LOG(1, "p2p-channel resp code:[%d][%s], localPort[%d]\n", status, reply.reason.c_str(),
            localPort_);
    setState(relayAgentFail);
  }
}

// A 200 completes the link without an ICE check: the local end is this socket and the remote end
// is the relay agent, not the device's own address.
void CP2PLinkThroughRelay::onRelayChannelReply(const SignalResponse& reply) {
  const int status = static_cast<int>(reply.status);
  if (status == 200) {
    auto sVersion = reply.body.find(msgKeySVersion);
    // The version in the reply replaces the one given at construction and goes into the result.
    // Without the field the earlier value stays.
    if (sVersion != reply.body.end()) peerSVersion_ = sVersion->second;
    SIG_LOG(4, "%p peer sVersion:%s, localPort:%d\n", static_cast<void*>(this),
            peerSVersion_.c_str(), localPort_);
    auto trans = reply.body.find(msgKeyTransType);
    if (readTransType_ && trans != reply.body.end()) transType_ = std::atoi(trans->second.c_str());
    Address local;
    socket_->getLocalAddress(local);
    const char* localIp = local.getIp();
    {
      Infra::CMutexGuard guard(resultLock_);
      std::snprintf(connInfo_.local.ip, sizeof connInfo_.local.ip, "%s", localIp ? localIp : "");
      connInfo_.local.port = local.getPort();
      std::snprintf(connInfo_.remote.ip, sizeof connInfo_.remote.ip, "%s", agent_.ip.c_str());
      connInfo_.remote.port = agent_.port;
    }
    setState(relayIceSuccess);
  } else if (status == 401) {
    setState(authGiveUp(reply, "relay-channel") ? relayAgentFail : relayWaitPeerVersion);
  } else {
    SIG_LOG(1, "relay-channel resp code:[%d][%s], cseq[%d], localPort[%d],content:%s\n", status,
            reply.reason.c_str(), static_cast<int>(reply.cseq), localPort_,
            getErrorField(reply.body).c_str());
    setState(relayAgentFail);
  }
}

// Copies the addresses under resultLock_ and releases it before the rest is put together, so the
// ICE callback is held up only for the copy.
LinkThroughResult CP2PLinkThroughRelay::buildResult() {
  ConnInfo info;
  {
    Infra::CMutexGuard guard(resultLock_);
    info = connInfo_;
  }
  return buildLinkThroughResult(deviceKey_, clientId_, socket_, info, portOption_, localPort_,
                                peerVersion_, peerSVersion_, devUser_, devPassword_, randSalt_,
                                pid_, CMultiStunClient::instance()->getValueT(), natValueNone,
                                transType_);
}

void CP2PLinkThroughRelay::getTraversalResult(LinkThroughResult& out) { out = buildResult(); }

void CP2PLinkThroughRelay::onSuccess() {
  if (notified_) return;  // the state stays 22; one notice
  notified_ = true;
  SIG_LOG(4, "%p relay channel success, fd[%d], localPort:%d\n", static_cast<void*>(this),
          socket_->getFd(), localPort_);
  // The result lives on the stack, so the pointer passed to notify_ is valid only while this call
  // runs.
  LinkThroughResult result = buildResult();
  notify_(kLinkStateSuccess, &result, linkThroughRelay);
}

// Sends the one failure notice. The state stays a failure state, so later heartbeats come here
// again and stop at notified_.
void CP2PLinkThroughRelay::onFailure(int state) {
  if (notified_) return;
  notified_ = true;
  SIG_LOG(2, "relay invalid state[%d:%s], localPort[%d]\n", state,
          relayChannelStateName(state).c_str(), localPort_);
  // Folds the different failures into one final state. The cause survives in the state parameter,
  // from which the error code is taken; reading getState() here would turn a timeout into an ICE
  // failure.
  setState(relayIceFail);
  LinkThroughResult result = buildResult();
  result.error = relayStateErrorCode(state);
  result.relayHost = relayEntry_.ip;
  result.agentHost = agent_.ip;
  notify_(kLinkStateFailed, &result, linkThroughRelay);
}

}  // namespace Tou
}  // namespace Vornex
