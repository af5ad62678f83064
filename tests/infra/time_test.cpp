/*
 * Pins down the calendar type's conversion between seconds since 1970 and date fields, its
 * clamping and its pattern formatting, then the two monotonic counters. Seconds go in through the
 * constructor, fields come out as text or back through makeTime, and gmtime_r serves as an
 * independent reference. The representable span runs from 1970-01-01 to 2106-12-31 23:59:59, and
 * values outside it are expected to stop at its ends. Local time depends on the process-wide TZ
 * variable, so zone tests set it for a scope and restore it afterwards.
 */
#include "Infra3/Time.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

using Vornex::Infra::CTime;

namespace {

// Stores the fields unchecked, so tests can build impossible dates; weekday is left for normalize
// to work out.
CTime make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    CTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
    return t;
}

// format is given no buffer size, so the expanded pattern has to fit 128 bytes including its
// terminator.
std::string text(const CTime& t, const char* pattern = "yyyy-MM-dd HH:mm:ss", unsigned flags = 0) {
    char buf[128];
    t.format(buf, pattern, flags);
    return buf;
}

// Sets TZ for the test's lifetime.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (m_had) m_old = old;
        setenv("TZ", zone, 1);
        // Makes the C library read the new TZ value before any conversion.
        tzset();
    }
    ~ZoneScope() {
        // An unset TZ and an empty one mean different things, so m_had decides between restoring
        // and removing it.
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

}  // namespace

TEST(CTime, SecondsToUtcFields) {
    struct Case {
        uint64_t seconds;
        const char* expected;
        int weekday;
    };
    // Weekdays count from Sunday as 0, so Thursday 1970-01-01 is 4. The two February 2100 cases
    // are one second apart and step straight from the 28th to March 1.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00", 4},
        {946684800, "2000-01-01 00:00:00", 6},
        {951782400, "2000-02-29 00:00:00", 2},
        {4102444800ULL, "2100-01-01 00:00:00", 5},
        {4107542399ULL, "2100-02-28 23:59:59", 0},
        {4107542400ULL, "2100-03-01 00:00:00", 1},  // 2100 is no leap year
        {4294967295ULL, "2106-02-07 06:28:15", 0},
        {4323283199ULL, "2106-12-31 23:59:59", 5},
        {~0ULL, "2106-12-31 23:59:59", 5},  // past the last day: stops there
    };
    for (const Case& c : cases) {
        const CTime t(c.seconds, false);
        EXPECT_EQ(text(t), c.expected) << c.seconds;
        EXPECT_EQ(t.weekday, c.weekday) << c.seconds;
        EXPECT_EQ(t.spare, -1);
    }
}

TEST(CTime, MakeTimeInvertsTheConversionAcrossTheRange) {
    EXPECT_EQ(make(2000, 1, 1).makeTime(), 946684800);
    EXPECT_EQ(make(2106, 12, 31, 23, 59, 59).makeTime(), 4323283199LL);
    // A stride that visits every month, weekday and time of day.
    for (uint64_t s = 0; s <= 4323283199ULL; s += 7777777) {
        // 7777777 seconds is 90 days, 29 minutes and 37 seconds, so each sample lands at a later
        // time of day and usually one weekday back.
        const CTime t(s, false);
        ASSERT_EQ(t.makeTime(), static_cast<int64_t>(s)) << text(t);
        std::tm parts{};
        const time_t asTimeT = static_cast<time_t>(s);
        gmtime_r(&asTimeT, &parts);
        // tm counts years from 1900 and months from 0, hence the offsets.
        ASSERT_EQ(t.year, parts.tm_year + 1900) << s;
        ASSERT_EQ(t.month, parts.tm_mon + 1) << s;
        ASSERT_EQ(t.day, parts.tm_mday) << s;
        ASSERT_EQ(t.weekday, parts.tm_wday) << s;
    }
    // Out-of-range fields are clamped, never rejected; the object is unchanged.
    CTime odd = make(2023, 2, 29, 25, 0, 0);
    // Hour 25 turns the whole time into 23:59:59, not 23:00:00, while February 29 drops to the
    // 28th.
    EXPECT_EQ(odd.makeTime(), make(2023, 2, 28, 23, 59, 59).makeTime());
    EXPECT_EQ(odd.day, 29);
    // Here each field is clamped by itself: hour -3 to 0, minute 70 to 59, second -1 to 0.
    EXPECT_EQ(make(2024, 5, 1, -3, 70, -1).makeTime(), make(2024, 5, 1, 0, 59, 0).makeTime());
}

TEST(CTime, NormalizeClampsAndComputesWeekday) {
    struct Case {
        CTime in;
        const char* expected;
        int weekday;
    };
    // The day is limited by the month after clamping: 1969-13-40 becomes year 1970, month 12, then
    // day 31.
    const Case cases[] = {
        {make(2023, 2, 29), "2023-02-28 00:00:00", 2},
        {make(2024, 2, 29), "2024-02-29 00:00:00", 4},
        {make(1969, 13, 40), "1970-12-31 00:00:00", 4},
        {make(2200, 0, 0), "2106-01-01 00:00:00", 5},
        {make(2025, 10, 24, 24, 10, 10), "2025-10-24 23:59:59", 5},
        {make(2025, 4, 31, -1, -5, 60), "2025-04-30 00:00:59", 3},
    };
    for (const Case& c : cases) {
        CTime t = c.in;
        t.weekday = 99;  // never trusted
        // The result is 0 even when fields had to be changed.
        EXPECT_EQ(t.normalize(), 0);
        EXPECT_EQ(text(t), c.expected);
        EXPECT_EQ(t.weekday, c.weekday) << c.expected;
    }
}

