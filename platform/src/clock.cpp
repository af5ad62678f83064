/*
 * Reads the monotonic and wall clocks and sleeps; monotonic readings count nanoseconds, so a
 * difference divided by counterFrequency() gives seconds.
 */
#include "platform/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>

namespace vxplat {

uint64_t counterFrequency() { return 1000000000ULL; }

uint64_t monotonicCounter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // +1 keeps a reading of 0 (meaning "not initialised" to callers) impossible.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec) + 1;
}

LocalTime localNow() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t seconds = tv.tv_sec;
    tm parts;
    localtime_r(&seconds, &parts);
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_wday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(tv.tv_usec / 1000)};
}

long localUtcOffsetAt(int64_t utcSeconds) {
    const time_t seconds = static_cast<time_t>(utcSeconds);
    tm parts;
    if (localtime_r(&seconds, &parts) == nullptr) return 0;
    // Seconds east of UTC at that moment, daylight saving included.
    return parts.tm_gmtoff;
}

void sleepMs(int ms) {
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the remaining time in left, so the loop sleeps only the
    // rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace vxplat
