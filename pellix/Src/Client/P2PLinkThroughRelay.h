// CP2PLinkThroughRelay: the UDP relay link kind. Over its own UDP socket it
// asks the P2P server for a relay server ("/online/relay"), the relay for an
// agent ("/relay/agent", address and token), starts the relay at the agent
// ("/relay/start/<token>"), then, once the device's version is known, asks
// the server for "relay-channel" (the agent becomes the socket's peer) or,
// for a device without a version, "p2p-channel" and ICE through the
// candidates of its answer. It reports the outcome once.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Client/ComponentPtr.h"
#include "ICEAgent/ICETypes.h"
#include "Infra3/Mutex.h"
#include "LinkThrough/P2PLinkThrough.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkThroughParam.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "Proxy/P2PMessageParser.h"

namespace Vornex {
namespace Tou {

enum RelayChannelState : int {
  relayInit = 0,
  relayGetRelayStart = 1,
  relayGetRelaySuccess = 2,
  relayGetRelayFail = 3,
  relayGetRelayTimeout = 4,
  relayAgentStart = 5,
  relayAgentSuccess = 6,
  relayAgentFail = 7,
  relayAgentTimeout = 8,
  relayStunFail = 11,
  relayBindTokenFail = 14,
  relayBindTokenTimeout = 15,
  relayStartWait = 16,        // waiting for the start reply
  relayWaitPeerVersion = 17,  // then the channel request
  relayStartTokenTimeout = 19,
  relayIceWaitConfig = 20,
  relayIceStart = 21,
  relayIceSuccess = 22,
  relayIceThreadFail = 23,
  relayIceFail = 24
};

// The LinkErrCode a failing relay state stands for.
int relayStateErrorCode(int state);

class CP2PLinkThroughRelay {
 public:
  enum : int { iceCheckMs = 6000, iceNatValue = 0xffffffe };

  CP2PLinkThroughRelay(const LinkPeerInfo& peer, const LinkNotify& notify,
                       const P2PServerInfo& server);
  ~CP2PLinkThroughRelay();
  CP2PLinkThroughRelay(const CP2PLinkThroughRelay&) = delete;
  CP2PLinkThroughRelay& operator=(const CP2PLinkThroughRelay&) = delete;

  // One tick on the driving thread, `now` from the link clock.
  void heartbeat(uint64_t now);
  // The device's version as the P2P link learnt it (empty: "p2p-channel").
  void setPeerVersion(const std::string& version);
  std::string getDeviceId() const { return deviceKey_; }
  // The device's version as last set (driving thread).
  const std::string& peerVersion() const { return peerVersion_; }
  void getTraversalResult(LinkThroughResult& out);
  int getState();
  // The link's own socket (for tests: its port is where the agent sees it).
  Memory::SharedPtr<DAZEzaruz::Socket> socket() const { return socket_; }

 private:
  struct Step;
  void setState(int state);
  bool iceConfigReady();
  void sendStep(const P2PServerInfo& to, P2PMessage& message,
                const std::string& urlName, int waitingState, uint64_t now);
  void waitStep(uint64_t now, int sendingState, int timeoutState, const char* what);
  void sendOnlineRelay(uint64_t now);
  void sendRelayAgent(uint64_t now);
  void sendAgentStart(uint64_t now);
  void onBindSuccess(uint64_t now);
  void startIce();
  void onIce(bool ok, DAZEzaruz::ConnInfo* info, void* user);
  void onRelayResponse(const SignalResponse& reply);
  void onGetRelayReply(const SignalResponse& reply);
  void onAgentReply(const SignalResponse& reply);
  void onStartReply(const SignalResponse& reply);
  void onP2pChannelReply(const SignalResponse& reply);
  void onRelayChannelReply(const SignalResponse& reply);
  // 401 within the limit: back to retryState, false; beyond it: logged, true.
  bool authGiveUp(const SignalResponse& reply, const char* step);
  void onSuccess();
  void onFailure(int state);
  LinkThroughResult buildResult();
  P2PServerInfo serverAt(const std::string& ip, int port) const;

  P2PServerInfo server_;
  Infra::CMutex stateLock_;
  uint32_t stateWord_ = 0;
  uint32_t lastCSeq_ = 0;
  AgentRecord relayEntry_;  // token unused
  std::string agentHostText_;  // the agent address the start request goes to
  int agentHostPort_ = 0;
  ComponentPtr iceAgent_;
  AgentRecord agent_;
  Memory::SharedPtr<DAZEzaruz::Socket> socket_;
  std::string deviceKey_, clientId_;
  DAZEzaruz::ICEConfig localRecord_;
  DAZEzaruz::ICEConfig iceConfig_;
  DAZEzaruz::ConnInfo connInfo_;
  Infra::CMutex resultLock_;
  LinkNotify notify_;
  uint64_t startMs_ = 0;
  uint64_t nextSendMs_ = 0;
  std::map<uint32_t, std::string> urlByCSeq_;
  Memory::SharedPtr<CP2PSDKChannelClient> channelClient_;
  uint64_t resendIntervalMs_ = 0;
  int portOption_ = 0;
  uint16_t localPort_ = 0;
  std::string devUser_, devPassword_, randSalt_, peerVersion_, peerSVersion_;
  bool peerVersionSet_ = false;
  std::string p2pId_;
  int authFailCount_ = 0;
  int transType_ = 0;
  bool readTransType_ = false;
  std::string pid_;
  int protoType_ = 0;
  bool notified_ = false;
};

}  // namespace Tou
}  // namespace Vornex
