/*
 * Puts a login's queries to the one client that start() creates, adding the server record stored
 * there. Without a client, or when disabled, the queries answer negatively without a call. News
 * comes the other way, through the INotify callbacks, which set the state and fill the two queues.
 * The record and the client pointer have no lock, so start() has to return before other threads
 * query.
 */
#include "Proxy/ProxyP2PClient.h"

#include <unistd.h>

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

CProxyP2PClient::CProxyP2PClient(int enabled) : enabled_(enabled) {
  serverInfo_.svrAddr = "0.0.0.0";
}

CProxyP2PClient::~CProxyP2PClient() {
  const bool held = static_cast<bool>(p2pClient_);
  // Released before the wait because the event awaited is the client's end; onEvent still needs
  // this object until then.
  p2pClient_.reset();
  // Only a client we held can report its end; without one there is nothing to wait for.
  for (int step = 0; held && step < destroyWaitSteps && !destroyed_.load(); ++step)
    ::usleep(destroyWaitStepMs * 1000);
  SIG_LOG(4, "CProxyP2PClient::~CProxyP2PClient() this:[%p]!\n", static_cast<void*>(this));
}

bool CProxyP2PClient::start(const P2PServerInfo& server) {
  if (p2pClient_) return false;
  // Stored before the client exists; if creation fails the new record stays, the state is
  // unchanged and start() may be called again.
  serverInfo_ = server;
  IP2PClient* client = createP2PClient(this, server.protoType);
  if (client == nullptr) return false;
  p2pClient_.reset(client, P2PDeleter());
  Infra::CMutexGuard guard(stateLock_);
  state_ = p2pClientOnline;
  return true;
}

bool CProxyP2PClient::isServerOnline(unsigned timeoutMs) {
  if (!enabled_ || !p2pClient_) return false;
  return p2pClient_->isServerOnline(serverInfo_, static_cast<int>(timeoutMs));
}

int CProxyP2PClient::isDeviceOnline(const char* deviceKey, unsigned timeoutMs) {
  // After event 2, for instance, this answers 4 without asking the client, while isServerOnline
  // still asks.
  if (!enabled_ || !p2pClient_ || getState() != p2pClientOnline) return 4;
  return p2pClient_->isDeviceOnline(serverInfo_, deviceKey, static_cast<int>(timeoutMs));
}

bool CProxyP2PClient::getDeviceInfo(const char* deviceId, int size, char* buffer,
                                    const char* prefix, int timeoutMs) {
  if (!enabled_ || !p2pClient_) return false;
  return p2pClient_->getDeviceInfo(serverInfo_, deviceId, size, buffer, prefix, timeoutMs);
}

int CProxyP2PClient::getState() {
  Infra::CMutexGuard guard(stateLock_);
  return state_;
}

void CProxyP2PClient::getServerInfo(P2PServerInfo& out) {
  if (&out == &serverInfo_) return;
  out = serverInfo_;
}

void CProxyP2PClient::onEvent(int type) {
  if (type == 0) {
    SIG_LOG(4, "p2p client event destory! this[%p]\n", static_cast<void*>(this));
    destroyed_.store(true);
    return;
  }
  // Event types are not state values: event 1 stores 6, event 3 stores 4. An unlisted type, say 5,
  // sets the state back to 0.
  int next = p2pClientInit;
  switch (type) {
    case 1: next = p2pClientOnline; break;
    case 2: next = p2pClientOffLine; break;
    case 3: next = p2pClientUnauthorized; break;
    case 4: next = p2pClientForbidden; break;
    default: break;
  }
  Infra::CMutexGuard guard(stateLock_);
  state_ = next;
}

void CProxyP2PClient::onRequest(const P2PMessage& message) {
  Infra::CMutexGuard guard(requestLock_);
  requests_.push_back(message);
}

// Takes the response lock alone, so it never waits for onRequest or a state change.
void CProxyP2PClient::onResponse(const SignalResponse& response) {
  Infra::CMutexGuard guard(responseLock_);
  responses_.push_back(response);
}

size_t CProxyP2PClient::queuedRequests() {
  Infra::CMutexGuard guard(requestLock_);
  return requests_.size();
}

size_t CProxyP2PClient::queuedResponses() {
  Infra::CMutexGuard guard(responseLock_);
  return responses_.size();
}

}  // namespace Tou
}  // namespace Vornex
