// The one clock of link establishment: every link kind, the ICE agent, the link-through
// client and the NAT prober read "now" in milliseconds only through it.
// Monotonic milliseconds unless a test installs its own.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

typedef uint64_t (*LinkClock)();

uint64_t linkNowMs();
// Null brings back monotonic milliseconds.
void setLinkClock(LinkClock clock);
// True while a clock of its own is installed: a thread that sleeps until a
// deadline then cannot tell how long to wait on the real clock.
bool linkClockInstalled();

}  // namespace Tou
}  // namespace Vornex