TEST(CTime, FormatPatterns) {
    struct Case {
        CTime time;
        const char* pattern;
        unsigned flags;
        const char* expected;
    };
    const CTime oct = make(2025, 10, 24, 9, 5, 7);
    const CTime march = make(2025, 3, 5, 14, 30, 0);
    const CTime earlyYear = make(2005, 3, 5);
    const CTime halfPastMidnight = make(2025, 1, 1, 0, 30, 0);
    // Flag 1 keeps the pattern's separator instead of a dash, flag 2 keeps its field order instead
    // of year, month, day, and flag 4 allows the 12-hour clock with its AM or PM mark. Field
    // widths follow the pattern regardless: d/M/yy with no flags gives 25-3-5.
    const Case cases[] = {
        {oct, "yyyy-MM-dd HH:mm:ss", 0, "2025-10-24 09:05:07"},
        {oct, "yyyy/MM/dd", 0, "2025-10-24"},
        {oct, "yyyy/MM/dd", 1, "2025/10/24"},
        {oct, "d/M/yy", 0, "25-10-24"},
        {march, "d/M/yy", 0, "25-3-5"},
        {earlyYear, "yy.M.d", 1, "05.3.5"},
        {march, "dd.MM.yyyy", 3, "05.03.2025"},
        {march, "MM/dd/yyyy", 3, "03/05/2025"},
        {march, "H:m:s", 0, "14:30:0"},
        {halfPastMidnight, "hh:mm t", 4, "12:30 AM"},
        {halfPastMidnight, "hh:mm t", 0, "00:30"},
        {march, "h:mm tt", 4, "2:30 PM"},
        {make(2025, 1, 1, 12, 0, 0), "h t", 4, "12 PM"},
        {march, "HH:mm t", 4, "14:30"},  // no 'h' in the pattern: 24-hour clock
        {oct, "(yyyy) #HH", 0, "(2025) #09"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.time, c.pattern, c.flags), c.expected) << c.pattern << " " << c.flags;
}

TEST(CTime, FormatReportsBadInput) {
    testsupport::LogCapture capture;
    make(2025, 3, 5).format(nullptr, "yyyy", 0);
    EXPECT_TRUE(capture.contains("]buf is NULL!!\n"));
    // An order the pattern cannot give falls back to year, month, day.
    EXPECT_EQ(text(make(2025, 3, 5), "yyyy/dd/MM", 2), "2025-03-05");
    // Flag 2 asked for year, day, month; the fallback also uses dashes.
    EXPECT_TRUE(capture.contains("]setFormat dateFormat is invalid,set default separator: ymd \n"));
}

TEST(CTime, LocalTimeFollowsTheZoneWithDaylightSaving) {
    {
        // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. Summer time runs from
        // the last Sunday of March to the last Sunday of October.
        ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(text(CTime(1705320000, true)), "2024-01-15 13:00:00");  // 12:00 UTC, winter: +1
        EXPECT_EQ(text(CTime(1721044800, true)), "2024-07-15 14:00:00");  // 12:00 UTC, summer: +2
    }
    {
        ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
        // West of UTC, instants before local midnight of 1970-01-01 stop there.
        EXPECT_EQ(text(CTime(3600, true)), "1970-01-01 00:00:00");
        // 18000 seconds is the five-hour offset, so 61 more gives one minute and one second past
        // local midnight.
        EXPECT_EQ(text(CTime(18000 + 61, true)), "1970-01-01 00:01:01");
    }
}

TEST(CTime, NowIsNormalisedLocalTime) {
    const CTime before(static_cast<uint64_t>(std::time(nullptr)), true);
    const CTime now = CTime::now();
    EXPECT_EQ(now.spare, -1);
    EXPECT_GE(now.makeTime(), before.makeTime());
    EXPECT_LE(now.makeTime() - before.makeTime(), 60);
    CTime copy = now;
    copy.normalize();
    // The weekday from now() must already be right, so normalising a copy changes nothing.
    EXPECT_EQ(copy.weekday, now.weekday);
}

TEST(MonotonicClock, NeverGoesBackAndAdvances) {
    using namespace Vornex::Infra;
    uint64_t lastMs = monotonicMilliseconds(), lastUs = monotonicMicroseconds();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t ms = monotonicMilliseconds(), us = monotonicMicroseconds();
        // Equal readings are allowed, since two calls can fall within one tick.
        ASSERT_GE(ms, lastMs);
        ASSERT_GE(us, lastUs);
        lastMs = ms, lastUs = us;
    }
    const uint64_t startMs = monotonicMilliseconds(), startUs = monotonicMicroseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The bound sits 5 ms under the sleep to leave room for rounding.
    EXPECT_GE(monotonicMilliseconds() - startMs, 25u);
    EXPECT_GE(monotonicMicroseconds() - startUs, 25000u);
    // Both units read the same clock.
    const uint64_t ms = monotonicMilliseconds();
    // Read after the milliseconds, so it can trail them only by rounding, which the extra 1
    // covers.
    const uint64_t us = monotonicMicroseconds();
    EXPECT_LE(ms, us / 1000 + 1);
}
