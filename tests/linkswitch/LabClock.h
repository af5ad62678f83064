#pragma once
// A lab's link clock: real milliseconds plus a skew, or frozen at a value.
// Installed, it times every link and tunnel of the process (setLinkClock):
// frozen, no protocol time-out can run out while a test looks at a state
// that a busy machine would otherwise let pass.
#include <atomic>
#include <cstdint>

#include "Infra3/Time.h"
#include "Net/LinkClock.h"

namespace switchlab {

inline std::atomic<int64_t>& clockSkew() {
  static std::atomic<int64_t> skew{0};
  return skew;
}
inline std::atomic<uint64_t>& clockFrozen() {
  static std::atomic<uint64_t> frozen{0};
  return frozen;
}
inline uint64_t labClock() {
  const uint64_t frozen = clockFrozen().load();
  return frozen != 0 ? frozen : Vornex::Infra::monotonicMilliseconds() + clockSkew().load();
}

// Installs the clock (running, no skew) while it lives.
struct LabClockInstalled {
  LabClockInstalled() {
    clockSkew() = 0;
    clockFrozen() = 0;
    Vornex::Tou::setLinkClock(&labClock);
  }
  ~LabClockInstalled() { Vornex::Tou::setLinkClock(nullptr); }
  LabClockInstalled(const LabClockInstalled&) = delete;
  LabClockInstalled& operator=(const LabClockInstalled&) = delete;
};

// The clock stops (every reading gives the same time) and goes on from
// where it stopped. Going on when it runs already changes nothing: a lab
// that holds the clock through a move may have let it go first.
inline void freezeLabClock() { clockFrozen() = Vornex::Tou::linkNowMs(); }
inline void unfreezeLabClock() {
  if (clockFrozen().load() == 0) return;
  clockSkew() = static_cast<int64_t>(clockFrozen().load()) -
                static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds());
  clockFrozen() = 0;
}
// A frozen clock moves on by `ms` and stands again: every budget that ends
// within the step runs out at the next reading, however late that comes.
inline void stepLabClock(uint64_t ms) { clockFrozen() += ms; }

}  // namespace switchlab
