/*
 * Remembers the last ICE outcome per device key under one lock and answers whether a new outcome
 * differs; the prepare calls create map and lock ahead of use, and updateIceHistory fetches both
 * again itself.
 */
#include "Client/P2PIceHistory.h"

#include <map>

#include "Client/ReportRecords.h"
#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"

namespace Vornex {
namespace Tou {

namespace {

Infra::TExitReleased<std::map<std::string, bool>> g_history;
Infra::TExitReleased<Infra::CMutex> g_historyLock;

}  // namespace

void prepareIceHistoryMap() { g_history.get(); }
void prepareIceHistoryLock() { g_historyLock.get(); }

bool updateIceHistory(const std::string& deviceKey, bool ok) {
  if (!isIceReportEnabled()) return false;
  std::map<std::string, bool>* history = g_history.get();
  Infra::CMutex* lock = g_historyLock.get();
  if (history == nullptr || lock == nullptr) return false;  // released at unload
  Infra::CMutexGuard guard(*lock);
  auto found = history->find(deviceKey);
  // A device's first outcome counts as a change, whether success or failure.
  if (found == history->end()) {
    (*history)[deviceKey] = ok;
    return true;
  }
  if (found->second == ok) return false;
  found->second = ok;
  return true;
}

}  // namespace Tou
}  // namespace Vornex
