// Parameters of one port's link attempt (built by the proxy client) and the
// result of one link kind (written by the link classes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "ICEAgent/ICETypes.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkRecords.h"

namespace Vornex {
namespace DAZEzaruz {
class Socket;
}
namespace Tou {

class CProxyP2PClient;
class CProxyClientConfig;

// NAT port-allocation step meaning "no value".
enum : int { natValueNone = 0xfffffff };

struct LinkThroughParam {
  LinkThroughParam() { serverInfo.svrAddr = "0.0.0.0"; }

  Memory::SharedPtr<CProxyP2PClient> p2pClient;  // the login's P2P client
  P2PServerInfo serverInfo;                      // copy of the login record
  Memory::SharedPtr<CProxyClientConfig> config;  // the login's configuration
  uint64_t startTimeMs = 0;                      // link-clock ms when the port was added
  bool newFlow = false;
  LinkPeerInfo peer;
  std::string startTimeText;  // "yyyy-MM-dd HH:mm:ss"
};

struct LinkThroughResult {
  LinkThroughResult() { std::memset(&connInfo, 0, sizeof connInfo); }

  std::string deviceKey;
  std::string clientId;  // empty for the TCP relay kind
  Memory::SharedPtr<DAZEzaruz::Socket> socket;  // shared by copies; empty until success
  DAZEzaruz::ConnInfo connInfo;                 // the established path
  int portOption = 0;
  int localPort = 0;
  std::string peerVersion;
  std::string peerSVersion;
  int error = linkErrSuccess;  // LinkErrCode
  std::string relayHost;
  std::string agentHost;
  std::string extraText;
  std::string devUser;
  std::string devPassword;
  std::string randSalt;
  int transType = 0;  // 0 PTCP, 1 nolt
  std::string pid;
  int clientValueT = natValueNone;  // local port-allocation step
  int deviceValueT = natValueNone;  // the device's step
  std::string startTimeText;
  uint32_t costMs = 0;  // from the attempt's start to the kind's report
};

}  // namespace Tou
}  // namespace Vornex
