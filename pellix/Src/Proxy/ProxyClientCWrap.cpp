/*
 * Exposes the proxy client as plain functions around an opaque handle. An init call resolves the
 * server address, builds a client and registers it as live; the later calls turn the handle back
 * into that client through a ClientCall and stop if it yields none. The int functions return 0 or
 * -1 and hand states out through a pointer, so a state never mixes with an error code. Release
 * ends the handle's use.
 */
#include "Proxy/ProxyClientCWrap.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "P2PSDK/SigLog.h"
#include "Proxy/DomainParse.h"
#include "Proxy/LiveClientHandles.h"
#include "Proxy/ProxyClient.h"

namespace Vornex {
namespace Tou {
namespace {

enum : int { deviceStateTimeoutMs = 3000 };

// The port events of this library go nowhere.
void ignorePortEvent(uint16_t, uint32_t, const char*) {}

// A handle that is null, was never made or is released is refused like a
// null one instead of being followed.
bool refused(const ClientCall& call) {
  if (call.client() == nullptr) SIG_LOG(1, "SDK Clent need has one instance first!\n");
  return call.client() == nullptr;
}

bool stateOutGiven(int* nState) {
  if (nState == nullptr) SIG_LOG(1, "SDK client invalid param!please check input param!\n");
  return nState != nullptr;
}

}  // namespace

// Unpacks the structure and takes the same path as the call with separate arguments. Only the
// structure pointer is checked here; its fields go on as they are.
void* RyProxyClientInitWtihNameEx(const RyProxyClientInitInfo* info) {
  if (info == nullptr) {
    SIG_LOG(1, "SDK client need register server info first!\n");
    return nullptr;
  }
  return RyProxyClientInitImp(info->svrAddr, info->svrPort, info->svrPassword, info->clientName,
                              info->username, info->uuid, info->protoType);
}

void* RyProxyClientInitImp(const char* svrAddr, int svrPort, const char* svrPassword,
                           const char* clientName, const char* username, const char* uuid,
                           int protoType) {
  char resolved[CDomainParse::outSize];
  std::memset(resolved, 0, sizeof resolved);
  // Resolution comes before any client exists, so a failure returns null with nothing to undo. The
  // client is given the resolved text, not the caller's svrAddr.
  if (!CDomainParse::getDomainIP(svrAddr, svrPort, resolved)) {
    SIG_LOG(1, "SDK RyProxyClientInit getDomainIP error!\n");
    return nullptr;
  }
  // Built once, on the first successful resolution, and shared by the clients created afterwards.
  static const ProxyEventCallback noEvents = ProxyEventCallback::fromFunction(&ignorePortEvent);
  CProxyClient* client = new (std::nothrow) CProxyClient(resolved, svrPort, svrPassword, &noEvents,
                                                         clientName, username, uuid, protoType);
  // Without this registration the returned pointer would be refused by the later calls. If the
  // allocation gave null, nothing is registered and the caller gets null.
  if (client != nullptr) addLiveClient(client);
  return client;
}

void RyProxyClientRelease(void* handle) { releaseLiveClient(handle); }

// localPort is both input and output: the caller's wish goes in, and the port held after addPort
// comes out.
int RyProxyClientAddPortEx(void* handle, const char* deviceId, int remotePort, int* localPort,
                           const char* devUser, const char* devPassword, const char* randsalt,
                           const char* devVersion, int oldFlow) {
  const ClientCall call(handle);
  if (refused(call)) return -1;
  CProxyClient* client = call.client();
  // The range is checked on the int, before the cast to 16 bits; otherwise 65537 would silently
  // become port 1.
  if (localPort != nullptr && (*localPort < 0 || *localPort > 0xFFFF)) {
    SIG_LOG(1, "SDK client invalid param!please check input param!\n");
    return -1;
  }
  // A null pointer asks for port 0, and the port that results is then not reported to the caller.
  uint16_t port = localPort != nullptr ? static_cast<uint16_t>(*localPort) : 0;
  const bool added = client->addPort(deviceId, static_cast<uint16_t>(remotePort & 0xFFFF), &port,
                                     devUser, devPassword, randsalt, devVersion, "", 0, oldFlow);
  // Written back whether or not the port was added, so the return value has to be looked at before
  // the number is used.
  if (localPort != nullptr) *localPort = port;
  return added ? 0 : -1;
}

// A result of 0 means that the handle was accepted; whether a port was actually removed is not
// reported.
int RyProxyClientDelPort(void* handle, int localPort) {
  const ClientCall call(handle);
  if (refused(call)) return -1;
  CProxyClient* client = call.client();
  client->deletePort(static_cast<uint16_t>(localPort & 0xFFFF));
  return 0;
}

int RyProxyClientChannelstate(void* handle, int localPort, int* nState) {
  const ClientCall call(handle);
  if (refused(call) || !stateOutGiven(nState)) return -1;
  CProxyClient* client = call.client();
  // channelState also takes a link description, which this interface does not pass on; only the
  // state reaches the caller.
  ChannelLinkDesc scratch;
  *nState = client->channelState(static_cast<uint16_t>(localPort & 0xFFFF), &scratch);
  return 0;
}

int RyProxyClientState(void* handle, int* nState) {
  const ClientCall call(handle);
  if (refused(call) || !stateOutGiven(nState)) return -1;
  CProxyClient* client = call.client();
  *nState = client->serverState();
  return 0;
}

// Asks for the state of one device, with a limit of 3000 ms, whereas RyProxyClientState asks for
// the login's server state.
int RyProxyClientServerState(void* handle, const char* deviceId, int* nState) {
  const ClientCall call(handle);
  if (refused(call) || !stateOutGiven(nState)) return -1;
  CProxyClient* client = call.client();
  *nState = client->getState(deviceId, deviceStateTimeoutMs);
  return 0;
}

// Unlike the int functions, a refused handle gives false here, the same value as a failed query.
bool RyProxyGetDeviceInfo(void* handle, const char* deviceId, int size, char* buffer,
                          int timeoutMs) {
  const ClientCall call(handle);
  if (refused(call)) return false;
  CProxyClient* client = call.client();
  return client->getDeviceInfo(deviceId, size, buffer, timeoutMs);
}

}  // namespace Tou
}  // namespace Vornex
