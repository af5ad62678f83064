// The flat proxy-client layer under the exported interface: plain functions
// that take the handle (the address of a CProxyClient), check it against the
// handles made and not yet released, check their out-arguments, and answer
// 0 / -1. The login resolves the server name first
// and gives the proxy client a port-event callback that does nothing.
#pragma once

namespace Vornex {
namespace Tou {

// Zero-filled by its filler; every text terminated within its field.
struct RyProxyClientInitInfo {
  char svrAddr[64];
  int svrPort;
  char clientName[64];
  char svrPassword[128];
  char username[128];
  char uuid[128];
  int protoType;
  char reserved[252];
};

// The handle, or null (no record, a name that does not resolve to IPv4).
void* RyProxyClientInitWtihNameEx(const RyProxyClientInitInfo* info);
void* RyProxyClientInitImp(const char* svrAddr, int svrPort, const char* svrPassword,
                           const char* clientName, const char* username, const char* uuid,
                           int protoType);
// A null, unknown or already released handle is ignored.
void RyProxyClientRelease(void* handle);
// *localPort outside 0..65535 is refused (-1, untouched); the bound port is
// written back.
int RyProxyClientAddPortEx(void* handle, const char* deviceId, int remotePort, int* localPort,
                           const char* devUser, const char* devPassword, const char* randsalt,
                           const char* devVersion, int oldFlow);
int RyProxyClientDelPort(void* handle, int localPort);
int RyProxyClientChannelstate(void* handle, int localPort, int* nState);
int RyProxyClientState(void* handle, int* nState);
int RyProxyClientServerState(void* handle, const char* deviceId, int* nState);
bool RyProxyGetDeviceInfo(void* handle, const char* deviceId, int size, char* buffer,
                          int timeoutMs);

}  // namespace Tou
}  // namespace Vornex
