// Builds one log line: the bracketed header and the text. Shared by the
// logger's entries; not for callers outside the log.
#pragma once

#include <cstdarg>

namespace Vornex {
namespace Infra {

constexpr int kLogLineBufferSize = 8192;  // a line holds at most 8191 characters

// Writes the header into buffer (at most size - 1 characters) and returns its
// length; writes nothing when the previous line has not ended, so that the
// text continues that line.
int formatLogHeader(char* buffer, int size, int level, const char* module, const char* file,
                    const char* function, int line, const char* version);

// Fills buffer (kLogLineBufferSize bytes) with header and text, cutting the
// text where the line would pass 8191 characters; records whether the line
// ended (cut, or its last character is '\n'). Returns the line's length.
int formatLogLine(char* buffer, int level, const char* module, const char* file, const char* function,
                  int line, const char* version, const char* fmt, va_list args)
    __attribute__((format(printf, 8, 0)));

}  // namespace Infra
}  // namespace Vornex
