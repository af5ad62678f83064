// CP2PLinkThroughClient: the direct P2P link kind. Over the link's socket it
// sends "p2p-channel" to the login's P2P server with the client's local
// addresses (enciphered for newer devices), NAT value and device-password
// proof; the 200 answer brings the device's addresses, versions, NAT value,
// transport and link policy; then it punches with the ICE agent and reports
// the punched socket and address pair, or the failure, exactly once.
#pragma once

#include <cstdint>
#include <string>

#include "LinkThrough/P2PLinkThrough.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

// The rest of the DirectChannelState values (the base names 0..9).
enum : int {
  directDevPwdAuthFail = 10,
  directDevPwdSaltInvalid = 11,
  directDevIpInvalid = 12,
  directServerAuthFail = 13,
  directLimitedDevice = 14,
  directDeviceOffline = 15,
  directException = 16,
  directFinish = 17
};

// The peer version and the link policy, handed to the link client.
typedef Utils::TDelegate<void(const std::string&)> LinkTextNotify;

// The LinkErrCode a state stands for (also the traversal result's error).
int directStateErrorCode(int state);

class CP2PLinkThroughClient : public CP2PLinkThrough {
 public:
  CP2PLinkThroughClient(const LinkPeerInfo& peer, const LinkNotify& notify,
                        const Memory::SharedPtr<CProxyP2PClient>& login,
                        const LinkTextNotify& peerVersionNotify,
                        const LinkTextNotify& policyNotify, bool predictionSwitch0,
                        bool predictionSwitch12, int protoType);
  ~CP2PLinkThroughClient() override;

  // One step of the state machine, on the link client's thread.
  void heartbeat();
  int getBindStartPort() override;
  bool getTraversalResult(LinkThroughResult& out);
  void setCSeq(int cseq) { cseq_ = cseq; }
  int getCSeq() const { return cseq_; }

  // What the answer brought (read on the driving thread).
  int transType() const { return transType_; }
  int realRemoteValueT() const { return realRemoteValueT_; }
  bool deviceStunOk() const { return deviceStunOk_; }
  const std::string& peerVersion() const { return peerVersion_; }
  const std::string& peerSVersion() const { return peerSVersion_; }
  // Answers dropped for their CSeq since construction.
  int droppedAnswers() const { return droppedAnswers_; }

 private:
  void pollResponses();
  void onChannelStateStunSucess();
  bool enLocalAddr(const DAZEzaruz::ICEConfig& local, MsgKeyMap& body);
  void onChannelStateIceWaitConfig();
  void onP2PResponse(const SignalResponse& response);
  void onP2PResponseOk(const SignalResponse& response);
  void onP2PRespError(const SignalResponse& response);
  void onChannelStateInvalid(int state);
  void onChannelStateIceThreadFail();
  void onChannelStateIceFail();
  void onChannelStateIceSuccess();
  void reportFailure(int code);
  LinkThroughResult buildResult();
  void reportP2pApi(int code, const std::string& detail);
  void reportP2pIce(int code, const std::string& detail);

  Memory::SharedPtr<CP2PSDKChannelClient> channelClient_;
  uint64_t lastSendMs_ = 0;
  int resendIntervalMs_ = 0;
  LinkTextNotify peerVersionNotify_;
  LinkTextNotify policyNotify_;
  int count401_ = 0;
  std::string devicePublicIp_;
  std::string devUser_;
  std::string devPassword_;
  std::string randSalt_;
  int transType_ = 0;
  bool transTypeWanted_ = false;
  bool deviceStunOk_ = true;
  int realRemoteValueT_ = natValueNone;
  uint16_t remotePort_ = 0;
  std::string portMapAddr_;
  uint64_t linkStartMs_ = 0;
  std::string startTimeText_;
  int protoType_ = 0;
  int reportedError_ = -1;  // the code of the one failure notice
  int droppedAnswers_ = 0;
};

}  // namespace Tou
}  // namespace Vornex
