/* The exported interface of libPellixDll.so: log in to a P2P server, map
   local TCP ports to TCP ports of a device behind NAT, query server, device
   and channel states, fetch device information, log out.

   Every function returns one of the result codes below and runs on the
   caller's thread. nType must be 0 (else 5). The handle is created by
   Pellix_Init and stays valid until Pellix_UnInit. Calls on one handle may
   run on several threads at once, Pellix_UnInit included: a call in
   progress keeps its login alive. Pellix_UnInit waits until the calls in
   progress on the handle have returned (each is bounded by its own time-out),
   except when it is made from inside a call on that handle (a log printer
   such as one attached with nolt_attach_print runs on whichever thread logs)
   or on one of the library's threads: then it returns at once and the last
   call out frees the login. Calls made after Pellix_UnInit get the
   null-handle code. */
#ifndef PELLIX_DLL_H
#define PELLIX_DLL_H

#ifdef __cplusplus
extern "C" {
#endif

#define PELLIX_API __attribute__((visibility("default")))

enum PellixResult {
  Pellix_OK = 0,
  Pellix_ERROR_GET_DEVICE_INFO_FAIL = 1, /* also: bad arguments, any other state */
  Pellix_ERROR_PROXYCLIENTSTATE = 2,     /* Pellix_QueryServerStatus: no handle */
  Pellix_ERROR_PROXYCLIENTSERVERSSTATE = 3, /* Pellix_DeviceStatus: no handle */
  Pellix_ERROR_PROXYCLIENTCHANNELSTATE = 4, /* Pellix_QueryChannelStatus: no handle */
  Pellix_ERROR_TYPE = 5,                 /* nType is not 0 */
  Pellix_ERROR_INIT = 6,                 /* Pellix_Init: no handle created */
  Pellix_ERROR_UNAUTHORIZED = 7,
  Pellix_ERROR_FORBIDDEN = 8,
  Pellix_ERROR_OFFLINE = 9,              /* server or device offline, empty device id */
  Pellix_ERROR_DEVICE_QUERY = 10,        /* the device query failed */
  Pellix_CHANNEL_CONNECTING = 11,
  Pellix_ERROR_LINK_UNAUTHORIZED = 13,   /* the server refused the link's login */
  Pellix_ERROR_DEVICE_AUTH = 14,         /* device password authentication failed */
  Pellix_ERROR_DEVICE_SALT = 15,         /* device password salt invalid */
  Pellix_ERROR_LIMITED_DEVICE = 16,
  Pellix_ERROR_ADD_PORT_FAIL = 17,       /* Pellix_Connect: mapping failed */
  Pellix_CHANNEL_UNKNOWN = 19            /* port not mapped, no link, no recorded error */
};

/* Logs in (no message is exchanged; blocks up to about 500 ms). svrAddr: an
   IPv4 literal, an IPv6 literal or a host name resolving first to IPv4, at
   most 63 characters; svrPassword and username at most 127. A null, empty or
   too long text gives 6 with *hHandler null; a null hHandler gives 6. From
   the first call on, the library's log goes to zrl's logger. */
PELLIX_API int Pellix_Init(int nType, const char* svrAddr, int svrPort, const char* svrPassword,
                           const char* username, void** hHandler, int protoType);
/* Logs out and frees the handle; 0 also for a null, unknown or already
   released handle (which every export treats as null). */
PELLIX_API int Pellix_UnInit(int nType, void* hHandler);
/* Maps *localPort (0: any free port in 16759..65535) on 127.0.0.1, or on the
   address PELLIX_MAP_BIND_ADDRESS names ("0.0.0.0": every interface), to
   remotePort of the device; writes the bound port back. devPellixVersion is
   "version|sVersion". 17 when the mapping failed (a null localPort, one
   outside 0..65535, or a setting that is no IPv4 address too). */
PELLIX_API int Pellix_Connect(int nType, void* hHandler, const char* deviceId, int remotePort,
                              int* localPort, const char* devUser, const char* devPassword,
                              const char* randsalt, const char* devPellixVersion);
/* Removes the mapping of nLocalPort; the third and fourth arguments are not
   read. Always 0 (after the nType check). */
PELLIX_API int Pellix_Disconnect(int nType, void* hHandler, const char* unused1,
                                 const char* unused2, int nLocalPort);
/* 0 online, 9 offline or unreachable (blocks up to about 3 s). */
PELLIX_API int Pellix_QueryServerStatus(int nType, void* hHandler);
/* 0 online, 7, 8, 9 (also for an empty id), 10 (blocks up to about 3 s). */
PELLIX_API int Pellix_DeviceStatus(int nType, void* hHandler, const char* deviceId);
/* 0 connected, 11 connecting, 19 unknown, 13..16 the last link's refusal,
   1 any other failure. */
PELLIX_API int Pellix_QueryChannelStatus(int nType, void* hHandler, int localPort);
/* The device's information text with its terminating zero in buffer, which
   must hold it (bufferSize - 1 characters); else 1. Blocks up to about
   6.3 s. A negative bufferSize gives 1. */
PELLIX_API int Pellix_GetDeviceInfo(int nType, void* hHandler, const char* deviceId,
                                    int bufferSize, char* buffer);

#ifdef __cplusplus
}
#endif

#endif
