/*
 * Drives one direct link from STUN to a punched socket as a state machine that moves one step per
 * heartbeat. Answers are polled before the state is looked at, so an answer or a refusal is acted
 * on in the same step. The path is STUN done, request sent, wait with resends, answer applied, ICE
 * started, result notified. Setting the remote candidates ends the wait; setting an error state
 * leads to the failure notice. The peer's versions and transport type are written and copied under
 * connInfoLock_, since another thread may ask for the result.
 */
#include "Client/P2PLinkThroughClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>

#include "Client/LinkHelpers.h"
#include "Client/P2PChannelAnswer.h"
#include "Client/P2PIceHistory.h"
#include "Client/P2PPortBlocks.h"
#include "Client/ReportRecords.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/Address.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/QueryRequest.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/VersionCompare.h"
#include "Proxy/P2PMessageParser.h"
#include "Proxy/ProxyP2PClient.h"
#include "Util/DevicePasswordAuth.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {

using DAZEzaruz::ConnInfo;
using DAZEzaruz::ICEConfig;

namespace {

enum : int {
  kFirstResendMs = 500,
  kMaxLocalAddrs = 12,
  kLinkStateFailed = 3,
  kLinkStateSuccess = 2
};

const char kDefaultPolicy[] = "p2p,udprelay";  // also the answer's when it names none
const char kNoLocalIpFallback[] = "192.168.1.100";
// From this device version on enLocalAddr enciphers the local addresses; below it, or with no
// known version, it complements them.
const char kEncryptedAddrVersion[] = "6.7.0";
const char kDeviceStunFailedIp[] = "10.0.0.1";

}  // namespace

// directException has no case of its own and takes the default, as does any state added later
// without a line here.
int directStateErrorCode(int state) {
  switch (state) {
    case directInit:
    case directWaitStun:
    case directStunStart:
    case directStunSuccess:
    case directWaitIce:
    case directIceStart:
      return linkErrNotFinished;
    case directStunFail: return linkErrStunFail;
    case directIceSuccess: return linkErrSuccess;
    case directIceThreadFail: return linkErrIceThreadFail;
    case directIceFail: return linkErrIceFail;
    case directDevPwdAuthFail: return linkErrDevPwdAuthFail;
    case directDevPwdSaltInvalid: return linkErrDevPwdSaltInvalid;
    case directDevIpInvalid: return linkErrDevIpInvalid;
    case directServerAuthFail: return linkErrUnauthorized;
    case directLimitedDevice: return linkErrLimitedDevice;
    case directDeviceOffline: return linkErrDeviceOffline;
    default: return linkErrFail;
  }
}

// The channel client is given the link's own socket, so signalling leaves from the same port that
// is later punched.
CP2PLinkThroughClient::CP2PLinkThroughClient(const LinkPeerInfo& peer, const LinkNotify& notify,
                                             const Memory::SharedPtr<CProxyP2PClient>& login,
                                             const LinkTextNotify& peerVersionNotify,
                                             const LinkTextNotify& policyNotify,
                                             bool predictionSwitch0, bool predictionSwitch12,
                                             int protoType)
    : CP2PLinkThrough(login, 1, peer.deviceKey, peer.clientId, notify, peer.portOption, 0,
                      predictionSwitch0, predictionSwitch12, peer.p2pId, peer.pid,
                      peer.localPort),
      channelClient_(new CP2PSDKChannelClient(socket_, protoType)),
      peerVersionNotify_(peerVersionNotify),
      policyNotify_(policyNotify),
      devUser_(peer.devUser),
      devPassword_(peer.devPassword),
      randSalt_(peer.randSalt),
      transTypeWanted_(peer.option24),
      remotePort_(peer.remotePort),
      linkStartMs_(peer.startTimeMs),
      startTimeText_(peer.startTimeText),
      protoType_(protoType) {
  // These two belong to the base class, so the initializer list cannot set them. They are what is
  // known beforehand; the answer may replace both.
  peerVersion_ = peer.devVersion;
  peerSVersion_ = peer.devSVersion;
}

CP2PLinkThroughClient::~CP2PLinkThroughClient() { channelClient_.reset(); }

int CP2PLinkThroughClient::getBindStartPort() {
  return reservePortBlock(deviceKey_, remotePort_, localPort_);
}

