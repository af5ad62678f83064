// ISO-8601 time texts of the Date header and the WSSE Created field.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

// Offset of the local zone from UTC in seconds at the current moment, east
// positive.
int getLocalUtcOffset();

// Writes `seconds` (since 1970-01-01 UTC) as local time
// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+hh:mm" / "-hh:mm", the zone's
// offset at that moment. The buffer is zeroed over `size` first. Returns the
// characters written, or -1 when the text does not fit or the time cannot be
// converted.
int formatIsoTime(char* buffer, int size, int64_t seconds);

// Reads "YYYY-MM-DDTHH:MM:SS" with "Z" or a "+hh:mm" / "-hh:mm" offset;
// seconds since 1970-01-01 UTC, 0 for a text that is not such a time.
int64_t parseIsoTime(const char* text);

}  // namespace Tou
}  // namespace Vornex
