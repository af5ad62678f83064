// The library's clocks. Every time stamp, deadline and timer reads the
// microsecond entry; the log reads the wall entry for its local time.
// Tests replace entries to drive time themselves.
#pragma once
#include <stdint.h>

#include <atomic>

typedef uint64_t (*nolt_clock_func)(void);

struct nolt_clock_table_t {
    std::atomic<nolt_clock_func> us;       // monotonic microseconds
    std::atomic<nolt_clock_func> ms;       // monotonic milliseconds
    std::atomic<nolt_clock_func> s;        // monotonic seconds
    std::atomic<nolt_clock_func> wall_us;  // microseconds since 1970 (log time)
};

extern nolt_clock_table_t nolt_clock_table;

uint64_t nolt_clock_us(void);
uint64_t nolt_clock_ms(void);
uint64_t nolt_clock_s(void);
uint64_t nolt_clock_wall_us(void);

// Puts the default entries back.
void nolt_clock_reset(void);

inline uint64_t nolt_now_us(void) { return nolt_clock_table.us.load(std::memory_order_relaxed)(); }
inline uint64_t nolt_now_ms(void) { return nolt_clock_table.ms.load(std::memory_order_relaxed)(); }
