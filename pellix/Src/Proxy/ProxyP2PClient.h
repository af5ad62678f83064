// CProxyP2PClient: the proxy layer's holder of one login's P2P client. It
// creates the client with itself as the owner, keeps the login's server
// record, passes the server and device queries on with it, and follows the
// client's state as its events report it. The P2P link reads the state and
// the server record through it.
#pragma once

#include <atomic>
#include <deque>

#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/P2PClient.h"

namespace Vornex {
namespace Tou {

enum P2PClientState : int {
  p2pClientInit = 0,
  p2pClientConfig = 1,
  p2pClientOffLine = 2,
  p2pClientLogin = 3,
  p2pClientUnauthorized = 4,
  p2pClientForbidden = 5,
  p2pClientOnline = 6
};

class CProxyP2PClient : public INotify {
 public:
  // A disabled object answers every query negatively.
  explicit CProxyP2PClient(int enabled);
  // Releases the client and waits (10 ms steps, at most 60 s) for its
  // destroy event.
  ~CProxyP2PClient() override;
  CProxyP2PClient(const CProxyP2PClient&) = delete;
  CProxyP2PClient& operator=(const CProxyP2PClient&) = delete;

  // Creates the client and goes Online at once; no message is exchanged.
  // False when a client is already held.
  bool start(const P2PServerInfo& server);
  bool isServerOnline(unsigned timeoutMs);
  // ProxyState 3 online, 2 offline, 0 unauthorized, or 4 when the request
  // failed, the object is disabled or not Online.
  int isDeviceOnline(const char* deviceKey, unsigned timeoutMs);
  bool getDeviceInfo(const char* deviceId, int size, char* buffer, const char* prefix,
                     int timeoutMs);
  int getState();
  void getServerInfo(P2PServerInfo& out);

  void onEvent(int type) override;
  void onRequest(const P2PMessage& message) override;
  void onResponse(const SignalResponse& response) override;

  // For tests: how many requests and responses were queued.
  size_t queuedRequests();
  size_t queuedResponses();

 private:
  enum : int { destroyWaitStepMs = 10, destroyWaitSteps = 6000 };

  int enabled_;
  Infra::CMutex stateLock_;
  int state_ = p2pClientInit;
  Memory::SharedPtr<IP2PClient> p2pClient_;
  P2PServerInfo serverInfo_;
  Infra::CMutex requestLock_;
  std::deque<P2PMessage> requests_;
  Infra::CMutex responseLock_;
  std::deque<SignalResponse> responses_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace Tou
}  // namespace Vornex
