// CP2PLinkThroughLocal: the local (LAN) link kind. It broadcasts a
// "local-channel" request to UDP 28591 from its own socket on a widening
// schedule; the first 200 answering one of its own broadcasts makes the
// sender the peer of the socket. Beside the P2P kind, an answer counts only
// from one of the device's LAN addresses as the server's answer to the P2P
// kind gives them; answers that come before that list are held. It reports
// the outcome once.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "ICEAgent/ICETypes.h"
#include "Infra3/Mutex.h"
#include "LinkThrough/P2PLinkThrough.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkThroughParam.h"
#include "P2PSDK/P2PSDKChannelClient.h"

namespace Vornex {
namespace Tou {

enum LocalChannelState : int {
  localInit = 0,
  localWait = 1,
  localSuccess = 2,
  localFail = 3,
  localTimeout = 4,
  localDevPwdAuthFail = 5
};

class CP2PLinkThroughLocal {
 public:
  enum : int { devicePort = 28591, maxBroadcasts = 7, maxHeldAnswers = 16 };

  CP2PLinkThroughLocal(const LinkPeerInfo& peer, const LinkNotify& notify, int protoType);
  ~CP2PLinkThroughLocal();
  CP2PLinkThroughLocal(const CP2PLinkThroughLocal&) = delete;
  CP2PLinkThroughLocal& operator=(const CP2PLinkThroughLocal&) = delete;

  // Answers count only from the device's LAN addresses, which come later
  // through setDeviceLanIps (the P2P kind runs beside this one); until then
  // they are held. Called once, before the first heartbeat.
  void requireDeviceLanIps() { requireLanIps_ = true; }
  // The device's LAN addresses (empty: the server gave none, so no answer
  // will count); the held answers are decided at the next heartbeat.
  void setDeviceLanIps(const std::set<std::string>& ips);

  void heartbeat(uint64_t now);
  void getTraversalResult(LinkThroughResult& out);
  int getState();
  Memory::SharedPtr<DAZEzaruz::Socket> socket() const { return socket_; }

 private:
  void setState(int state);
  void onChannelInit(uint64_t now);
  void onChannelWait(uint64_t now);
  // A 200 to one of our broadcasts.
  bool isOurAnswer(const SignalResponse& reply);
  // Takes, holds or drops one of our answers by its sender; true when taken.
  bool considerAnswer(const SignalResponse& reply, const std::string& ip, uint16_t port);
  void decideHeldAnswers();
  void onLocalResponse(const SignalResponse& reply, const std::string& ip, uint16_t port);
  void onChannelSuccess();
  void notifyFailure(int error);
  LinkThroughResult buildResult();

  Infra::CMutex stateLock_;
  int state_ = localInit;
  Memory::SharedPtr<DAZEzaruz::Socket> socket_;
  std::string deviceKey_, clientId_;
  DAZEzaruz::ConnInfo connInfo_;
  Infra::CMutex resultLock_;
  LinkNotify notify_;
  Memory::SharedPtr<CP2PSDKChannelClient> channelClient_;
  int portOption_ = 0;
  uint16_t localPort_ = 0;
  std::string devUser_, devPassword_, randSalt_, devVersion_, devSVersion_;
  uint64_t startMs_ = 0, nextSendMs_ = 0;
  uint64_t intervalMs_ = 0;
  std::string p2pId_;
  int transType_ = 0;
  bool option24_ = false, option25_ = false;
  std::string pid_;
  uint32_t paramStartMs_ = 0;
  std::string startTimeText_;
  int protoType_ = 0;
  // The CSeqs of this link's broadcasts: only their answers count, since
  // any host on the LAN can send a 200 to the port.
  std::deque<uint32_t> sentCSeqs_;
  bool notified_ = false;
  // Answers wait for the device's LAN addresses (one per sender).
  struct HeldAnswer {
    SignalResponse reply;
    std::string ip;
    uint16_t port = 0;
  };
  bool requireLanIps_ = false;
  bool lanIpsKnown_ = false;
  std::set<std::string> lanIps_;
  std::deque<HeldAnswer> held_;
};

}  // namespace Tou
}  // namespace Vornex
