// Plain records shared by the proxy client and the link kinds: link kinds,
// link error codes with their texts, the P2P server login and the device
// side of one port mapping, and the process-wide link time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Vornex {
namespace Tou {

// Link kinds; texts by linkTypeToString (P2PSDK/Common.h).
enum LinkThroughType : int {
  linkThroughLocal = 0,
  linkThroughP2P = 1,
  linkThroughRelay = 2,
  linkThroughTcpRelay = 3,
  linkThroughAll = 4
};

// Error of one link kind's result (0 success).
enum LinkErrCode : int {
  linkErrSuccess = 0,
  linkErrFail = 1,
  linkErrUnauthorized = 2,
  linkErrDeviceOffline = 3,
  linkErrRequestTimeout = 4,
  linkErrRemoteClose = 5,
  linkErrStunFail = 7,
  linkErrIceThreadFail = 8,
  linkErrIceFail = 9,
  linkErrP2pChannelTimeout = 10,
  linkErrRelayStartTimeout = 11,
  linkErrRelayAgentFail = 12,
  linkErrRelayAgentTimeout = 13,
  linkErrGetRelayFail = 14,
  linkErrGetRelayTimeout = 15,
  linkErrBindTokenFail = 16,
  linkErrBindTokenTimeout = 17,
  linkErrDevPwdAuthFail = 18,
  linkErrDevPwdSaltInvalid = 19,
  linkErrDevIpInvalid = 20,
  linkErrLimitedDevice = 21,
  linkErrTcpRelayFirst = 22,  // 22..28: one per failing TCP link state
  linkErrTcpRelayLast = 28,
  linkErrNotUsed = 29,
  linkErrLocalNoAnswer = 30,
  linkErrLocalDevPwdFail = 31,
  linkErrNotFinished = 33
};

// Text of a link error code; "unknown" for codes without one.
const char* linkErrorToString(int code);

// Whole budget of one link attempt in ms, measured from the link's
// construction; also the channels' connect time-out. Read by any thread.
extern std::atomic<uint32_t> linkTimeoutMs;

// The P2P server login, copied into every link attempt.
struct P2PServerInfo {
  std::string svrAddr;      // server IP text
  int svrPort = 0;          // server UDP port
  std::string svrPassword;  // WSSE password of every request
  std::string username;     // WSSE user
  std::string clienType;    // client type, sent as the ToUType header
  int protoType = 0;        // dialect of the login
};

// The device side of one port mapping.
struct LinkPeerInfo {
  std::string deviceKey;  // pid@id or id (makeDeviceKey)
  std::string clientId;   // login uuid ":" device port, or empty
  std::string p2pId;      // identifier of this attempt (makeP2pId)
  std::string devUser;
  std::string devPassword;
  std::string randSalt;
  std::string devVersion;   // device library version
  std::string devSVersion;  // device signalling version, may be empty
  uint16_t localPort = 0;   // mapped local TCP port
  uint16_t remotePort = 0;  // device TCP port
  int portOption = 0;
  bool option24 = false;
  bool option25 = false;
  bool onlyTcpRelay = false;
  std::string pid;
  uint64_t startTimeMs = 0;   // link-clock start of the attempt
  std::string startTimeText;  // "yyyy-MM-dd HH:mm:ss" local time
};

}  // namespace Tou
}  // namespace Vornex
