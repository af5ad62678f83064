/*
 * Makes text fit for a single log line by turning control characters into visible escapes, while a
 * final line ending stays as it is. The buffer form sets aside room for the terminator and that
 * ending, then copies until something does not fit; the string form allocates for the worst case,
 * so nothing is cut.
 */
#include "platform/log_text.h"

#include <cstring>

namespace vxplat {

namespace {

// The longest escape of one byte: "\xNN".
constexpr size_t kLongestEscape = 4;

// How many bytes at p form something to escape (0: an ordinary byte).
size_t controlAt(const unsigned char* p, size_t left) {
    if (p[0] < 0x20 || p[0] == 0x7f) return 1;
    // The UTF-8 forms of U+0080 to U+009F; the next test catches the line and paragraph separators
    // U+2028 and U+2029. Checking left first avoids reading past the end.
    if (p[0] == 0xc2 && left >= 2 && p[1] >= 0x80 && p[1] <= 0x9f) return 2;
    if (p[0] == 0xe2 && left >= 3 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) return 3;
    return 0;
}

size_t escapeByte(unsigned char c, char* to) {
    static const char kHex[] = "0123456789abcdef";
    to[0] = '\\';
    switch (c) {
        case '\n': to[1] = 'n'; return 2;
        case '\r': to[1] = 'r'; return 2;
        case '\t': to[1] = 't'; return 2;
        default: break;
    }
    to[1] = 'x';
    to[2] = kHex[c >> 4];
    to[3] = kHex[c & 15];
    return 4;
}

// Gives 2 for "\r\n", 1 for "\n" and 0 otherwise, so a lone final '\r' is escaped with the body.
size_t lineEndOf(const char* text, size_t length) {
    if (length == 0 || text[length - 1] != '\n') return 0;
    return length >= 2 && text[length - 2] == '\r' ? 2 : 1;
}

}  // namespace

size_t escapeLogText(const char* text, size_t length, char* out, size_t capacity, bool* whole) {
    if (whole != nullptr) *whole = true;
    if (capacity == 0) {
        if (whole != nullptr) *whole = length == 0;
        return 0;
    }
    if (text == nullptr) length = 0;
    const size_t lineEnd = lineEndOf(text, length);
    const size_t body = length - lineEnd;
    const size_t room = capacity - 1;
    // With capacity 10 and one '\n' at the end, room is 9 and the body gets 8, so a cut line still
    // ends in its newline.
    const size_t bodyRoom = room > lineEnd ? room - lineEnd : 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t used = 0, at = 0;
    while (at < body) {
        const size_t control = controlAt(bytes + at, body - at);
        if (control == 0) {
            if (used + 1 > bodyRoom) break;
            out[used++] = text[at++];
            continue;
        }
        char escaped[3 * kLongestEscape];
        size_t n = 0;
        for (size_t i = 0; i < control; ++i) n += escapeByte(bytes[at + i], escaped + n);
        // An escaped sequence goes in whole or not at all, up to 12 characters for three bytes.
        if (used + n > bodyRoom) break;
        std::memcpy(out + used, escaped, n);
        used += n;
        at += control;
    }
    const size_t endRoom = room - used < lineEnd ? room - used : lineEnd;
    std::memcpy(out + used, text + body, endRoom);
    used += endRoom;
    out[used] = '\0';
    if (whole != nullptr) *whole = at == body && endRoom == lineEnd;
    return used;
}

std::string escapeLogText(const std::string& text) {
    std::string out(text.size() * kLongestEscape + 1, '\0');
    out.resize(escapeLogText(text.data(), text.size(), &out[0], out.size()));
    return out;
}

}  // namespace vxplat