void CP2PLinkThroughClient::heartbeat() {
  // Signalling stops reading the socket once ICE starts, because punching uses the link's socket
  // too and its packets would be taken here.
  if (getState() < directIceStart && channelClient_) channelClient_->recvResponse();
  pollResponses();
  // Read after polling on purpose: a 404 just handled has already set directDeviceOffline, and the
  // switch below reports it in this same step.
  const int state = getState();
  switch (state) {
    case directInit:
      if (isStunConfigSet())
        startStun(false);
      else
        setState(directWaitStun);
      break;
    // Nothing to do here in these states. STUN and ICE move on outside this switch, and
    // directFinish is the end, which is what keeps a failed link from notifying again.
    case directWaitStun:
    case directStunStart:
    case directIceStart:
    case directFinish:
      break;
    case directStunSuccess:
      onChannelStateStunSucess();
      break;
    case directWaitIce:
      // onP2PResponseOk sets the remote candidates without changing the state, so this test is how
      // a good answer leads on to ICE.
      if (isRemoteCandidatesSet())
        startIce(!peerVersion_.empty());
      else
        onChannelStateIceWaitConfig();
      break;
    case directIceSuccess:
      onChannelStateIceSuccess();
      break;
    case directIceThreadFail:
      onChannelStateIceThreadFail();
      break;
    case directIceFail:
      onChannelStateIceFail();
      break;
    // The remaining error states, such as a failed STUN, a refusal or directException, share one
    // exit that notifies and finishes the link.
    default:
      onChannelStateInvalid(state);
      break;
  }
}

// Drains all queued answers in one step, but leaves them queued while the login is not online.
void CP2PLinkThroughClient::pollResponses() {
  if (!login_ || login_->getState() != p2pClientOnline || !channelClient_) return;
  SignalResponse response;
  while (channelClient_->popResponse(response)) {
    // Only the answer to this link's request counts: anybody who reaches the
    // port could otherwise hand in candidates and become the tunnel's peer.
    // (The channel client already dropped senders other than the server.)
    if (cseq_ == 0 || response.cseq != static_cast<uint32_t>(cseq_)) {
      ++droppedAnswers_;
      SIG_LOG(4, "%p drop answer with cseq[%u], expected[%d], localPort:%d\n",
              static_cast<void*>(this), response.cseq, cseq_, localPort_);
      continue;
    }
    onP2PResponse(response);
  }
}

// Builds and sends the request. It runs for the first send and again for each resend, because
// onChannelStateIceWaitConfig puts the state back to directStunSuccess; nonce, date and proof are
// made afresh each time.
void CP2PLinkThroughClient::onChannelStateStunSucess() {
  ICEConfig local;
  if (!getCandidateAddr(local)) {
    SIG_LOG(1, "call getCandidateAddr failed,localPort:%d\n", localPort_);
    setState(directException);
    return;
  }
  // The interface addresses are looked up once and reused by the resends.
  if (localIps_.empty()) {
    std::list<std::string> ips;
    DAZEzaruz::Address::getLocalIP(ips);
    localIps_.insert(ips.begin(), ips.end());
    if (localIps_.empty()) {
      SIG_LOG(2, "get localIP failed,localPort:%d\n", localPort_);
      localIps_.insert(kNoLocalIpFallback);
    }
  }
  MsgKeyMap body;
  if (transTypeWanted_ && isSupportTransType(peerSVersion_)) body[msgKeyTransType] = "1";
  // The nonce and date sent in the body must be the same values that go into the proof below, so
  // both are kept in variables.
  const std::string nonce = std::to_string(generateCSeq());
  const std::string createDate =
      std::to_string(CTimeOffset::nowSeconds() - CTimeOffset::getOffset());
  body[msgKeyNonce] = nonce;
  body[msgKeyCreateDate] = createDate;
  body[msgKeyVersion] = signalLibraryVersion;
  body[msgKeySVersion] = signalProtocolVersion;
  if (!devUser_.empty()) body[msgKeyUserName] = devUser_;
  if (!randSalt_.empty()) body[msgKeyRandSalt] = randSalt_;
  body[msgKeyNatValueT] = std::to_string(getLocalValueT());
  // The nonce has to be in the body before this call, as enLocalAddr reads it from there for the
  // encryption.
  if (!enLocalAddr(local, body)) {
    SIG_LOG(1, "enLocalIpAddr fail, localPort[%d]\n", localPort_);
    setState(directException);
    return;
  }
  // The proof covers the local address text in the form it is sent, enciphered or complemented, so
  // it can be computed only after enLocalAddr.
  const std::string devAuth = calcDevPwdAuth(devUser_, devPassword_, randSalt_, nonce,
                                             createDate, getBodyField(body, msgKeyLocalAddr));
  if (devAuth.empty()) {
    SIG_LOG(1, "P2P calcDevPwdAuth fail,devVersion:%s, localPort:%d\n", peerVersion_.c_str(),
            localPort_);
    setState(directException);
    return;
  }
  body[msgKeyDevAuth] = devAuth;
  // Tells just whether a pid is set, not the pid itself.
  body[msgKeyPid] = pid_.empty() ? "0" : "1";
  if (!clientId_.empty()) body[msgKeyClientId] = clientId_;

  const char* path = dialectUrlPath(protoType_, urlP2pChannel);
  if (!login_ || path == nullptr) {
    SIG_LOG(1, "%p no login or path for p2p-channel, localPort:%d\n", static_cast<void*>(this),
            localPort_);
    setState(directException);
    return;
  }
  P2PMessage request;
  // A resend carries the number of the first send, so an answer to either one passes the check in
  // pollResponses.
  request.cseq = static_cast<uint32_t>(cseq_);
  request.path = path;
  request.sub = deviceKey_;
  request.requestId = p2pId_;
  request.body = body;
  P2PServerInfo server;
  login_->getServerInfo(server);
  // The wait doubles per send: 500, 1000, 2000 ms, so without any answer the sends fall at about
  // 0, 500, 1500 and 3500 ms after the first.
  resendIntervalMs_ = resendIntervalMs_ == 0 ? kFirstResendMs : resendIntervalMs_ * 2;
  lastSendMs_ = linkNowMs();
  channelClient_->sendRequest(server, request, true);
  // The number is taken back from the request after sending, because pollResponses accepts answers
  // by it.
  setCSeq(static_cast<int>(request.cseq));
  SIG_LOG(4, "%p send p2p-channel,cseq[%d],localPort:%d\n", static_cast<void*>(this), cseq_,
          localPort_);
  setState(directWaitIce);
}

