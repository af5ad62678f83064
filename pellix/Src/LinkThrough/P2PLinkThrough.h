// CP2PLinkThrough: the non-signalling half of the direct P2P link. It owns
// the link's one UDP socket (request, hole punching and then data), the
// local and remote candidate records, the NAT steps of both sides, the
// optional STUN step and the ICE step, and the resulting path. The P2P link
// subclass drives it from the link client's thread; STUN and ICE results
// arrive on those components' own threads.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Client/ComponentPtr.h"
#include "ICEAgent/ICETypes.h"
#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkThroughParam.h"
#include "P2PSDK/StunConfig.h"
#include "StunClient/StunClient.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

// States of the direct link (low 8 bits of the state word).
enum DirectChannelState : int {
  directInit = 0,
  directWaitStun = 1,
  directStunStart = 2,
  directStunSuccess = 3,
  directStunFail = 4,
  directWaitIce = 5,
  directIceStart = 6,
  directIceSuccess = 7,
  directIceThreadFail = 8,
  directIceFail = 9
};

// (LinkKindState, result, LinkThroughType)
typedef Utils::TDelegate<void(int, LinkThroughResult*, int)> LinkNotify;

class CP2PLinkThrough {
 public:
  typedef Memory::SharedPtr<DAZEzaruz::Socket> SocketPtr;

  CP2PLinkThrough(const Memory::SharedPtr<CProxyP2PClient>& login, int skipStun,
                  const std::string& deviceKey, const std::string& clientId,
                  const LinkNotify& notify, int portOption, int cseq, bool predictionSwitch0,
                  bool predictionSwitch12, const std::string& p2pId, const std::string& pid,
                  uint16_t localPort);
  virtual ~CP2PLinkThrough();
  CP2PLinkThrough(const CP2PLinkThrough&) = delete;
  CP2PLinkThrough& operator=(const CP2PLinkThrough&) = delete;

  // First port of a free block for the agent's extra sockets; 0 for none.
  virtual int getBindStartPort() = 0;

  bool setStunConfig(const StunConfig& config);
  bool isStunConfigSet();
  bool isRemoteCandidatesSet();
  bool startStun(bool invert);
  void onStun(bool ok, DAZEzaruz::StunResult* result, void* user);
  bool getCandidateAddr(DAZEzaruz::ICEConfig& out);
  void getRemoteCandidates(DAZEzaruz::ICEConfig& out);
  void setRemoteCandidates(const DAZEzaruz::ICEConfig& config);
  bool startIce(bool byteInversion);
  void onIce(bool ok, DAZEzaruz::ConnInfo* info, void* user);

  void setLocalValueT(int value);
  void setRemoteValueT(int value);
  int getLocalValueT();
  int getRemoteValueT() const { return remoteValueT_; }
  void getConnInfo(DAZEzaruz::ConnInfo& out);
  int getIceStatus();
  std::string getDeviceId() const { return deviceKey_; }

  int getState();
  void setState(int state);
  // The link's socket, copied under the path lock.
  SocketPtr getSocket();

 protected:
  Memory::SharedPtr<CProxyP2PClient> login_;
  std::string deviceKey_;
  std::string clientId_;
  SocketPtr socket_;
  bool socketBound_ = false;
  uint64_t startTimeMs_ = 0;
  DAZEzaruz::ConnInfo connInfo_;
  Infra::CMutex connInfoLock_;
  LinkNotify notify_;
  int portOption_ = 0;
  int cseq_ = 0;
  uint16_t localPort_ = 0;
  std::set<std::string> localIps_;
  std::string peerVersion_;
  std::string peerSVersion_;
  int localValueT_ = natValueNone;
  int remoteValueT_ = natValueNone;
  std::string p2pId_;
  int iceStatus_ = 0;
  std::string pid_;
  int skipStun_ = 1;

 private:
  enum : uint32_t { kRemoteSetBit = 1u << 30, kStunConfigBit = 1u << 31 };
  bool testBit(uint32_t bit);
  void setBit(uint32_t bit);

  Infra::CMutex stateLock_;
  uint32_t stateWord_ = 0;
  TComponentPtr<DAZEzaruz::IStunClient> stunClient_;
  ComponentPtr iceAgent_;
  StunConfig stunConfig_;
  DAZEzaruz::ICEConfig localRecord_;
  Infra::CMutex localLock_;
  DAZEzaruz::ICEConfig remoteRecord_;
  Infra::CMutex remoteLock_;
  bool predictionSwitch0_ = false;
  bool predictionSwitch12_ = false;
};

}  // namespace Tou
}  // namespace Vornex
