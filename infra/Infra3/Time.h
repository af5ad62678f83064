// The library's sense of time: monotonic clocks for every time-out, and
// CTime, a broken-down calendar time (1970..2106) with conversions,
// normalisation and pattern formatting.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Infra {

// Sets the time base once per process (the first caller wins). Clock
// readings call it when needed.
void initPerformanceQueryCount();
// Counter ticks since the base; never decreases on one thread.
uint64_t monotonicTicks();
uint64_t monotonicMilliseconds();
uint64_t monotonicMicroseconds();

class CTime {
public:
    int year;
    int month;    // 1..12
    int day;      // 1..31
    int weekday;     // 0 Sunday .. 6 Saturday; computed, never trusted on input
    int hour;
    int minute;
    int second;
    int spare;    // -1; read by no operation

    // 0000-00-00 00:00:00.
    CTime();
    // Seconds since 1970-01-01 00:00:00 UTC as UTC or (local) as local time,
    // daylight-saving time applied. Times past 2106-12-31 23:59:59 stop there.
    CTime(uint64_t seconds, bool local);

    // The current local time, normalised.
    static CTime now();

    // Clamps the fields into range and computes the weekday; returns 0.
    int normalize();
    // Seconds since 1970-01-01 00:00:00 of the clamped fields; the object
    // is not changed.
    int64_t makeTime() const;

    // Writes the time by pattern into buf (large enough: every pattern letter
    // may take up to 4 characters). Pattern letters: y M d (date texts, order
    // and separators by flags), H/h hour, m minute, s second, t AM/PM.
    // Flags: 1 keep the pattern's '-', '.', '/'; 2 take the date order from
    // the pattern; 4 12-hour clock when the pattern has 'h'.
    void format(char* buf, const char* pattern, unsigned flags) const;

private:
    void setFromSeconds(uint64_t seconds);
};

}  // namespace Infra
}  // namespace Vornex