// Writes the client's addresses into the body in the form the device's version can read. The body
// must already hold the nonce. False means the request cannot be sent, and the caller then drops
// the body with whatever was written so far.
bool CP2PLinkThroughClient::enLocalAddr(const ICEConfig& local, MsgKeyMap& body) {
  // An unknown version is handled like an older one, -1; -2 marks a version text that cannot be
  // compared.
  const int compared =
      peerVersion_.empty() ? -1 : compareVersion(peerVersion_, kEncryptedAddrVersion);
  if (compared != -1) {
    if (compared == -2) {
      SIG_LOG(1, "Version Invalid, version:%s\n", peerVersion_.c_str());
      return false;
    }
    // This puts the plain list into the body, where the encryption reads it and then replaces it.
    CP2PMessageParser::addr2Msg(local, localIps_, body, kMaxLocalAddrs);
    std::string encrypted;
    if (!CDevicePasswordAuth::encryptLocalIpAddr(devUser_, devPassword_, randSalt_,
                                                 getBodyField(body, msgKeyNonce),
                                                 getBodyField(body, msgKeyLocalAddr), encrypted,
                                                 isSupportFastKdf(peerSVersion_)))
      return false;
    body[msgKeyLocalAddr] = encrypted;
    body[msgKeyIpEncrptV2] = "true";
    return true;
  }
  // Older devices read their client's addresses octet-complemented.
  std::set<std::string> complemented;
  for (const std::string& ip : localIps_) {
    std::string flipped;
    // Addresses that are not dotted IPv4 text, such as IPv6, are left out here.
    if (complementIp(ip, flipped)) complemented.insert(flipped);
  }
  CP2PMessageParser::addr2Msg(local, complemented, body, kMaxLocalAddrs);
  body[msgKeyIpEncrpt] = "true";
  return true;
}

// Both checks can fire in one step. The timeout is tested last, so its directFinish overrides the
// resend state set just before.
void CP2PLinkThroughClient::onChannelStateIceWaitConfig() {
  const uint64_t now = linkNowMs();
  if (now > lastSendMs_ + static_cast<uint64_t>(resendIntervalMs_)) setState(directStunSuccess);
  if (now > startTimeMs_ + linkTimeoutMs.load()) {
    SIG_LOG(2, "wait p2p-channel response timeout! seq[%d] localPort[%d]\n", cseq_, localPort_);
    reportFailure(linkErrP2pChannelTimeout);
  }
}

