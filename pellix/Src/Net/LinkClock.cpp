/*
 * Reads the time through an atomic function pointer that can be swapped at run time, with
 * monotonic milliseconds while it is null.
 */
#include "Net/LinkClock.h"

#include <atomic>

#include "Infra3/Time.h"

namespace Vornex {
namespace Tou {

namespace {
std::atomic<LinkClock> installedClock{nullptr};
}

uint64_t linkNowMs() {
  // Loaded once, so a reset to null cannot fall between test and call.
  LinkClock clock = installedClock.load();
  return clock != nullptr ? clock() : Infra::monotonicMilliseconds();
}

void setLinkClock(LinkClock clock) { installedClock.store(clock); }

bool linkClockInstalled() { return installedClock.load() != nullptr; }

}  // namespace Tou
}  // namespace Vornex
