// CP2PLinkThroughTcpRelay: the TCP relay link kind. It asks the P2P server
// over UDP for a TCP relay agent ("tcprelay-channel"), connects to the agent
// over TCP, binds the agent's token on that connection and reports the bound
// stream (or the failure) exactly once. No thread of its own: every step runs
// on the thread that calls heartbeat().
#pragma once

#include <cstdint>
#include <string>

#include "Infra3/Mutex.h"
#include "LinkThrough/P2PLinkThrough.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkThroughParam.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "Proxy/P2PMessageParser.h"

namespace Vornex {
namespace Tou {

enum TcpLinkState : int {
  tcpInit = 0,
  tcpGetAgentStart = 1,
  tcpGetAgentSuccess = 2,
  tcpConnectStart = 3,
  tcpConnectSuccess = 4,
  tcpAgentBindStart = 5,
  tcpAgentBindSuccess = 6,
  tcpCalcDevPwdFail = 7,
  tcpWaitAgentTimeout = 8,
  tcpUnauthorized = 9,
  tcpForbidden = 10,
  tcpDeviceOffline = 11,
  tcpInternalErr = 12,
  tcpConnAgentTimeout = 13,
  tcpWaitBindTimeout = 14,
  tcpDisconnect = 15
};

// The LinkErrCode a failing TCP link state stands for (1 for the others).
int tcpLinkStateErrorCode(int state);

class CP2PLinkThroughTcpRelay {
 public:
  CP2PLinkThroughTcpRelay(const LinkPeerInfo& peer, const LinkNotify& notify,
                          const P2PServerInfo& server);
  ~CP2PLinkThroughTcpRelay();
  CP2PLinkThroughTcpRelay(const CP2PLinkThroughTcpRelay&) = delete;
  CP2PLinkThroughTcpRelay& operator=(const CP2PLinkThroughTcpRelay&) = delete;

  // One step; false once the link has notified (states 6 to 15).
  bool heartbeat();
  void setPeerVersion(const std::string& version) { peerVersion_ = version; }
  const std::string& peerVersion() const { return peerVersion_; }
  void setTcpRelayAgentAddr(const AgentRecord& agent);
  void getTraversalResult(LinkThroughResult& out);
  int getState() const { return state_; }

 private:
  void onChannelInit(uint64_t now);
  void onWaitAgentConfig(uint64_t now);
  void onGetAgentSuccess();
  void onWaitConnectAgent(uint64_t now);
  void onConnectSuccess();
  void onWaitAgentBind(uint64_t now);
  void onChannelSuccess();
  void onChannelInvalidState();
  void startTcpChannel();
  // One more 401 in a row: true (state 9) past three, else back to retryState.
  bool onUnauthorized(const char* step, int retryState);
  LinkThroughResult buildResult();

  std::string deviceKey_;
  LinkNotify notify_;
  uint32_t lastCSeq_ = 0;
  P2PServerInfo server_;
  uint16_t localPort_ = 0;
  std::string devUser_, devPassword_, randSalt_, peerVersion_;
  int portOption_ = 0;
  AgentRecord agent_;
  Infra::CMutex agentLock_;
  Memory::SharedPtr<CP2PSDKChannelClient> channelClient_;
  int state_ = tcpInit;
  Memory::SharedPtr<DAZEzaruz::Socket> tcpSocket_;
  uint64_t startMs_ = 0;
  uint64_t lastSendMs_ = 0;
  uint64_t resendIntervalMs_ = 0;
  std::string p2pId_;
  int authFailCount_ = 0;
  std::string pid_;
  int protoType_ = 0;
  bool notified_ = false;
};

}  // namespace Tou
}  // namespace Vornex
