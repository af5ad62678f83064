/*
 * Reads the system's monotonic and wall clocks scaled to a unit, and fills the table callers read
 * time through. Replacing a table entry redirects nolt_now_us, but not a direct call of
 * nolt_clock_us.
 */
#include "common/linux/nolt_clock.h"

#include <time.h>

namespace {

uint64_t readClock(clockid_t id, uint64_t unitsPerSecond) {
    struct timespec ts;
    clock_gettime(id, &ts);
    // The division drops the remainder: 2 s and 345678901 ns at 1000 units give 2000 + 345 = 2345.
    return static_cast<uint64_t>(ts.tv_sec) * unitsPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / (1000000000ull / unitsPerSecond);
}

}  // namespace

uint64_t nolt_clock_us(void) { return readClock(CLOCK_MONOTONIC, 1000000); }
uint64_t nolt_clock_ms(void) { return readClock(CLOCK_MONOTONIC, 1000); }
uint64_t nolt_clock_s(void) { return readClock(CLOCK_MONOTONIC, 1); }
uint64_t nolt_clock_wall_us(void) { return readClock(CLOCK_REALTIME, 1000000); }

nolt_clock_table_t nolt_clock_table = {{nolt_clock_us}, {nolt_clock_ms}, {nolt_clock_s}, {nolt_clock_wall_us}};

void nolt_clock_reset(void) {
    nolt_clock_table.us = nolt_clock_us;
    nolt_clock_table.ms = nolt_clock_ms;
    nolt_clock_table.s = nolt_clock_s;
    nolt_clock_table.wall_us = nolt_clock_wall_us;
}
