// The process-wide ICE history of the P2P link kind: the last ICE outcome
// per device key, so that an outcome is reported once per change. Map and
// lock are built when the library loads (each also on first use) and
// released at unload; after that the history answers false.
#pragma once

#include <string>

namespace Vornex {
namespace Tou {

// The library's load table builds them, in this order.
void prepareIceHistoryMap();
void prepareIceHistoryLock();

// False at once while ICE reports are off; otherwise true when the outcome
// is new for the device or differs from the last one (which it replaces).
bool updateIceHistory(const std::string& deviceKey, bool ok);

}  // namespace Tou
}  // namespace Vornex