void CP2PLinkThroughClient::onP2PResponse(const SignalResponse& response) {
  switch (response.status) {
    case 100:
      // A 100 restarts the current resend wait, without doubling it. The overall timeout runs from
      // startTimeMs_ and is not extended.
      lastSendMs_ = linkNowMs();
      count401_ = 0;
      break;
    case 200:
      count401_ = 0;
      onP2PResponseOk(response);
      break;
    default:
      onP2PRespError(response);
      break;
  }
}

// Applies a 200 answer to the link. The state stays as it is when candidates came; heartbeat sees
// them and starts ICE. The signalling version known so far is handed to the reader before the
// answer's own replaces it.
void CP2PLinkThroughClient::onP2PResponseOk(const SignalResponse& response) {
  const P2PChannelAnswer answer =
      readP2PChannelAnswer(response.body, devUser_, devPassword_, randSalt_, peerSVersion_);
  void* self = static_cast<void*>(this);
  if (answer.hasSVersion) {
    {
      Infra::CMutexGuard guard(connInfoLock_);  // a caller's thread reads it in buildResult
      peerSVersion_ = answer.sVersion;
    }
    SIG_LOG(4, "%p peer sVersion:%s, localPort:%d\n", self, peerSVersion_.c_str(), localPort_);
  }
  if (!answer.hasLocalAddr) SIG_LOG(2, "no device local ip,localPort:%d\n", localPort_);
  deviceLanIps_ = answer.lanIps;
  // Set even when the list is empty, so that a device that named no address differs from one that
  // has not answered yet.
  deviceLanKnown_ = true;
  if (answer.decryptFailed) SIG_LOG(1, "decrypt LocalIpAddr fail,localPort:%d\n", localPort_);
  if (!answer.addressesRead) {
    SIG_LOG(1, "message to addr fail, localPort:%d\n", localPort_);
    setState(directDevIpInvalid);
  }
  if (answer.hasPortMapAddr) portMapAddr_ = answer.portMapAddr;
  setRemoteCandidates(answer.remote);
  if (answer.hasVersion) {
    {
      Infra::CMutexGuard guard(connInfoLock_);
      peerVersion_ = answer.version;
    }
    SIG_LOG(4, "%p peer version:%s, localPort:%d\n", self, peerVersion_.c_str(), localPort_);
  }
  // The answer's transport counts only when this link wanted one; otherwise transType_ stays 0.
  if (transTypeWanted_ && answer.hasTransType) {
    Infra::CMutexGuard guard(connInfoLock_);
    transType_ = answer.transType;
  }
  SIG_LOG(4, "%p transType=%d, localPort[%d]\n", self, transType_, localPort_);
  // Called outside the lock, and also when the answer named no version; the listener then gets the
  // one known before.
  if (!peerVersionNotify_.empty()) peerVersionNotify_(peerVersion_);
  if (answer.hasPolicy)
    SIG_LOG(4, "%p Link Policy:%s, localPort:%d\n", self, answer.policy.c_str(), localPort_);
  // The listener always gets a policy here, because the reader fills in the default when the
  // answer has none.
  if (!policyNotify_.empty()) policyNotify_(answer.policy);
  setRemoteValueT(answer.natValueT);
  if (answer.hasRealNatValueT) {
    realRemoteValueT_ = answer.realNatValueT;
    SIG_LOG(4, "%p real remote value T:%d, localPort:%d\n", self, realRemoteValueT_, localPort_);
  } else {
    // The reports use this value, so it falls back to the plain one instead of staying unset.
    realRemoteValueT_ = remoteValueT_;
    SIG_LOG(4, "%p no realRemoteValueT, use remoteValueT:%d, localPort:%d\n", self,
            remoteValueT_, localPort_);
  }
  devicePublicIp_ = answer.publicIp;
  if (devicePublicIp_ == kDeviceStunFailedIp) {
    // Remembered for later: if ICE fails, onChannelStateIceFail then reports 20213 instead of
    // 20211.
    deviceStunOk_ = false;
    SIG_LOG(2, "%p device stun fail, localPort:%d\n", self, localPort_);
  }
  reportP2pApi(20200, "p2pchannel success");
}

