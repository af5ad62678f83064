/*
 * Wraps OpenSSL digest, MAC, key derivation, cipher, Base64 and random calls so that raw bytes go
 * in and come out as std::string. The functions share no state and need no order of calls.
 * pbkdf2Sha256 and aesOfb report failure as an empty string, whereas base64Decode returns a flag,
 * because empty text decodes validly to nothing.
 */
#include "SimCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace sim {

std::string sha1(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string md5(const std::string& bytes) {
  // The buffer fits any EVP digest; the call sets length to what it wrote, 16 bytes for MD5, and
  // only those are returned.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string hmacSha256(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string pbkdf2Sha256(const std::string& password, const std::string& salt, int iterations,
                         int length) {
  std::vector<unsigned char> out(static_cast<size_t>(length));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), length,
                        out.data()) != 1)
    return std::string();
  return std::string(out.begin(), out.end());
}

// OFB XORs the data with a keystream, so this one function both enciphers and deciphers: running
// it again with the same key and vector restores the input.
std::string aesOfb(const std::string& key, const std::string& iv, const std::string& bytes) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ofb()
                             : key.size() == 32 ? EVP_aes_256_ofb()
                                                : nullptr;
  if (!cipher || iv.size() != 16) return std::string();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(bytes.size() + 16);
  int updated = 0, finished = 0;
  // The chain stops at the first failing step, a null context included. The final call writes
  // after the bytes already produced, hence the offset by updated.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx, cipher, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &updated,
                              reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + updated, &finished) == 1;
  // Freed before the result is tested so that both outcomes release the context; a null one is
  // accepted.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::string();
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(updated + finished));
}

std::string base64Encode(const std::string& bytes) {
  // Every started group of 3 bytes becomes 4 characters, plus one byte for the terminating NUL: 4
  // bytes need 8 + 1. The returned length leaves the NUL out.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(length));
}

bool base64Decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "QQ=="
  // yields 3, less 2, leaving 1 byte. Non-empty text has at least 4 characters by now, so looking
  // at the second to last is in range.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  bytes.assign(reinterpret_cast<char*>(out.data()), static_cast<size_t>(length) - padding);
  return true;
}

std::string randomBytes(int count) {
  std::vector<unsigned char> out(static_cast<size_t>(count));
  if (count > 0) RAND_bytes(out.data(), count);
  return std::string(out.begin(), out.end());
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up still shift to an index of 0 to 15: 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace sim
