// Parameters of a second P2P try on a tunnel that runs over a relay: what the
// channel client hands a kind-1 link client. A plain record; the channel
// client fills it (login started anew, server record, options, device side).
#pragma once

#include <cstdint>
#include <string>

#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkRecords.h"

namespace Vornex {
namespace Tou {

class CProxyP2PClient;

struct LinkRetryParam {
  LinkRetryParam() { serverInfo.svrAddr = "0.0.0.0"; }

  Memory::SharedPtr<CProxyP2PClient> p2pClient;  // a login of its own, started
  P2PServerInfo serverInfo;                      // the tunnel's copy
  bool predictionSwitch0 = false;                // option 0
  bool localEnabled = false;                     // the channel client leaves it off
  bool switchEnabled = false;                    // option 10 (read by nobody here)
  bool predictionSwitch12 = false;               // option 12
  uint64_t startTimeMs = 0;                      // link-clock ms of the try
  int kind = 0;                                  // 1: P2P only
  LinkPeerInfo peer;
  std::string startTimeText;  // "yyyy-MM-dd HH:mm:ss"
};

}  // namespace Tou
}  // namespace Vornex
