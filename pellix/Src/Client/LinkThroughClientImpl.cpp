/*
 * Starts the enabled link kinds and gathers what they report until none runs any more. Both
 * constructors store the switches and then call creatLink, which builds the kinds and marks each
 * one active and running. A heartbeat ticks the active kinds; their notices come back through
 * delegates and write resultSet_ under resultLock_. checkState then closes the tick by turning
 * those states into the active flags, so a kind that reports during a tick isn't driven in the
 * next one.
 */
#include "Client/LinkThroughClientImpl.h"

#include <cstring>
#include <set>

#include "Client/P2PLinkThroughClient.h"
#include "Client/P2PLinkThroughLocal.h"
#include "Client/P2PLinkThroughRelay.h"
#include "Client/P2PLinkThroughTcpRelay.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/StunConfig.h"
#include "P2PSDK/VersionCompare.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyP2PClient.h"

namespace Vornex {
namespace Tou {

namespace {

// A missing configuration counts as every option being off.
bool optionOn(CProxyClientConfig* config, int option) {
  return config != nullptr && config->getConfig(option) != 0;
}

// Whether a comma-separated policy names the word exactly.
bool policyNames(const std::string& policy, const char* word) {
  // Walks the words between commas. For "p2p,tcprelay" it compares positions 0 to 3, then 4 to 12,
  // and stops when begin reaches 13. Spaces aren't trimmed, so a word with a blank beside it
  // doesn't match.
  size_t begin = 0;
  while (begin <= policy.size()) {
    size_t end = policy.find(',', begin);
    // The last word has no comma after it. Without this line, npos + 1 would wrap begin to 0 and
    // the loop would start over without end.
    if (end == std::string::npos) end = policy.size();
    if (policy.compare(begin, end - begin, word) == 0) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

CLinkThroughClientImpl::CLinkThroughClientImpl(const LinkThroughParam& param)
    : login_(param.p2pClient),
      serverInfo_(param.serverInfo),
      config_(param.config),
      startTimeMs_(param.startTimeMs),
      startTimeText_(param.startTimeText) {
  CProxyClientConfig* config = config_.get();
  p2pEnabled_ = optionOn(config, configP2pEnable);
  relayEnabled_ = optionOn(config, configRelayEnable);
  predictionSwitch0_ = optionOn(config, configPrediction);
  localEnabled_ = optionOn(config, configLocalEnable);
  tcpRelayEnabled_ = optionOn(config, configTcpRelayEnable);
  predictionSwitch12_ = optionOn(config, configPrediction12);
  onlyTcpRelay_ = param.peer.onlyTcpRelay;
  p2pId_ = param.peer.p2pId;
  deviceKey_ = param.peer.deviceKey;
  pid_ = param.peer.pid;
  // Has to come last, because creatLink reads the switches set above.
  creatLink(param.peer, param.newFlow);
}

// Leaves config_ null and both relay switches at false, so no relay kind starts and getConfig()
// returns an empty pointer.
CLinkThroughClientImpl::CLinkThroughClientImpl(const LinkRetryParam& param)
    : login_(param.p2pClient),
      serverInfo_(param.serverInfo),
      startTimeMs_(param.startTimeMs),
      startTimeText_(param.startTimeText) {
  p2pEnabled_ = true;
  predictionSwitch0_ = param.predictionSwitch0;
  localEnabled_ = param.localEnabled;
  predictionSwitch12_ = param.predictionSwitch12;
  p2pId_ = param.peer.p2pId;
  deviceKey_ = param.peer.deviceKey;
  pid_ = param.peer.pid;
  creatLink(param.peer, true);
}

// The links hold delegates to this object, so they are let go while it is still whole. Left to the
// implicit destruction, resultLock_ and resultSet_ would go first, since they are declared after
// the links.
CLinkThroughClientImpl::~CLinkThroughClientImpl() {
  tcpRelayLink_.reset();
  localLink_.reset();
  relayLink_.reset();
  p2pLink_.reset();
  config_.reset();
  login_.reset();
}

void CLinkThroughClientImpl::setRunning(int type) {
  Infra::CMutexGuard guard(resultLock_);
  resultSet_.states[type] = linkKindRunning;
}

// Takes the peer record by value, because it stamps the start time into its own copy before
// handing that to each kind. An active flag and its running state are set together; checkState
// would clear a flag whose state isn't running.
void CLinkThroughClientImpl::creatLink(LinkPeerInfo peer, bool newFlow) {
  peer.startTimeMs = startTimeMs_;
  peer.startTimeText = startTimeText_;
  // The kinds share this one delegate; onLinkThroughNotify tells them apart by its type argument.
  const LinkNotify notify = LinkNotify::fromMember<&CLinkThroughClientImpl::onLinkThroughNotify>(this);
  // The P2P kind runs for the relay kinds too: its answer brings the link
  // policy and the device version they need.
  if (p2pEnabled_ || relayEnabled_ || tcpRelayEnabled_) {
    p2pLink_.reset(new CP2PLinkThroughClient(
        peer, notify, login_,
        LinkTextNotify::fromMember<&CLinkThroughClientImpl::setPeerVersion>(this),
        LinkTextNotify::fromMember<&CLinkThroughClientImpl::onLinkPolicyNotify>(this),
        predictionSwitch0_, predictionSwitch12_, serverInfo_.protoType));
    StunConfig stun;
    std::strncpy(stun.serverIp, serverInfo_.svrAddr.c_str(), sizeof stun.serverIp - 1);
    // strncpy writes no terminator when the address fills the field, so a longer address is cut
    // and closed here.
    stun.serverIp[sizeof stun.serverIp - 1] = '\0';
    stun.serverPort = serverInfo_.svrPort;
    SIG_LOG(4, "%p create link, new flow:%d\n", static_cast<void*>(this), newFlow ? 1 : 0);
    // Stays at natValueNone when the flow isn't new or there is no prober to ask.
    int valueT = natValueNone;
    if (newFlow) {
      if (CMultiStunClient* prober = CMultiStunClient::instance()) valueT = prober->getValueT();
    }
    p2pLink_->setLocalValueT(valueT);
    p2pLink_->setStunConfig(stun);
    p2pActive_ = true;
    setRunning(linkThroughP2P);
  } else {
    // No P2P kind means no server answer to wait for, so the policy is marked as received at once,
    // with P2P barred and the others allowed. Both relay switches are off in this branch, which
    // leaves the local kind as the only one that can still start.
    Infra::CMutexGuard guard(resultLock_);
    resultSet_.policyReceived = 1;
    resultSet_.policyLocal = 1;
    resultSet_.policyP2P = 0;
    resultSet_.policyRelay = 1;
    resultSet_.policyTcpRelay = 1;
  }
  if (relayEnabled_) {
    relayLink_.reset(new CP2PLinkThroughRelay(peer, notify, serverInfo_));
    relayActive_ = true;
    setRunning(linkThroughRelay);
  }
  if (localEnabled_) {
    localLink_.reset(new CP2PLinkThroughLocal(peer, notify, serverInfo_.protoType));
    // Any LAN host can answer the broadcast; beside the P2P kind only the
    // device's own addresses, from the server's answer, are believed.
    if (p2pLink_) localLink_->requireDeviceLanIps();
    localActive_ = true;
    setRunning(linkThroughLocal);
  }
  if (tcpRelayEnabled_) {
    tcpRelayLink_.reset(new CP2PLinkThroughTcpRelay(peer, notify, serverInfo_));
    tcpRelayActive_ = true;
    setRunning(linkThroughTcpRelay);
  }
}

// Runs the kinds without holding resultLock_, since the handlers they call back take it
// themselves.
bool CLinkThroughClientImpl::heartbeat() {
  if (p2pActive_) p2pLink_->heartbeat();
  // Sits between the P2P tick and the local tick, so addresses learned in this pass already count
  // for the local kind. It is tried again on each tick until deviceLanIps succeeds, and then not
  // repeated.
  if (localActive_ && p2pLink_ && !lanIpsHanded_) {
    std::set<std::string> ips;
    if (p2pLink_->deviceLanIps(ips)) {
      localLink_->setDeviceLanIps(ips);
      lanIpsHanded_ = true;
    }
  }
  if (relayActive_) relayLink_->heartbeat(linkNowMs());
  if (localActive_) localLink_->heartbeat(linkNowMs());
  if (tcpRelayActive_) tcpRelayLink_->heartbeat();
  return checkState();
}

bool CLinkThroughClientImpl::checkState() {
  Infra::CMutexGuard guard(resultLock_);
  int* states = resultSet_.states;
  // Testing p2pActive_ makes the password check run only in the pass where the P2P kind ends, as
  // the flag is cleared right after it.
  if (states[linkThroughP2P] != linkKindRunning) {
    // A wrong device password ends every kind, a finished one included.
    if (p2pActive_ && states[linkThroughP2P] == linkKindFailed &&
        resultSet_.results[linkThroughP2P].error == linkErrDevPwdAuthFail) {
      SIG_LOG(4, "stop all link execution\n");
      // Kinds that were never started are marked failed as well. The three checks below then clear
      // their active flags, so this same call returns false.
      for (int type : {linkThroughRelay, linkThroughLocal, linkThroughTcpRelay}) {
        states[type] = linkKindFailed;
        resultSet_.results[type].error = linkErrDevPwdAuthFail;
      }
    }
    p2pActive_ = false;
  }
  if (states[linkThroughRelay] != linkKindRunning) relayActive_ = false;
  if (states[linkThroughLocal] != linkKindRunning) localActive_ = false;
  if (states[linkThroughTcpRelay] != linkKindRunning) tcpRelayActive_ = false;
  return p2pActive_ || relayActive_ || localActive_ || tcpRelayActive_;
}

bool CLinkThroughClientImpl::isActiveForTest(int type) const {
  switch (type) {
    case linkThroughLocal: return localActive_;
    case linkThroughP2P: return p2pActive_;
    case linkThroughRelay: return relayActive_;
    case linkThroughTcpRelay: return tcpRelayActive_;
    default: return false;
  }
}

int CLinkThroughClientImpl::noticeCount(int type) {
  // Keeps the index inside notices_; a type such as 5, which names no single kind, gives 0.
  if (type < linkThroughLocal || type > linkThroughTcpRelay) return 0;
  Infra::CMutexGuard guard(resultLock_);
  return notices_[type];
}

LinkThroughResultSet CLinkThroughClientImpl::getResultSet() {
  Infra::CMutexGuard guard(resultLock_);
  return resultSet_;
}

void CLinkThroughClientImpl::onLinkThroughNotify(int state, LinkThroughResult* result, int type) {
  // Taken before the lock, so time spent waiting for it isn't counted. startTimeMs_ must come from
  // the same clock as linkNowMs().
  const uint32_t elapsed = static_cast<uint32_t>(linkNowMs() - startTimeMs_);
  Infra::CMutexGuard guard(resultLock_);
  if (type < linkThroughLocal || type > linkThroughTcpRelay) {
    SIG_LOG(1, "unknonw LinkThroughType: %d\n", type);
    return;
  }
  ++notices_[type];
  // A notice without a result is stored as a default record, with the type's state still taken
  // over.
  LinkThroughResult copy = result ? *result : LinkThroughResult();
  // Even a success is turned into a failure here. With only the relay option on, a P2P success is
  // stored as linkKindFailed with linkErrNotUsed.
  if (type == linkThroughP2P && !p2pEnabled_) {
    // It ran for the relay kinds' sake only.
    state = linkKindFailed;
    copy.error = linkErrNotUsed;
  }
  // Written after the copy, so these replace whatever start text and cost the kind had filled in.
  copy.startTimeText = startTimeText_;
  copy.costMs = elapsed;
  resultSet_.states[type] = state;
  resultSet_.results[type] = copy;
}

// Turns the server's policy text into the allow flags. With "p2p,tcprelay", policyP2P and
// policyTcpRelay become 1 and policyRelay keeps its value.
void CLinkThroughClientImpl::onLinkPolicyNotify(const std::string& policy) {
  Infra::CMutexGuard guard(resultLock_);
  // When the peer record asks for TCP relay only, the text isn't evaluated, and the P2P and UDP
  // relay flags stay as they were.
  if (onlyTcpRelay_) {
    resultSet_.policyTcpRelay = 1;
    resultSet_.policyReceived = 1;
    SIG_LOG(4, "%p appoint only tcprelay, ignore policy:%s\n", static_cast<void*>(this),
            policy.c_str());
    return;
  }
  // An empty text allows P2P and UDP relay, but leaves policyTcpRelay and policyReceived
  // untouched.
  if (policy.empty()) {
    SIG_LOG(4, "no policy, use default\n");
    resultSet_.policyP2P = 1;
    resultSet_.policyRelay = 1;
    return;
  }
  SIG_LOG(4, "Link Policy: %s\n", policy.c_str());
  // Words only ever allow; none takes an allowance back.
  if (policyNames(policy, "p2p")) resultSet_.policyP2P = 1;
  if (policyNames(policy, "udprelay")) resultSet_.policyRelay = 1;
  if (policyNames(policy, "tcprelay")) resultSet_.policyTcpRelay = 1;
  resultSet_.policyReceived = 1;
}

// Passes the device version on to the relay kinds that were started and works out from it whether
// each can switch. Until a version arrives, both switch flags keep their default of 1.
void CLinkThroughClientImpl::setPeerVersion(const std::string& version) {
  Infra::CMutexGuard guard(resultLock_);
  if (relayEnabled_ && relayLink_) {
    relayLink_->setPeerVersion(version);
    resultSet_.relaySwitchSupported = isSupportRelaySwitch(version) ? 1 : 0;
  }
  if (tcpRelayEnabled_ && tcpRelayLink_) {
    tcpRelayLink_->setPeerVersion(version);
    resultSet_.tcpRelaySwitchSupported = isSupportTcpRelaySwitch(version) ? 1 : 0;
  }
}

// The order of the branches decides who answers. The local link serves only its own type; after
// that an enabled P2P link answers every other type, the relay ones included, and also local when
// no local link exists. The relay branches are therefore reached only with P2P disabled. The
// return value is true in each case, so callers must look at out.error.
bool CLinkThroughClientImpl::getTraversalInfo(int type, LinkThroughResult& out) {
  if (type == linkThroughLocal && localLink_) {
    localLink_->getTraversalResult(out);
  } else if (p2pEnabled_ && p2pLink_) {
    p2pLink_->getTraversalResult(out);
  } else if (type == linkThroughRelay && relayLink_) {
    relayLink_->getTraversalResult(out);
    // Set after the call, so it replaces the error the relay link wrote.
    out.error = linkErrNotUsed;
  } else if (type == linkThroughTcpRelay && tcpRelayLink_) {
    tcpRelayLink_->getTraversalResult(out);
    out.error = linkErrNotUsed;
  } else {
    // No link can answer, so only the error and the peer's identity are filled in; the other
    // fields keep what the caller passed.
    out.error = linkErrNotUsed;
    out.deviceKey = deviceKey_;
    out.pid = pid_;
  }
  return true;
}

}  // namespace Tou
}  // namespace Vornex
