// The eight exports: each checks nType, calls the flat proxy-client layer and
// turns its answer into a result code; calls and failures are logged to
// zrl's logger, and from the first Pellix_Init on the library's own log
// lines follow them there.
#include "PellixDll.h"
#include "ChannelCode.h"

#include <cstdint>
#include <cstring>

#include "Infra3/PrintLog.h"
#include "Proxy/ProxyClientCWrap.h"
#include "zrl/DPrintLog.h"

using namespace Vornex::Tou;

namespace {

// Turns C calls into proxy-client calls on one opaque handle. Pellix_Init checks and copies the
// login texts into a record, and the handle it gets back is what the caller passes to every other
// export until Pellix_UnInit. The status queries let the lower layer write a raw state into a
// local variable, then map it to a result code through one of two tables, one for server and
// device, one for channels. Nothing is stored here between calls; the log settings made by
// Pellix_Init live in the library's logger. The text limits leave out the terminating zero.
enum : int {
  svrAddrMax = 63,
  svrTextMax = 127,
  logThresholdAll = 6,
  deviceInfoTimeoutMs = 6000
};

// Has to be a macro: __FILE__ and __LINE__ then name the export that logs, where a function would
// report its own position each time.
#define PELLIX_LOG(function, level, ...) \
  zrl::DPrintLog::instance().Log(__FILE__, __LINE__, function, "", level, __VA_ARGS__)

// A library line is plain text, never a format.
void forwardLibraryLog(const char* line) {
  zrl::DPrintLog::instance().Log(__FILE__, __LINE__, "Pellix_log", "", 4, "%s",
                                 line != nullptr ? line : "");
}

// Goes through intptr_t because a pointer can't be static_cast to an integer; the long result
// matches the %ld in the log formats.
long handleText(const void* handle) { return static_cast<long>(reinterpret_cast<intptr_t>(handle)); }

// Passing a null pointer for %s is undefined, so optional texts go through here before they are
// logged.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// A text that fits its field (the terminating zero included); null counts
// as empty.
bool fits(const char* text, size_t max) { return text == nullptr || std::strlen(text) <= max; }

void copyText(char* field, const char* text) {
  // A null text writes nothing, so the field must already be zeroed to read as an empty string.
  if (text != nullptr) std::strcpy(field, text);  // length checked by fits()
}

// Device and server state (0 unauthorized, 1 forbidden, 2 offline, 3 online,
// 4 failed) to a result code.
int deviceStateResult(int state) {
  switch (state) {
    case 0: return Pellix_ERROR_UNAUTHORIZED;
    case 1: return Pellix_ERROR_FORBIDDEN;
    case 2: return Pellix_ERROR_OFFLINE;
    case 3: return Pellix_OK;
    case 4: return Pellix_ERROR_DEVICE_QUERY;
    // Also catches the -1 that the callers preset, should the lower layer report success without
    // writing a state.
    default: return 1;
  }
}

}  // namespace

