// CLinkThroughClientImpl: the link attempt of one mapped port. Its
// constructor starts every enabled link kind side by side (direct P2P, UDP
// relay, local LAN, TCP relay); each heartbeat drives the kinds still
// running, and their one report each, the server's link policy and the
// device's switch capabilities gather in a LinkThroughResultSet that the
// proxy side reads, as a copy, from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Client/LinkRetryParam.h"
#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkThroughParam.h"

namespace Vornex {
namespace Tou {

class CProxyClientConfig;
class CP2PLinkThroughClient;
class CP2PLinkThroughRelay;
class CP2PLinkThroughLocal;
class CP2PLinkThroughTcpRelay;

enum LinkKindState : int {
  linkKindIdle = 0,  // not started
  linkKindRunning = 1,
  linkKindSuccess = 2,
  linkKindFailed = 3
};

// Outcome of every kind, indexed by LinkThroughType 0..3 (local, P2P, UDP
// relay, TCP relay), with the policy and switch flags.
struct LinkThroughResultSet {
  enum : int { kinds = 4 };

  int states[kinds] = {linkKindIdle, linkKindIdle, linkKindIdle, linkKindIdle};
  LinkThroughResult results[kinds];
  uint8_t relaySwitchSupported = 1;
  uint8_t tcpRelaySwitchSupported = 1;
  uint8_t policyReceived = 0;
  uint8_t policyLocal = 1;
  uint8_t policyP2P = 0;
  uint8_t policyRelay = 0;
  uint8_t policyTcpRelay = 0;
};

class CLinkThroughClientImpl {
 public:
  // Kind 0: the kinds the login's options enable.
  explicit CLinkThroughClientImpl(const LinkThroughParam& param);
  // Kind 1: the P2P kind (local only when the record asks), new flow.
  explicit CLinkThroughClientImpl(const LinkRetryParam& param);
  virtual ~CLinkThroughClientImpl();
  CLinkThroughClientImpl(const CLinkThroughClientImpl&) = delete;
  CLinkThroughClientImpl& operator=(const CLinkThroughClientImpl&) = delete;

  // One tick of every active kind, on the driving thread; false once no
  // kind is active any more.
  bool heartbeat();
  bool checkState();
  // A copy taken under the result lock; any thread.
  LinkThroughResultSet getResultSet();
  // The record behind a traversal report (type 5: let the client choose).
  bool getTraversalInfo(int type, LinkThroughResult& out);

  uint64_t getStartTime() const { return startTimeMs_; }
  std::string getP2pId() const { return p2pId_; }
  std::string getDeviceKey() const { return deviceKey_; }
  Memory::SharedPtr<CProxyClientConfig> getConfig() const { return config_; }

  // The delegate targets the kinds call from their heartbeats.
  void onLinkThroughNotify(int state, LinkThroughResult* result, int type);
  void setPeerVersion(const std::string& version);
  void onLinkPolicyNotify(const std::string& policy);

  // How many notices a kind has delivered (each kind reports once).
  int noticeCount(int type);

  // For tests: the kinds as started (null when not), and whether one is active.
  CP2PLinkThroughClient* p2pLinkForTest() const { return p2pLink_.get(); }
  CP2PLinkThroughRelay* relayLinkForTest() const { return relayLink_.get(); }
  CP2PLinkThroughLocal* localLinkForTest() const { return localLink_.get(); }
  CP2PLinkThroughTcpRelay* tcpRelayLinkForTest() const { return tcpRelayLink_.get(); }
  bool isActiveForTest(int type) const;

 private:
  void creatLink(LinkPeerInfo peer, bool newFlow);
  void setRunning(int type);

  Memory::SharedPtr<CProxyP2PClient> login_;
  P2PServerInfo serverInfo_;
  Memory::SharedPtr<CProxyClientConfig> config_;
  Memory::SharedPtr<CP2PLinkThroughClient> p2pLink_;
  Memory::SharedPtr<CP2PLinkThroughRelay> relayLink_;
  Memory::SharedPtr<CP2PLinkThroughLocal> localLink_;
  Memory::SharedPtr<CP2PLinkThroughTcpRelay> tcpRelayLink_;
  Infra::CMutex resultLock_;
  LinkThroughResultSet resultSet_;
  int notices_[LinkThroughResultSet::kinds] = {0, 0, 0, 0};
  uint64_t startTimeMs_ = 0;
  std::string startTimeText_;
  bool p2pEnabled_ = false;
  bool relayEnabled_ = false;
  bool predictionSwitch0_ = false;
  bool localEnabled_ = false;
  bool tcpRelayEnabled_ = false;
  bool predictionSwitch12_ = false;
  bool p2pActive_ = false;
  bool relayActive_ = false;
  bool localActive_ = false;
  bool tcpRelayActive_ = false;
  bool onlyTcpRelay_ = false;
  bool lanIpsHanded_ = false;  // the device's LAN addresses went to the local kind
  std::string p2pId_;
  std::string deviceKey_;
  std::string pid_;
};

}  // namespace Tou
}  // namespace Vornex
