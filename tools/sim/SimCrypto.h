// The simulated platform's own cipher and digest calls (OpenSSL), kept apart
// from the connection library so both sides never share a misreading.
#pragma once

#include <string>

namespace sim {

std::string sha1(const std::string& bytes);
std::string md5(const std::string& bytes);
std::string hmacSha256(const std::string& key, const std::string& message);
// PBKDF2-HMAC-SHA-256 of `length` bytes.
std::string pbkdf2Sha256(const std::string& password, const std::string& salt, int iterations,
                         int length);
// AES in OFB mode; the key length (16 or 32 bytes) picks AES-128 or AES-256.
// Empty on a wrong key or vector length.
std::string aesOfb(const std::string& key, const std::string& iv, const std::string& bytes);
std::string base64Encode(const std::string& bytes);
// Decodes a whole Base64 text; false when it is not one.
bool base64Decode(const std::string& text, std::string& bytes);
std::string randomBytes(int count);
std::string hex(const std::string& bytes);

}  // namespace sim
