// Builds one log line: the bracketed header and the text, and colours the
// console by level while standard output is a terminal. Shared by the
// logger's entries; not for callers outside the log.
#pragma once

#include <cstdarg>

namespace Vornex {
namespace Infra {

constexpr int kLogLineBufferSize = 8192;  // a line holds at most 8191 characters

// The local time of one header: year, month, day, weekday, hour, minute,
// second, millisecond, then four zero words. The rolling file output keeps
// the record of the line that opened its file.
struct LogTimeRecord {
    int year, month, day, weekday, hour, minute, second, millisecond;
    int zero[4];
};

// Writes the header into buffer (at most size - 1 characters) and returns its
// length; writes nothing when the previous line has not ended, so that the
// text continues that line (in its colour). Fills record (when given) with
// the time, header or not.
int formatLogHeader(char* buffer, int size, int level, const char* module, const char* file,
                    const char* function, int line, const char* version, LogTimeRecord* record);

// Fills buffer (kLogLineBufferSize bytes) with header and text, the text
// escaped onto one line (vxplat::escapeLogText: only its closing line end
// stays a line end) and cut where the line would pass 8191 characters;
// records whether the line ended (cut, or its last character is '\n').
// Returns the line's length.
int formatLogLine(char* buffer, int level, const char* module, const char* file, const char* function,
                  int line, const char* version, LogTimeRecord* record, const char* fmt, va_list args)
    __attribute__((format(printf, 9, 0)));

// Puts the console's colour back once the line has ended (a line that did
// not end keeps its colour for its continuation).
void restoreConsoleColor();

}  // namespace Infra
}  // namespace Vornex
