/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, packed
 * through a 24-bit value. Decoding first measures the leading run of alphabet characters and
 * checks the output room, so a failed call leaves the output untouched. Padding, a line break or
 * another foreign byte simply ends the input.
 */
#include "Utils/Base64.h"

#include <climits>

namespace Vornex {
namespace Utils {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for any other byte.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

size_t alphabetRun(const char* in) {
    // The terminating NUL is outside the alphabet, so the scan needs no separate end test.
    size_t n = 0;
    if (in != nullptr) {
        while (sextet((unsigned char)in[n]) >= 0) ++n;
    }
    return n;
}

// Bytes that a run of n alphabet characters decodes to.
size_t decodedLength(size_t n) { return (n + 3) / 4 * 3 - (4 - n % 4) % 4; }

} // namespace

int base64EncodedSize(int len) { return (len + 2) / 3 * 4 + 1; }

int base64Encode(char* out, const char* in, int len) {
    if (len <= 0) return 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    char* p = out;
    int i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned v = unsigned(src[i]) << 16 | unsigned(src[i + 1]) << 8 | src[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 0x3f];
        *p++ = kAlphabet[(v >> 6) & 0x3f];
        *p++ = kAlphabet[v & 0x3f];
    }
    // One or two bytes are left: missing ones count as zero bits and '=' completes the group, so
    // "Ma" gives "TWE=".
    if (i < len) {
        const bool pair = len - i == 2;
        const unsigned v = unsigned(src[i]) << 16 | (pair ? unsigned(src[i + 1]) << 8 : 0u);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 0x3f];
        *p++ = pair ? kAlphabet[(v >> 6) & 0x3f] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return int(p - out) + 1;
}

// Rounds up to whole groups: "TWE=" has a run of 3 and gives 4, while decoding writes 2 bytes and
// the NUL.
size_t base64DecodedSize(const char* in) { return (alphabetRun(in) + 3) / 4 * 3 + 1; }

int base64Decode(char* out, size_t outSize, const char* in) {
    const size_t n = alphabetRun(in);
    const size_t total = decodedLength(n);
    // Equality fails too, because the NUL needs one byte beyond total.
    if (out == nullptr || total >= outSize || total > size_t(INT_MAX)) return -1;

    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    // Four characters carry three bytes; a final group of k characters
    // carries k - 1 bytes, and a single leftover character none.
    for (size_t i = 0; i < n; i += 4) {
        const size_t group = n - i < 4 ? n - i : 4;
        unsigned v = 0;
        for (size_t j = 0; j < 4; ++j) v = v << 6 | (j < group ? unsigned(sextet(src[i + j])) : 0u);
        // The bytes sit at bits 16, 8 and 0 of v; a group of 3 writes two of them, a group of 1
        // none.
        for (size_t j = 0; j + 1 < group; ++j) *dst++ = (unsigned char)(v >> (16 - 8 * j));
    }
    *dst = '\0';
    return int(total);
}

} // namespace Utils
} // namespace Vornex
