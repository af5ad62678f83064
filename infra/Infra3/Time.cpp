/*
 * Turns the platform counter into elapsed ticks, milliseconds and microseconds, and converts
 * between second counts, calendar fields and text. The clock readings share a process-wide base
 * and frequency, set by the first reading if nothing set them earlier, plus a maximum kept per
 * thread. Calendar work goes through day counts: setFromSeconds splits a count into fields, and
 * daysSinceEpoch goes the other way for normalize and makeTime. format prints the fields as they
 * stand, without clamping them.
 */
#include "Infra3/Time.h"

#include "Infra3/PrintLog.h"
#include "platform/clock.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace Vornex {
namespace Infra {

namespace {

// Time base, each written once (first caller wins). The base goes first so
// that a thread seeing a frequency also sees the base.
std::atomic<uint64_t> g_frequency{0};
std::atomic<uint64_t> g_base{0};
// The largest counter reading this thread has seen: the clock never goes back.
thread_local uint64_t t_tickMaximum = 0;

}  // namespace

void initPerformanceQueryCount() {
    uint64_t expected = 0;
    g_base.compare_exchange_strong(expected, vxplat::monotonicCounter());
    // A failed exchange writes the stored value into expected, so it must be zeroed again before
    // the frequency is tried.
    expected = 0;
    g_frequency.compare_exchange_strong(expected, vxplat::counterFrequency());
    t_tickMaximum = 0;
    INFRA_LOG_INFO("init freq: %lu, base time: %lu\n", static_cast<unsigned long>(g_frequency.load()),
                   static_cast<unsigned long>(g_base.load()));
}

uint64_t monotonicTicks() {
    // The frequency is tested because it is stored last: once it is non-zero, the base read below
    // is set too.
    if (g_frequency.load() == 0) initPerformanceQueryCount();
    const uint64_t now = vxplat::monotonicCounter();
    if (now > t_tickMaximum) t_tickMaximum = now;
    const uint64_t base = g_base.load();
    // Another thread may set the base after this thread read the counter; a reading of 95 against
    // a base of 100 gives 0 instead of wrapping to a huge value.
    return t_tickMaximum > base ? t_tickMaximum - base : 0;
}

uint64_t monotonicMilliseconds() {
    const uint64_t ticks = monotonicTicks();
    // Dividing in double avoids the overflow that ticks * 1000 could cause. At 10000000 ticks per
    // second, 25000 ticks / 10000 = 2.5, cut to 2 ms.
    return static_cast<uint64_t>(static_cast<double>(ticks) / (static_cast<double>(g_frequency.load()) / 1000.0));
}

uint64_t monotonicMicroseconds() {
    const uint64_t ticks = monotonicTicks();
    return static_cast<uint64_t>(static_cast<double>(ticks) /
                                 (static_cast<double>(g_frequency.load()) / 1000000.0));
}

namespace {

const int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2106;
constexpr uint64_t kLastSecond = 4323283199ULL;  // 2106-12-31 23:59:59

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int clampInt(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

// Year and month are clamped first, since the month indexes kDaysIn and both decide the length: 31
// February becomes 29 in 2024 and 28 in 2023.
void clampDate(int& year, int& month, int& day) {
    year = clampInt(year, kFirstYear, kLastYear);
    month = clampInt(month, 1, 12);
    const int length = (month == 2 && isLeap(year)) ? 29 : kDaysIn[month - 1];
    day = clampInt(day, 1, length);
}

// Days since 1970-01-01 of a date already in range.
int64_t daysSinceEpoch(int year, int month, int day) {
    int64_t days = day + kDaysBefore[month - 1] + static_cast<int64_t>(year) * 365 + (year - 1968) / 4 +
                   (year - 2000) / 400 - (year - 2000) / 100 - 719051;
    // The year / 4 term already counts this year's leap day, which January and February have not
    // reached: 1972-01-01 comes to 731 and is corrected to 730.
    if (month <= 2 && isLeap(year)) --days;
    return days;
}

int weekdayOf(int64_t days) { return static_cast<int>((days + 4) % 7); }  // 1970-01-01 was a Thursday

}  // namespace

CTime::CTime() : year(0), month(0), day(0), weekday(0), hour(0), minute(0), second(0), spare(-1) {}

CTime::CTime(uint64_t seconds, bool local) : CTime() {
    // Capped before the cast to a signed type, and again after the shift, because the offset can
    // push the time past either end of the range.
    if (seconds > kLastSecond) seconds = kLastSecond;
    if (local) {
        const int64_t shifted = static_cast<int64_t>(seconds) + vxplat::localUtcOffsetAt(static_cast<int64_t>(seconds));
        seconds = shifted <= 0 ? 0 : static_cast<uint64_t>(shifted);
        if (seconds > kLastSecond) seconds = kLastSecond;
    }
    setFromSeconds(seconds);
}

void CTime::setFromSeconds(uint64_t seconds) {
    const int64_t days = static_cast<int64_t>(seconds / 86400);
    const int rest = static_cast<int>(seconds % 86400);
    // Gregorian date of a day count (days since 1970-01-01), by 400-year eras.
    const int64_t z = days + 719468;
    // Eras start on 1 March, which puts the leap day at the end of its year. 2000-02-29 is day
    // 11016: z is 730484, era 4, dayOfEra 146096, the last day of the era.
    const int64_t era = z / 146097;
    const int64_t dayOfEra = z - era * 146097;
    // Takes out the leap days so that 365 divides evenly; the last term keeps day 146096 in year
    // 399 instead of 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, so 10 and 11 are January and February of the next calendar
    // year. For dayOfYear 365, mp is 11 and the day is 365 - 337 + 1 = 29.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    weekday = weekdayOf(days);
    hour = rest / 3600;
    minute = rest % 3600 / 60;
    second = rest % 60;
}

CTime CTime::now() {
    const vxplat::LocalTime local = vxplat::localNow();
    CTime t;
    t.year = local.year;
    t.month = local.month;
    t.day = local.day;
    t.hour = local.hour;
    t.minute = local.minute;
    t.second = local.second;
    t.normalize();
    return t;
}

int CTime::normalize() {
    clampDate(year, month, day);
    weekday = weekdayOf(daysSinceEpoch(year, month, day));
    if (hour < 0) hour = 0;
    // Nothing carries over: 24:10:00 becomes 23:59:59 of the same day, while a negative hour
    // becomes 0 and keeps its minutes and seconds.
    if (hour > 23) {
        hour = 23;
        minute = 59;
        second = 59;
    }
    minute = clampInt(minute, 0, 59);
    second = clampInt(second, 0, 59);
    return 0;
}

// Follows the same clamping rules as normalize, on copies. No time zone is applied, so fields
// holding local time give a local count, not UTC.
int64_t CTime::makeTime() const {
    int y = year, m = month, d = day;
    clampDate(y, m, d);
    const int64_t days = daysSinceEpoch(y, m, d);
    if (hour > 23) return days * 86400 + 86399;
    const int h = hour < 0 ? 0 : hour;
    return days * 86400 + h * 3600 + clampInt(minute, 0, 59) * 60 + clampInt(second, 0, 59);
}

namespace {

// Position of the first c in pattern, INT_MAX when absent.
int firstPosition(const char* pattern, char c) {
    const char* p = std::strchr(pattern, c);
    return p != nullptr ? static_cast<int>(p - pattern) : INT_MAX;
}

int countOf(const char* pattern, char c) {
    int n = 0;
    for (const char* p = pattern; *p != '\0'; ++p) n += (*p == c);
    return n;
}

void dateText(char* out, int value, int letters) {
    if (letters == 0)
        out[0] = '\0';
    else
        std::snprintf(out, 4, (value > 9 || letters > 1) ? "%02d" : "%d", value);
}

char* appendText(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

char* writeNumber(char* out, int value, int runLength) {
    return out + std::sprintf(out, (value > 9 || runLength > 1) ? "%02d" : "%d", value);
}

}  // namespace

void CTime::format(char* buf, const char* pattern, unsigned flags) const {
    if (buf == nullptr) {
        INFRA_LOG_ERROR("buf is NULL!!\n");
        return;
    }
    buf[0] = '\0';
    if (pattern == nullptr) return;

    char yearText[8], monthText[4], dayText[4];
    // Letters are counted over the whole pattern, not per run. One or two give a two-digit year,
    // and the added 100 keeps a negative year's remainder positive.
    const int years = countOf(pattern, 'y');
    if (years >= 3)
        std::snprintf(yearText, sizeof(yearText), "%04d", year);
    else if (years >= 1)
        std::snprintf(yearText, sizeof(yearText), "%02d", ((year % 100) + 100) % 100);
    else
        yearText[0] = '\0';
    dateText(monthText, month, countOf(pattern, 'M'));
    dateText(dayText, day, countOf(pattern, 'd'));

    const char* order[3] = {yearText, monthText, dayText};
    if (flags & 2) {
        // A missing letter sorts last, so "MM-dd" needs no year; two missing letters tie, fail
        // every strict comparison and fall back to year, month, day.
        const int y = firstPosition(pattern, 'y'), m = firstPosition(pattern, 'M'), d = firstPosition(pattern, 'd');
        if (y < m && m < d) {
            // year, month, day
        } else if (m < d && d < y) {
            order[0] = monthText, order[1] = dayText, order[2] = yearText;
        } else if (d < m && m < y) {
            order[0] = dayText, order[1] = monthText, order[2] = yearText;
        } else {
            INFRA_LOG_ERROR("setFormat dateFormat is invalid,set default separator: ymd \n");
        }
    }
    // Each date run in the pattern takes the next text, whatever its letter. For 2024-03-05,
    // "dd/MM/yyyy" gives "2024-03-05" with flags 0 and "05/03/2024" with flags 3.
    const char* queue[3];
    int queued = 0;
    for (const char* text : order)
        if (text[0] != '\0') queue[queued++] = text;
    int next = 0;

    const bool twelveHour = (flags & 4) && std::strchr(pattern, 'h') != nullptr;
    // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
    const int shownHour = !twelveHour ? hour : (hour % 12 == 0 ? 12 : hour % 12);

    char* out = buf;
    for (const char* p = pattern; *p != '\0';) {
        const char c = *p;
        const char* runEnd = p + 1;
        if (c == 'H' || c == 'h') {
            while (*runEnd == 'H' || *runEnd == 'h') ++runEnd;
        } else if (c == 'y' || c == 'M' || c == 'd' || c == 'm' || c == 's' || c == 't') {
            while (*runEnd == c) ++runEnd;
        }
        const int run = static_cast<int>(runEnd - p);
        switch (c) {
            case '-':
            case '.':
            case '/':
                *out++ = (flags & 1) ? c : '-';
                break;
            case 'y':
            case 'M':
            case 'd':
                // Runs beyond the queued texts print nothing.
                if (next < queued) out = appendText(out, queue[next++]);
                break;
            case 'H':
            case 'h':
                out = writeNumber(out, shownHour, run);
                break;
            case 'm':
                out = writeNumber(out, minute, run);
                break;
            case 's':
                out = writeNumber(out, second, run);
                break;
            case 't':
                // Without the 12-hour clock the marker is dropped along with the spaces before it,
                // so "HH:mm tt" ends right after the minutes.
                if (twelveHour) {
                    out = appendText(out, hour < 12 ? "AM" : "PM");
                } else {
                    while (out > buf && out[-1] == ' ') --out;
                }
                break;
            default:
                *out++ = c;
                break;
        }
        *out = '\0';
        p = runEnd;
    }
}

}  // namespace Infra
}  // namespace Vornex
