// The link rules of the proxy client: on every tick each negotiating port's
// link results are read, and the first rule that applies decides: P2P or
// local success makes (or switches) the tunnel, a relay success makes a relay
// tunnel at once or waits for P2P, a running kind keeps the link, and when
// every allowed kind has failed the port records the error.
#include <string>

#include "Client/LinkThroughClientImpl.h"
#include "Client/ReportRecords.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyClientImpl.h"
#include "Proxy/ProxyClientLinkRules.h"
#include "Proxy/ProxyEventDriver.h"

namespace Vornex {
namespace Tou {
namespace {

// The first two are values of a kind's entry in LinkThroughResultSet states; kindRunning adds 1, a
// kind still under way. allFailedCode is no state: allLinksFailed puts it in its report.
enum : int {
  kindSucceeded = 2,
  kindFailed = 3,
  allFailedCode = 20101
};

bool kindRunning(int state) { return state == 1 || state == kindSucceeded; }

// A kind outside the three named cases is read as TCP relay, so callers must pass one of the four
// real link kinds and not linkThroughAll.
bool policyAllows(const LinkThroughResultSet& set, int kind) {
  switch (kind) {
    case linkThroughLocal: return set.policyLocal != 0;
    case linkThroughP2P: return set.policyP2P != 0;
    case linkThroughRelay: return set.policyRelay != 0;
    default: return set.policyTcpRelay != 0;
  }
}

const char* kindName(int kind) {
  switch (kind) {
    case linkThroughLocal: return "Local";
    case linkThroughP2P: return "P2P";
    case linkThroughRelay: return "Relay";
    default: return "TcpRelay";
  }
}

}  // namespace

// Success is looked for before anything else, so P2P wins over a relay that succeeded in the same
// set, and the success of a kind the policy bars is passed over. Keeping or failing the link is
// considered only when no allowed kind has succeeded.
LinkRule chooseLinkRule(const LinkThroughResultSet& set) {
  LinkRule rule;
  const int order[] = {linkThroughP2P, linkThroughLocal, linkThroughRelay, linkThroughTcpRelay};
  for (int kind : order) {
    if (set.states[kind] != kindSucceeded || !policyAllows(set, kind)) continue;
    rule.kind = kind;
    rule.action = kind == linkThroughP2P || kind == linkThroughLocal ? linkRuleUseDirect
                                                                     : linkRuleUseRelay;
    return rule;
  }
  // With the policy received, P2P at 3 and an allowed relay at 1, the link is kept; once the relay
  // is at 3 too, and no other allowed kind is at 1, the rule is all-failed. Until the policy
  // arrives the link cannot fail, whatever the states say.
  bool keep = !set.policyReceived;
  for (int kind = linkThroughLocal; kind <= linkThroughTcpRelay; ++kind)
    keep = keep || (kindRunning(set.states[kind]) && policyAllows(set, kind));
  rule.action = keep ? linkRuleKeep : linkRuleAllFailed;
  return rule;
}

// Say the policy allows P2P and P2P is still at 1: a relay that cannot switch gives
// relayStepWaitForP2P, one that can gives relayStepKeepForP2P. When P2P goes to 3, both give
// relayStepP2PFailed. If the received policy bars P2P, waiting is pointless and both give
// relayStepPolicyForbidsP2P.
RelayStep relayStep(const LinkThroughResultSet& set, int kind) {
  const bool switchSupported =
      kind == linkThroughRelay ? set.relaySwitchSupported != 0 : set.tcpRelaySwitchSupported != 0;
  const bool p2pMayCome = !set.policyReceived || set.policyP2P;
  const bool p2pFailed = set.states[linkThroughP2P] == kindFailed;
  if (!switchSupported && !p2pFailed && p2pMayCome) return relayStepWaitForP2P;
  if (p2pFailed && set.policyP2P) return relayStepP2PFailed;
  if (p2pMayCome) return relayStepKeepForP2P;
  return relayStepPolicyForbidsP2P;
}

void failedLinkRecord(const LinkThroughResultSet& set, uint16_t entryPort, uint16_t& port,
                      int& error) {
  const LinkThroughResult& p2p = set.results[linkThroughP2P];
  const LinkThroughResult& relay = set.results[linkThroughRelay];
  const LinkThroughResult& tcpRelay = set.results[linkThroughTcpRelay];
  int localPort = p2p.localPort;
  // P2P's result names the port, except when the policy bars both P2P and UDP relay; then the TCP
  // relay's result does.
  if (!set.policyP2P && !set.policyRelay) localPort = tcpRelay.localPort;
  // A kind that never ran has no port in its result.
  port = localPort > 0 && localPort <= 0xFFFF ? static_cast<uint16_t>(localPort) : entryPort;
  // The first non-zero error is kept, in the order P2P, UDP relay, TCP relay, and a relay kind
  // counts only if allowed. P2P 0, relay 0 and an allowed TCP relay with 7 record 7; if none
  // carries an error, 0 is recorded.
  error = p2p.error;
  if (error == 0 && set.policyRelay && relay.error != 0) error = relay.error;
  else if (error == 0 && set.policyTcpRelay && tcpRelay.error != 0) error = tcpRelay.error;
}

// linkLock_ is held for the whole walk, and entries are erased during it. The loop therefore has
// no increment of its own: each handler returns a position that is still valid.
void CProxyClientImpl::queryLinkState() {
  Infra::CMutexGuard guard(linkLock_);
  for (LinkMap::iterator it = linkMap_.begin(); it != linkMap_.end();) it = checkLink(it);
}

CProxyClientImpl::LinkMap::iterator CProxyClientImpl::checkLink(LinkMap::iterator position) {
  // One copy of the results serves both the choice and the action, so the handler acts on the same
  // states the rule was chosen from even if the link moves on meanwhile.
  const LinkThroughResultSet set = position->second->getResult();
  const LinkRule rule = chooseLinkRule(set);
  switch (rule.action) {
    case linkRuleUseDirect: return useDirectLink(position, set, rule.kind);
    case linkRuleUseRelay: return useRelayLink(position, set, rule.kind);
    case linkRuleAllFailed: return allLinksFailed(position, set);
    default: return ++position;
  }
}

// The waker lets the tunnel end the driver's rest. It holds the reactor and the resting flag
// themselves, not the driver, and asking for it creates the reactor if there is none yet.
CProxyClientImpl::ChannelClientPtr CProxyClientImpl::newChannelClient(
    const LinkThroughResult& result, int kind,
    const Memory::SharedPtr<CProxyClientConfig>& config) {
  return ChannelClientPtr(new CProxyChannelClient(
      result, kind, serverInfo_, config, traversalCallback_, traversalExCallback_,
      eventDriver_->waker()));
}

CProxyClientImpl::LinkMap::iterator CProxyClientImpl::useDirectLink(
    LinkMap::iterator position, const LinkThroughResultSet& set, int kind) {
  const LinkThroughResult& result = set.results[kind];
  const LinkClientPtr link = position->second;
  const uint16_t localPort = static_cast<uint16_t>(result.localPort);
  {
    Infra::CMutexGuard guard(channelLock_);
    ChannelMap::iterator existing = channelMap_.find(localPort);
    if (existing == channelMap_.end()) {
      ChannelClientPtr channel = newChannelClient(result, kind, config_);
      SIG_LOG(4, "%p localPort:%d %s create ProxyChannelClient[%p]\n", this, localPort,
              kindName(kind), static_cast<void*>(channel.get()));
      channel->notifyFirstP2PFinish();
      channel->setLinkStartTime(link->getStartTime());
      channel->setP2pId(link->getP2pId());
      channel->updateTraversalInfo(result, kind);
      channel->setSharedTunnel(link->isSharedTunnel() != 0);
      // A shared link's other ports are found by walking linkMap_, so this must come before
      // removeLink erases them.
      attachChannel(localPort, position, channel);
    } else {
      // A relay tunnel made earlier: offered the late P2P path; a refusal
      // is offered again next tick.
      if (!existing->second->replaceLink(link)) return ++position;
      existing->second->updateTraversalInfo(result, kind);
      existing->second->notifyFirstP2PFinish();
    }
  }
  eventDriver_->removeLinkClient(link);
  LinkMap::iterator next = removeLink(position);
  SIG_LOG(2, "%p Use %s Link! localPort:%d, remotePort[%d]\n", this, kindName(kind), localPort,
          result.connInfo.remote.port);
  return next;
}

CProxyClientImpl::LinkMap::iterator CProxyClientImpl::useRelayLink(
    LinkMap::iterator position, const LinkThroughResultSet& set, int kind) {
  const LinkThroughResult& result = set.results[kind];
  const LinkClientPtr link = position->second;
  const uint16_t localPort = static_cast<uint16_t>(result.localPort);
  PortKey key;
  // Looked up before channelLock_ is taken, because the port resource's lock and channelLock_ must
  // not nest. An unknown port gives 0, and the tunnel is then left without a remote port.
  const uint16_t remotePort = portResource_.getKey(localPort, key) ? key.remotePort : 0;
  const RelayStep step = relayStep(set, kind);
  if (step == relayStepWaitForP2P) return ++position;

  Infra::CMutexGuard guard(channelLock_);
  // A link kept for P2P comes back here on later ticks while the relay is still the best success.
  // The tunnel found then is used again, so a second one is not made.
  ChannelMap::iterator existing = channelMap_.find(localPort);
  if (existing == channelMap_.end()) {
    ChannelClientPtr channel =
        newChannelClient(result, kind, kind == linkThroughTcpRelay ? link->getConfig() : config_);
    channel->setLinkStartTime(link->getStartTime());
    channel->setP2pId(link->getP2pId());
    if (remotePort != 0) channel->setRemotePort(remotePort);
    existing = channelMap_.insert(std::make_pair(localPort, channel)).first;
    SIG_LOG(4, "%p localPort:%d %s create ProxyChannelClient[%p]\n", this, localPort,
            kind == linkThroughRelay ? "Relay" : "TcpRelay", static_cast<void*>(channel.get()));
    SIG_LOG(2, "%p Use %s Link! localPort:%d, remotePort[%d]\n", this,
            kind == linkThroughRelay ? "Relay" : "Tcp Relay", localPort, result.connInfo.remote.port);
  }
  if (step == relayStepP2PFailed) {
    existing->second->updateTraversalInfo(set.results[linkThroughP2P], kind);
    existing->second->notifyFirstP2PFinish();
  } else if (step == relayStepKeepForP2P) {
    return ++position;  // P2P may still win and switch the tunnel
  } else {
    // The relay itself succeeded, so its result is copied and only the error replaced: the
    // traversal record then says that P2P was not used.
    LinkThroughResult notUsed = result;
    notUsed.error = linkErrNotUsed;
    existing->second->updateTraversalInfo(notUsed, kind);
  }
  eventDriver_->removeLinkClient(link);
  return removeLink(position);
}

CProxyClientImpl::LinkMap::iterator CProxyClientImpl::allLinksFailed(
    LinkMap::iterator position, const LinkThroughResultSet& set) {
  // This reference keeps the link client alive past removeLink, which drops the map's own; the
  // report at the end still reads its start time, device key and P2P id.
  const LinkClientPtr link = position->second;
  const LinkThroughResult& p2p = set.results[linkThroughP2P];
  const LinkThroughResult& relay = set.results[linkThroughRelay];
  uint16_t localPort = 0;
  int error = 0;
  failedLinkRecord(set, position->first, localPort, error);

  {
    CP2PTraversalInfoHandler handler(traversalCallback_, traversalExCallback_);
    // A P2P barred by the policy is recorded as not used, and a failed one with its own result. In
    // other cases, such as a P2P that never started, the handler reports without an update.
    if (set.policyReceived && !set.policyP2P) {
      LinkThroughResult notUsed;
      notUsed.error = linkErrNotUsed;
      handler.update(notUsed, CP2PTraversalInfoHandler::linkTypeUnset);
    } else if (set.states[linkThroughP2P] == kindFailed) {
      handler.update(p2p, CP2PTraversalInfoHandler::linkTypeUnset);
    }
    handler.reportTraversalInfoEx();
  }
  {
    Infra::CMutexGuard guard(errorLock_);
    // Every port of a shared link gets the same error. The ports are found through linkMap_, so
    // this has to happen before removeLink.
    if (link->isSharedTunnel()) {
      for (const auto& entry : linkMap_)
        if (entry.second.get() == link.get()) linkErrorMap_[entry.first] = error;
    } else {
      linkErrorMap_[localPort] = error;
    }
  }
  LinkMap::iterator next = removeLink(position);

  SIG_LOG(1, "%p All Link failed! localPort:%d, errcode:%d\n", this, localPort, error);
  CReportOperation report;
  report.startTimeMs = link->getStartTime();
  report.op = "p2p";
  report.errCode = allFailedCode;
  report.linkType = linkThroughAll;
  const std::string key = link->getDeviceKey();
  report.did = calcMd5Str(key.data(), key.size());
  report.p2pid = link->getP2pId();
  // With a failed relay and both hosts known, the text becomes "all
  // fail,p2p:X,relay:Y,relayhost:H,agenthost:A", X and Y being the error names.
  report.errInfo = std::string("all fail,p2p:") + linkErrorToString(p2p.error);
  if (set.states[linkThroughRelay] == kindFailed) {
    report.errInfo += std::string(",relay:") + linkErrorToString(relay.error) + ",";
    if (!relay.relayHost.empty()) report.errInfo += "relayhost:" + relay.relayHost;
    if (!relay.agentHost.empty()) report.errInfo += ",agenthost:" + relay.agentHost;
  }
  report.report();
  return next;
}

CProxyClientImpl::LinkMap::iterator CProxyClientImpl::removeLink(LinkMap::iterator position) {
  const LinkClientPtr link = position->second;
  if (!link->isSharedTunnel()) return linkMap_.erase(position);
  for (LinkMap::iterator it = linkMap_.begin(); it != linkMap_.end();) {
    if (it->second.get() == link.get()) it = linkMap_.erase(it);
    else ++it;
  }
  // The entry after position may have been erased as well, so the walk starts again from the
  // beginning. If port 8000 is kept and 8001 and 8002 share a finished link, both go and 8000 is
  // checked a second time in this tick. The walk still ends, since each restart has erased at
  // least one entry.
  return linkMap_.begin();
}

// The caller fills channelMap_ here while the link entries still exist. A port that gets a tunnel
// leaves endedPorts_, or it would go on counting as one whose tunnel ended.
void CProxyClientImpl::attachChannel(uint16_t localPort, LinkMap::iterator position,
                                     const ChannelClientPtr& channel) {
  if (!position->second->isSharedTunnel()) {
    channelMap_[localPort] = channel;
    endedPorts_.erase(localPort);
    return;
  }
  for (const auto& entry : linkMap_)
    if (entry.second.get() == position->second.get()) {
      channelMap_[entry.first] = channel;
      endedPorts_.erase(entry.first);
    }
}

}  // namespace Tou
}  // namespace Vornex
