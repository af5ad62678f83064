// PBKDF2 key derivation over OpenSSL.
#pragma once

#include <string>

namespace Vornex {
namespace Tou {

enum : int { kdfDigestSha1 = 0, kdfDigestSha256 = 1 };

// PBKDF2 with HMAC-SHA-1 (digest 0) or HMAC-SHA-256 (digest 1) into
// `keyLength` bytes of `key`. 0, or -1 (logged) for a missing pointer, a
// length or iteration count <= 0, another digest, or an OpenSSL failure.
int ToU_PKCS5_PBKDF2(const char* password, int passwordLength, const unsigned char* salt,
                     int saltLength, int iterations, int digest, int keyLength,
                     unsigned char* key);

// PBKDF2-HMAC-SHA-256 of the two texts into 32 bytes: 10 iterations when
// fast, else 20000.
bool kdf256(const std::string& password, const std::string& salt, unsigned char key[32],
            bool fast);

}  // namespace Tou
}  // namespace Vornex
