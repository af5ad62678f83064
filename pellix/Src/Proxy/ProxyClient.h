// CProxyClient: the facade of one login; its address is the handle of the
// exported interface. It owns the proxy client and forwards each call to it
// with the fixed arguments of this library (device-side address
// "127.0.0.1", empty prefix).
#pragma once

#include <cstdint>

#include "PTCP/ChannelTypes.h"
#include "Proxy/ProxyClientEvent.h"

namespace Vornex {
namespace Tou {

class CProxyClientImpl;

class CProxyClient {
 public:
  // Null texts count as empty. Blocks up to about 500 ms.
  CProxyClient(const char* svrIp, int svrPort, const char* svrPassword,
               const ProxyEventCallback* eventCallback, const char* clientName,
               const char* username, const char* uuid, int protoType);
  ~CProxyClient();
  CProxyClient(const CProxyClient&) = delete;
  CProxyClient& operator=(const CProxyClient&) = delete;

  bool addPort(const char* deviceId, uint16_t remotePort, uint16_t* localPort,
               const char* devUser, const char* devPassword, const char* randsalt,
               const char* devVersion, const char* prefix, int portOption, int oldFlow);
  bool deletePort(uint16_t localPort);
  int channelState(uint16_t localPort, ChannelLinkDesc* linkDesc);
  int serverState();
  int getState(const char* deviceId, unsigned timeoutMs);
  bool getDeviceInfo(const char* deviceId, int size, char* buffer, int timeoutMs);

 private:
  CProxyClientImpl* impl_;
};

}  // namespace Tou
}  // namespace Vornex
