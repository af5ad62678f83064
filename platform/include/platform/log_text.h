// A log message as one line. A text that came from elsewhere (a server, a
// device, a peer) is often part of a message; written as it came, a line end
// in it would start a line of the sender's choosing in the reader's log, and
// other control characters could rewrite what a terminal shows. The loggers
// (Infra's logger and touLog, zrl's, nolt's) pass every message through
// escapeLogText where they format its line, so no call site can forget it.
#pragma once

#include <cstddef>
#include <string>

namespace vxplat {

// Copies the message text[0, length) into out (capacity bytes, always ended
// by a NUL when capacity > 0) with every control character written as a
// visible escape: "\n", "\r" and "\t" as those two characters, NUL, every
// other byte below 0x20 and 0x7f as "\xNN", and the UTF-8 forms of the C1
// controls (U+0080..U+009F) and of the line and paragraph separators
// (U+2028, U+2029) as "\xNN" per byte. The line end that closes the message
// ("\n" or "\r\n") stays as it is, also when the text is cut to fit; an
// escape is written whole or not at all. A backslash stays as it is, so a
// message escaped twice reads as escaped once, and ordinary text is left
// unchanged. Returns the length written; *whole (when given) says whether
// all of the text fitted.
size_t escapeLogText(const char* text, size_t length, char* out, size_t capacity, bool* whole = nullptr);
// The same, never cut.
std::string escapeLogText(const std::string& text);

}  // namespace vxplat