// Turns a refusal into a state; the failure notice itself follows from heartbeat. A 401 alone
// leaves the state unchanged, so the resend timer tries again with a fresh nonce and date.
void CP2PLinkThroughClient::onP2PRespError(const SignalResponse& response) {
  const std::string error = getErrorField(response.body);
  const int code = static_cast<int>(response.status);
  char codeText[64];
  std::snprintf(codeText, sizeof codeText, "%d,%s", code, response.reason.c_str());
  if (code == 401) {
    SIG_LOG(2, "server return [%d %s] with time[%s], localPort[%d], cseq[%d], content[%s]\n",
            code, response.reason.c_str(), response.date.c_str(), localPort_, cseq_,
            error.c_str());
    ++count401_;
    // Counting 401 answers in a row: the second is reported, the third only counted, the fourth
    // ends the link. A 100, a 200 or another error status starts the count again.
    if (count401_ == 2) reportP2pApi(20204, "auth fail," + error);
    if (count401_ > 3) {
      SIG_LOG(1, "auth fail over %d times, localPort[%d]\n", 3, localPort_);
      setState(directServerAuthFail);
    }
    return;
  }
  count401_ = 0;
  if (code == 403) {
    SIG_LOG(1, "server error, [%d %s], localPort[%d], content[%s], cseq[%d]\n", code,
            response.reason.c_str(), localPort_, error.c_str(), cseq_);
    const std::string errCode = getBodyField(response.body, msgKeyErrCode);
    // Code "3" blames the device password and "4" its salt; any other text is treated as a server
    // refusal.
    setState(errCode == "3"   ? directDevPwdAuthFail
             : errCode == "4" ? directDevPwdSaltInvalid
                              : directServerAuthFail);
    reportP2pApi(20204, "auth fail," + error);
  } else if (code == 404) {
    SIG_LOG(1, "server error, [%d %s], localPort[%d], cseq[%d], device is offline\n", code,
            response.reason.c_str(), localPort_, cseq_);
    setState(directDeviceOffline);
    reportP2pApi(20205, "device offline");
  } else if (code == 406) {
    SIG_LOG(1, "server error, [%d %s], localPort[%d], cseq[%d], black device\n", code,
            response.reason.c_str(), localPort_, cseq_);
    setState(directLimitedDevice);
    reportP2pApi(20203, std::string("fail with response ") + codeText);
  } else {
    SIG_LOG(1, "server error, [%d %s], localPort[%d], content[%s],cseq[%d]\n", code,
            response.reason.c_str(), localPort_, error.c_str(), cseq_);
    setState(directException);
    reportP2pApi(20203, std::string("fail with response ") + codeText);
  }
}

void CP2PLinkThroughClient::onChannelStateInvalid(int state) {
  SIG_LOG(1, "invalid p2p channel state[%d:%s], localPort[%d]\n", state,
          directChannelStateName(state).c_str(), localPort_);
  // The state is mapped to its code before reportFailure overwrites it with directFinish.
  reportFailure(directStateErrorCode(state));
}

// Reported without asking the ICE history, since no punching outcome was reached that could be
// compared.
void CP2PLinkThroughClient::onChannelStateIceThreadFail() {
  reportP2pIce(20212, "p2p ice thread fail");
  reportFailure(linkErrIceThreadFail);
}

void CP2PLinkThroughClient::onChannelStateIceFail() {
  // The history limits only the report record. The link's owner gets the failure notice below in
  // either case.
  if (updateIceHistory(deviceKey_, false))
    reportP2pIce(deviceStunOk_ ? 20211 : 20213, "p2p ice fail");
  reportFailure(linkErrIceFail);
}

void CP2PLinkThroughClient::onChannelStateIceSuccess() {
  // The state stays 7; the notice goes out once even when the driver keeps ticking.
  if (reportedError_ == linkErrSuccess) return;
  if (updateIceHistory(deviceKey_, true)) reportP2pIce(20210, "p2p ice success");
  SocketPtr socket = getSocket();
  SIG_LOG(4, "%p p2p channel success, fd[%d], localPort:%d\n", static_cast<void*>(this),
          socket ? socket->getFd() : -1, localPort_);
  LinkThroughResult result = buildResult();
  // Set before the callback runs, so a heartbeat made from inside it returns at the check above
  // instead of notifying twice.
  reportedError_ = linkErrSuccess;
  notify_(kLinkStateSuccess, &result, linkThroughP2P);
}

