#pragma once
// Base64 codec (RFC 4648 alphabet, "=" padding, no line breaks).

#include <cstddef>

namespace Vornex {
namespace Utils {

// Room for the encoding of len bytes and its terminating NUL.
int base64EncodedSize(int len);

// Writes the encoding of len bytes of in, NUL-terminated, to out (sized with
// base64EncodedSize). Returns the text length + 1; 0, writing nothing, when
// len <= 0.
int base64Encode(char* out, const char* in, int len);

// An upper bound of the bytes that base64Decode writes for in, the NUL
// included. The input ends at its first character outside the alphabet.
size_t base64DecodedSize(const char* in);

// Decodes the leading run of alphabet characters of in into out and writes a
// NUL after the decoded bytes. Returns the number of decoded bytes; -1,
// writing nothing, when out is null or outSize cannot hold them and the NUL.
int base64Decode(char* out, size_t outSize, const char* in);

} // namespace Utils
} // namespace Vornex
