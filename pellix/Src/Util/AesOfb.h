// AES in OFB mode over OpenSSL's EVP interface, and the AES-256-OFB text
// helpers that carry cipher bytes as Base64.
#pragma once

#include <cstddef>
#include <string>

namespace Vornex {
namespace Tou {

class CAesOfb {
 public:
  enum : int { keyAes128 = 0, keyAes256 = 1 };

  CAesOfb() = default;
  ~CAesOfb();
  CAesOfb(const CAesOfb&) = delete;
  CAesOfb& operator=(const CAesOfb&) = delete;

  // Takes a 16-byte key for keyAes128 or a 32-byte key for keyAes256 (any
  // non-zero keyType) and the 16-byte vector. `mode` is recorded only: the
  // object always runs OFB. False, and not ready, for a key of another size.
  bool init(int mode, const unsigned char* key, size_t keyLength, const unsigned char* iv,
            int keyType = keyAes256);
  // OFB output has the input's length; `output` must hold `outputSize` >=
  // `length` bytes. False when not ready or the cipher fails.
  bool encrypt(const unsigned char* input, int length, unsigned char* output, int outputSize,
               int* outputLength);
  // The same operation: OFB is its own inverse.
  bool decrypt(const unsigned char* input, int length, unsigned char* output, int outputSize,
               int* outputLength);

 private:
  int mode_ = 0;
  int keyType_ = keyAes256;
  bool ready_ = false;
  unsigned char key_[32] = {};
  unsigned char iv_[16] = {};
};

// AES-256-OFB of the text's bytes, written as Base64. Logs "aes encrypt fail".
bool aesOfb265Encrypt2Str(const unsigned char key[32], const unsigned char iv[16],
                          const std::string& plain, std::string& out);
// Base64-decodes the text and deciphers exactly the decoded bytes; the
// result is cut at the first NUL. False when nothing decodes or the cipher
// fails.
bool aesOfb265StrDecrypt(const unsigned char key[32], const unsigned char iv[16],
                         const std::string& base64, std::string& out);

}  // namespace Tou
}  // namespace Vornex