// Gives the one failure notice and finishes the link. The result is built first, while the link's
// fields are as the failure left them.
void CP2PLinkThroughClient::reportFailure(int code) {
  LinkThroughResult result = buildResult();
  result.error = code;
  reportedError_ = code;
  notify_(kLinkStateFailed, &result, linkThroughP2P);
  setState(directFinish);
  // ICE starts only after an answer has been applied, so in the two ICE failures the listener
  // already has the device's policy. Other failures may come before any answer and hand out the
  // default.
  if (code != linkErrIceThreadFail && code != linkErrIceFail && !policyNotify_.empty())
    policyNotify_(kDefaultPolicy);
}

LinkThroughResult CP2PLinkThroughClient::buildResult() {
  // The driver thread writes the answer's fields while a caller (a disconnect
  // reporting its traversal) reads them: copy them under the same lock.
  SocketPtr socket;
  ConnInfo info;
  std::string peerVersion;
  std::string peerSVersion;
  int transType = 0;
  {
    Infra::CMutexGuard guard(connInfoLock_);
    socket = socket_;
    info = connInfo_;
    peerVersion = peerVersion_;
    peerSVersion = peerSVersion_;
    transType = transType_;
  }
  return buildLinkThroughResult(deviceKey_, clientId_, socket, info, portOption_, localPort_,
                                peerVersion, peerSVersion, devUser_, devPassword_, randSalt_,
                                pid_, localValueT_, remoteValueT_, transType);
}

// Describes the link at any moment, even before it is done. While no punched pair exists, the
// first local and first remote candidate stand in for it.
bool CP2PLinkThroughClient::getTraversalResult(LinkThroughResult& out) {
  out = buildResult();
  if (out.connInfo.local.ip[0] == '\0' && out.connInfo.remote.ip[0] == '\0') {
    ICEConfig local;
    ICEConfig remote;
    // Cleared because getCandidateAddr may be skipped below, while candidates[0] is copied out in
    // either case.
    std::memset(&local, 0, sizeof local);
    const int known = getState();
    // The local record is filled once the bound address was taken (state 3 on).
    if (known >= directStunSuccess && known != directStunFail) getCandidateAddr(local);
    getRemoteCandidates(remote);
    out.connInfo.local = local.candidates[0];
    out.connInfo.remote = remote.candidates[0];
  }
  out.startTimeText = startTimeText_;
  // Counted from the start time in the peer info, not from startTimeMs_, which the timeout and the
  // ICE cost use.
  out.costMs = static_cast<uint32_t>(linkNowMs() - linkStartMs_);
  // By the state alone: a finished link (17) gives 1, whatever it notified.
  out.error = directStateErrorCode(getState());
  return true;
}

void CP2PLinkThroughClient::reportP2pApi(int code, const std::string& detail) {
  if (!isOperationReportEnabled()) return;  // the records are not even built
  CReportP2pApi record;
  record.api = "p2p";
  record.id = "p2p";
  record.p2pid = p2pId_;
  record.errCode = code;
  record.detail = detail;
  // The device key enters the record as its MD5 text, not as it is.
  record.did = calcMd5Str(deviceKey_.data(), deviceKey_.size());
  record.version = signalLibraryVersion;
  record.sVersion = signalProtocolVersion;
  record.peerVersion = peerVersion_;
  record.valueT = CMultiStunClient::instance()->getRealValueT();
  record.peerValueT = realRemoteValueT_;
  record.level = 0;
  record.report();
}

void CP2PLinkThroughClient::reportP2pIce(int code, const std::string& detail) {
  if (!isIceReportEnabled()) return;
  (void)detail;  // the record carries the code; the text is the report table's
  CReportP2pIce record;
  record.p2pid = p2pId_;
  record.errCode = code;
  record.did = calcMd5Str(deviceKey_.data(), deviceKey_.size());
  record.localVersion = signalLibraryVersion;
  record.localSVersion = signalProtocolVersion;
  record.peerVersion = peerVersion_;
  record.peerSVersion = peerSVersion_;
  record.localValueT = CMultiStunClient::instance()->getRealValueT();
  record.useLocalValueT = getLocalValueT();
  record.peerValueT = realRemoteValueT_;
  record.icersstat = getIceStatus();
  record.icecost = static_cast<uint32_t>(linkNowMs() - startTimeMs_);
  record.supportupnp = !portMapAddr_.empty();
  if (code == 20210 && !portMapAddr_.empty()) {
    ConnInfo info;
    getConnInfo(info);
    char peer[160];
    std::snprintf(peer, sizeof peer, "%s:%d", info.remote.ip, info.remote.port);
    record.isupnp = portMapAddr_ == peer;
  }
  record.level = 1;
  record.report();
}

}  // namespace Tou
}  // namespace Vornex
