// Digests and Base64 in the forms the signalling code needs them
// (std::string results, so no caller sizes a buffer of its own).
#pragma once

#include <cstddef>
#include <string>

namespace Vornex {
namespace Tou {

// SHA-1 of the bytes into 20 bytes.
void sha1Digest(const void* bytes, size_t length, unsigned char out[20]);
// 32 hexadecimal digits of the MD5 of the bytes.
std::string md5Hex(const void* bytes, size_t length, bool upper);
// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64Text(const void* bytes, size_t length);
// Decodes the leading run of Base64 characters.
std::string base64Bytes(const std::string& text);

}  // namespace Tou
}  // namespace Vornex
