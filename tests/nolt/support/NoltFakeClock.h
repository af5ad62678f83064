#pragma once
// Replaces the library's microsecond (and wall) clock for one scope.
#include <stdint.h>

#include <atomic>

#include "common/linux/nolt_clock.h"

namespace nolttest {

class FakeClock {
public:
    explicit FakeClock(uint64_t startUs = 1000000) {
        s_now = startUs;
        nolt_clock_table.us = &now;
    }
    ~FakeClock() { nolt_clock_reset(); }
    void set(uint64_t us) { s_now = us; }
    void advance(uint64_t us) { s_now += us; }
    static uint64_t now() { return s_now.load(); }

    // The log's local time: microseconds since 1970.
    static void setWall(uint64_t us) {
        s_wall = us;
        nolt_clock_table.wall_us = &wall;
    }
    static uint64_t wall() { return s_wall.load(); }

private:
    static inline std::atomic<uint64_t> s_now{0};
    static inline std::atomic<uint64_t> s_wall{0};
};

}  // namespace nolttest
