/*
 * Converts between seconds since 1970 and ISO 8601 text, writing local time with its UTC offset
 * and reading such text back to seconds. Writing reports failure as -1, reading as 0, which is
 * also the value of the epoch itself.
 */
#include "P2PSDK/IsoTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Vornex {
namespace Tou {

int getLocalUtcOffset() {
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

int formatIsoTime(char* buffer, int size, int64_t seconds) {
  if (!buffer || size <= 0) return -1;
  std::memset(buffer, 0, static_cast<size_t>(size));
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (!localtime_r(&t, &local)) return -1;
  char clock[32];
  if (strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", &local) == 0) return -1;
  // The offset at the moment written, so the text names the right instant
  // also across a daylight-saving change.
  int offset = static_cast<int>(local.tm_gmtoff);
  char text[64];
  if (offset == 0) {
    std::snprintf(text, sizeof text, "%sZ", clock);
  } else {
    // The modulo keeps the hours at two digits; the sign is written apart, so -12600 gives
    // "-03:30".
    int absolute = std::abs(offset) % (100 * 3600);
    std::snprintf(text, sizeof text, "%s%c%02d:%02d", clock, offset > 0 ? '+' : '-',
                  absolute / 3600, absolute % 3600 / 60);
  }
  size_t length = std::strlen(text);
  // With a four-digit year and an offset the text is 25 characters and needs 26 bytes; the
  // terminator comes from the memset above.
  if (length >= static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, text, length);
  return static_cast<int>(length);
}

int64_t parseIsoTime(const char* text) {
  // Nineteen characters of date and time plus at least one of zone, so text[19] exists below.
  if (!text || std::strlen(text) < 20) return 0;
  int year, month, day, hour, minute, second;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6)
    return 0;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      hour < 0 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return 0;
  struct tm utc;
  std::memset(&utc, 0, sizeof utc);
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  int64_t result = static_cast<int64_t>(timegm(&utc));
  // Only a six-character zone such as "+05:30" shifts the result; after "Z" the fields count as
  // UTC.
  if (std::strlen(text + 19) == 6) {
    int zoneHours, zoneMinutes;
    if (std::sscanf(text + 20, "%2d:%2d", &zoneHours, &zoneMinutes) == 2 && zoneHours >= 0 &&
        zoneMinutes >= 0) {
      int64_t zone = zoneHours * 3600 + zoneMinutes * 60;
      // Local time east of UTC is ahead, so 05:30 at "+05:30" loses 19800 s and gives 00:00 UTC.
      if (text[19] == '+') result -= zone;
      else if (text[19] == '-') result += zone;
    }
  }
  return result;
}

}  // namespace Tou
}  // namespace Vornex
