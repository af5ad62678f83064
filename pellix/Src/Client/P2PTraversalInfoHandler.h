// CP2PTraversalInfoHandler: keeps the latest link result of one mapped port
// with its link kind and tells the host, at most once per update, how the
// port reached its device: a plain callback with the two endpoints and an
// extended one with the whole P2PTraversalInfo record and the device's
// cached information text.
#pragma once

#include <cstdint>

#include "Infra3/Mutex.h"
#include "P2PSDK/LinkThroughParam.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

// What the extended callback gets. Every text is zero-terminated and cut to
// one byte less than its field; the record is zeroed before it is filled.
struct P2PTraversalInfo {
  char deviceId[128];        // device serial (parseSn of pid and device key)
  char deviceIp[128];        // the path's peer address
  uint16_t devicePort;
  char clientIp[128];        // the path's local address
  uint16_t clientPort;
  int linkType;              // LinkThroughType, 5 when never set
  char pid[64];
  int p2pResult;             // LinkErrCode, 0 success
  uint32_t p2pCostTime;      // ms from the attempt's start to the kind's report
  char p2pStartTime[32];
  int clientNatValueT;
  int deviceNatValueT;
  char clientP2pVersion[32];  // "<library version>|<signalling version>"
  char deviceP2pVersion[32];  // "<peer version>|<peer signalling version>" or the first alone
  int localPort;
};

// (deviceId, deviceIp, devicePort, clientIp, clientPort, linkType)
typedef Utils::TDelegate<void(const char*, const char*, uint16_t, const char*, uint16_t, int)>
    TraversalCallback;
// (record, the device's cached information text, "" when there is none)
typedef Utils::TDelegate<void(const P2PTraversalInfo*, const char*)> TraversalExCallback;

class CP2PTraversalInfoHandler {
 public:
  enum : int { linkTypeUnset = 5 };

  CP2PTraversalInfoHandler(const TraversalCallback& plain, const TraversalExCallback& extended);
  CP2PTraversalInfoHandler(const CP2PTraversalInfoHandler&) = delete;
  CP2PTraversalInfoHandler& operator=(const CP2PTraversalInfoHandler&) = delete;

  // Stores the result and its kind; arms each report whose callback is set.
  void update(const LinkThroughResult& result, int linkType);
  // The plain report, when one is due; then it is no longer due.
  void reportTraversalInfo();
  // The extended report, when one is due; then it is no longer due.
  void reportTraversalInfoEx();

 private:
  // Fills a zeroed record from the stored result; the caller holds lock_.
  void fillTraversalInfo(P2PTraversalInfo& info);
  // Under lock_: when `due`, fills the record and clears `due`.
  bool takeDueReport(bool& due, P2PTraversalInfo& info);
  void printTraversalInfoEx(const P2PTraversalInfo& info, const char* deviceInfoText);

  int linkType_ = linkTypeUnset;
  const TraversalCallback plain_;
  const TraversalExCallback extended_;
  bool plainDue_ = false;
  bool extendedDue_ = false;
  LinkThroughResult result_;
  Infra::CMutex lock_;
};

}  // namespace Tou
}  // namespace Vornex
