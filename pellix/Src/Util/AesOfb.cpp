/*
 * Runs AES-OFB over caller-supplied buffers and adds two AES-256 helpers that carry the cipher
 * bytes as Base64 text. An object must pass init before encrypt or decrypt will work; each call
 * then builds its own OpenSSL context from the stored key and vector, so no stream position
 * survives between calls. The helpers use a fresh object per call and leave `out` untouched on
 * failure.
 */
#include "Util/AesOfb.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalDigest.h"

namespace Vornex {
namespace Tou {

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
CAesOfb::~CAesOfb() { OPENSSL_cleanse(key_, sizeof key_); }

bool CAesOfb::init(int mode, const unsigned char* key, size_t keyLength,
                   const unsigned char* iv, int keyType) {
  // Cleared before the checks, so a failed second init also stops the object from working with its
  // earlier key.
  ready_ = false;
  size_t wanted = keyType != keyAes128 ? 32 : 16;
  if (!key || !iv || keyLength != wanted) return false;
  mode_ = mode;
  keyType_ = keyType;
  // Zeroed first so that a 16-byte key following a 32-byte one leaves none of the older key in the
  // upper half.
  std::memset(key_, 0, sizeof key_);
  std::memcpy(key_, key, wanted);
  std::memcpy(iv_, iv, sizeof iv_);
  ready_ = true;
  return true;
}

bool CAesOfb::encrypt(const unsigned char* input, int length, unsigned char* output,
                      int outputSize, int* outputLength) {
  if (!ready_ || !input || !output || !outputLength || length < 0 || outputSize < length)
    return false;
  const EVP_CIPHER* cipher = nullptr;
  if (keyType_ == keyAes128) cipher = EVP_aes_128_ofb();
  else if (keyType_ == keyAes256) cipher = EVP_aes_256_ofb();
  else return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int updated = 0, finished = 0;
  // OFB is a stream mode, so no padding is added: 9 bytes in give updated = 9 and finished = 0.
  // The && chain stops at the first failing step, and the context is freed either way.
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key_, iv_) == 1 &&
            EVP_EncryptUpdate(ctx, output, &updated, input, length) == 1 &&
            EVP_EncryptFinal_ex(ctx, output + updated, &finished) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *outputLength = updated + finished;
  return ok;
}

bool CAesOfb::decrypt(const unsigned char* input, int length, unsigned char* output,
                      int outputSize, int* outputLength) {
  return encrypt(input, length, output, outputSize, outputLength);
}

bool aesOfb265Encrypt2Str(const unsigned char key[32], const unsigned char iv[16],
                          const std::string& plain, std::string& out) {
  CAesOfb aes;
  // The extra byte keeps data() non-null for an empty text, since encrypt refuses a null output.
  std::vector<unsigned char> cipher(plain.size() + 1);
  int length = 0;
  if (!aes.init(2, key, 32, iv, CAesOfb::keyAes256) ||
      !aes.encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                   static_cast<int>(plain.size()), cipher.data(),
                   static_cast<int>(cipher.size()), &length)) {
    SIG_LOG(1, "aes encrypt fail\n");
    return false;
  }
  out = base64Text(cipher.data(), static_cast<size_t>(length));
  return true;
}

bool aesOfb265StrDecrypt(const unsigned char key[32], const unsigned char iv[16],
                         const std::string& base64, std::string& out) {
  std::string cipher = base64Bytes(base64);
  if (cipher.empty()) {
    SIG_LOG(1, "decode base64 fail\n");
    return false;
  }
  CAesOfb aes;
  std::vector<unsigned char> plain(cipher.size());
  int length = 0;
  if (!aes.init(2, key, 32, iv, CAesOfb::keyAes256) ||
      !aes.decrypt(reinterpret_cast<const unsigned char*>(cipher.data()),
                   static_cast<int>(cipher.size()), plain.data(),
                   static_cast<int>(plain.size()), &length)) {
    SIG_LOG(1, "aes decrypt fail\n");
    return false;
  }
  // The buffer has no terminator of its own, so the search is bounded by length. With 11
  // deciphered bytes and a NUL at index 8, kept is 8; with no NUL, all 11 stay.
  const unsigned char* nul =
      static_cast<const unsigned char*>(std::memchr(plain.data(), 0, static_cast<size_t>(length)));
  size_t kept = nul ? static_cast<size_t>(nul - plain.data()) : static_cast<size_t>(length);
  out.assign(reinterpret_cast<const char*>(plain.data()), kept);
  return true;
}

}  // namespace Tou
}  // namespace Vornex