extern "C" {

PELLIX_API int Pellix_Init(int nType, const char* svrAddr, int svrPort, const char* svrPassword,
                           const char* username, void** hHandler, int protoType) {
  // Both settings come before the argument checks, so even a call refused for its nType or a null
  // hHandler switches the library's log over.
  Vornex::Infra::setLogLevel(logThresholdAll);
  Vornex::Infra::setLogPrinter(Vornex::Infra::LogLineDelegate::fromFunction(&forwardLibraryLog));
  // Returns before *hHandler is cleared, so with a wrong nType the caller's variable keeps its old
  // content.
  if (nType != 0) return Pellix_ERROR_TYPE;
  if (hHandler == nullptr) {
    // The same text is logged for a null hHandler, a refused argument and a failed login; only the
    // line number passed with it tells them apart.
    PELLIX_LOG("Connect", 4, "PellixDll:Failed initialization, hHandler = NULL \n");
    return Pellix_ERROR_INIT;
  }
  *hHandler = nullptr;
  // Refused rather than cut: a cut address or credential would log in
  // somewhere else or as somebody else.
  if (svrAddr == nullptr || svrAddr[0] == '\0' || !fits(svrAddr, svrAddrMax) ||
      !fits(svrPassword, svrTextMax) || !fits(username, svrTextMax)) {
    PELLIX_LOG("Connect", 4, "PellixDll:Failed initialization, hHandler = NULL \n");
    return Pellix_ERROR_INIT;
  }
  RyProxyClientInitInfo info;
  // Must precede the copies: copyText skips a null password or username and relies on the zeros
  // left here.
  std::memset(&info, 0, sizeof info);
  copyText(info.svrAddr, svrAddr);
  info.svrPort = svrPort;
  std::strcpy(info.clientName, "HalvexDesk");
  copyText(info.svrPassword, svrPassword);
  copyText(info.username, username);
  info.protoType = protoType;
  *hHandler = RyProxyClientInitWtihNameEx(&info);
  std::memset(info.svrPassword, 0, sizeof info.svrPassword);
  // The handle is the only sign of success, as the lower layer gives no reason when it returns
  // null.
  if (*hHandler != nullptr) return Pellix_OK;
  PELLIX_LOG("Connect", 4, "PellixDll:Failed initialization, hHandler = NULL \n");
  return Pellix_ERROR_INIT;
}

PELLIX_API int Pellix_UnInit(int nType, void* hHandler) {
  if (nType != 0) return Pellix_ERROR_TYPE;
  // A null handle counts as already logged out and gives Pellix_OK. The handle arrives by value,
  // so the caller's own variable still holds the old pointer afterwards.
  if (hHandler != nullptr) {
    PELLIX_LOG("Disconnect", 4, "PellixDll::RyProxyClientRelease : nType = %d, hHandler = %ld\n", 0,
               handleText(hHandler));
    RyProxyClientRelease(hHandler);
  }
  return Pellix_OK;
}

// localPort works both ways: it carries the wanted port in and the bound port out, so the caller
// has to read it back after asking for port 0. That bound port is then the key for
// Pellix_Disconnect and Pellix_QueryChannelStatus.
PELLIX_API int Pellix_Connect(int nType, void* hHandler, const char* deviceId, int remotePort,
                              int* localPort, const char* devUser, const char* devPassword,
                              const char* randsalt, const char* devPellixVersion) {
  if (nType != 0) return Pellix_ERROR_TYPE;
  PELLIX_LOG("AddPortW", 4,
             "PellixDll::RyProxyClientAddPort : hHandler = %lld, randsalt = [%s], devPellixVersion = [%s]\n",
             static_cast<long long>(handleText(hHandler)), orEmpty(randsalt), orEmpty(devPellixVersion));
  // The null test comes first so that the lower layer isn't called without a place for the port.
  // Of its answers, only -1 counts as failure.
  if (localPort == nullptr ||
      RyProxyClientAddPortEx(hHandler, deviceId, remotePort, localPort, devUser, devPassword,
                             randsalt, devPellixVersion, 0) == -1) {
    PELLIX_LOG("AddPortW", 4, "PellixDll::RyProxyClientAddPort : Pellix_ERROR_ADD_PORT_FAIL\n");
    return Pellix_ERROR_ADD_PORT_FAIL;
  }
  return Pellix_OK;
}

PELLIX_API int Pellix_Disconnect(int nType, void* hHandler, const char*, const char*,
                                 int nLocalPort) {
  if (nType != 0) return Pellix_ERROR_TYPE;
  PELLIX_LOG("DelPort", 2, "PellixDll::RyProxyClientDelPort : hHandler = %ld, nLocalPort = %d\n",
             handleText(hHandler), nLocalPort);
  // A failed removal is only logged. The caller gets Pellix_OK either way and can't learn from the
  // result whether the port was mapped.
  if (RyProxyClientDelPort(hHandler, nLocalPort) != 0)
    PELLIX_LOG("DelPort", 6, "PellixDll::RyProxyClientDelPort : Pellix_ERROR_DEL_PORT_FAIL\n");
  return Pellix_OK;
}

PELLIX_API int Pellix_QueryServerStatus(int nType, void* hHandler) {
  if (nType != 0) return Pellix_ERROR_TYPE;
  // Preset to a value outside the table, so an unwritten state can't be mistaken for 0, which
  // means unauthorized.
  int nState = -1;
  if (RyProxyClientState(hHandler, &nState) != 0) {
    PELLIX_LOG("QueryServerStatus", 6, "PellixDll::RyProxyClientState : Pellix_ERROR_PROXYCLIENTSTATE\n");
    return Pellix_ERROR_PROXYCLIENTSTATE;
  }
  PELLIX_LOG("QueryServerStatus", 2, "Pellix_QueryServerStatus::RyProxyClientState nState = %d\n", nState);
  // A raw state is not a result code: 3 (online) becomes Pellix_OK, while 0 becomes
  // Pellix_ERROR_UNAUTHORIZED.
  return deviceStateResult(nState);
}

PELLIX_API int Pellix_DeviceStatus(int nType, void* hHandler, const char* deviceId) {
  if (nType != 0) return Pellix_ERROR_TYPE;
  int nState = -1;
  // deviceId is passed on unchecked, so a null or empty id is left to the lower layer to answer. A
  // non-zero return means the query itself failed, and nState is then not used.
  if (RyProxyClientServerState(hHandler, deviceId, &nState) != 0) {
    PELLIX_LOG("QueryDeviceStatus", 6,
               "PellixDll::RyProxyClientServerState : Pellix_ERROR_PROXYCLIENTSERVERSSTATE\n");
    return Pellix_ERROR_PROXYCLIENTSERVERSSTATE;
  }
  PELLIX_LOG("QueryDeviceStatus", 4, "QueryDeviceStatus::RyProxyClientServerState nState = %d\n", nState);
  return deviceStateResult(nState);
}

PELLIX_API int Pellix_QueryChannelStatus(int nType, void* hHandler, int localPort) {
  if (nType != 0) return Pellix_ERROR_TYPE;
  int nState = -1;
  if (RyProxyClientChannelstate(hHandler, localPort, &nState) != 0) {
    PELLIX_LOG("QueryChannelStatus", 6,
               "PellixDll::RyProxyClientChannelstate : Pellix_ERROR_PROXYCLIENTCHANNELSTATE\n");
    return Pellix_ERROR_PROXYCLIENTCHANNELSTATE;
  }
  PELLIX_LOG("QueryChannelStatus", 4, "Pellix_QueryChannelStatus::RyProxyClientChannelstate nState = %d\n",
             nState);
  // Channel states have their own numbering and must not go through deviceStateResult: 1 means
  // connected here but forbidden there.
  return pellixdll::channelStateResult(nState);
}

PELLIX_API int Pellix_GetDeviceInfo(int nType, void* hHandler, const char* deviceId,
                                    int bufferSize, char* buffer) {
  // Unlike in the other exports, these checks come before the one on nType, so a null handle
  // together with a wrong nType gives 1 and not 5. Nothing is logged on this path.
  if (hHandler == nullptr || deviceId == nullptr || deviceId[0] == '\0' || bufferSize <= 0)
    return Pellix_ERROR_GET_DEVICE_INFO_FAIL;
  if (nType != 0) return Pellix_ERROR_TYPE;
  // Success is non-zero here, the reverse of the state calls above, which return 0 when they
  // succeed.
  if (!RyProxyGetDeviceInfo(hHandler, deviceId, bufferSize, buffer, deviceInfoTimeoutMs)) {
    PELLIX_LOG("getDeviceInfo", 4, "PellixDll::RyProxyGetDeviceInfo : Pellix_ERROR_GET_DEVICE_INFO_FAIL\n");
    return Pellix_ERROR_GET_DEVICE_INFO_FAIL;
  }
  return Pellix_OK;
}

}  // extern "C"
