// Clocks of the platform layer: a monotonic counter for every time-out, and
// the local calendar time (daylight-saving time applied) for log headers and
// calendar conversions.
#pragma once

#include <cstdint>

namespace vxplat {

// Counter ticks per second of monotonicCounter().
uint64_t counterFrequency();
// Monotonic counter reading (never the wall clock); never 0.
uint64_t monotonicCounter();

struct LocalTime {
    int year;
    int month;     // 1..12
    int day;       // 1..31
    int weekday;   // 0 Sunday .. 6 Saturday
    int hour;
    int minute;
    int second;
    int millisecond;
};

// The current local time.
LocalTime localNow();

// Local time minus UTC, in seconds, at the given instant (seconds since
// 1970-01-01 00:00:00 UTC), daylight-saving time included.
long localUtcOffsetAt(int64_t utcSeconds);

// Sleeps for ms milliseconds; 0 only yields the processor.
void sleepMs(int ms);

}  // namespace vxplat
