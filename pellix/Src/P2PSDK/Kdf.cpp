/*
 * Checks the arguments, picks the digest and lets OpenSSL fill the caller's key; the 256-bit form
 * is a fixed setup of the same path.
 */
#include "P2PSDK/Kdf.h"

#include <openssl/evp.h>

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

int ToU_PKCS5_PBKDF2(const char* password, int passwordLength, const unsigned char* salt,
                     int saltLength, int iterations, int digest, int keyLength,
                     unsigned char* key) {
  // An empty password or salt is refused here, before OpenSSL runs, and key stays untouched.
  if (!password || passwordLength <= 0 || !salt || saltLength <= 0 || iterations <= 0 ||
      keyLength <= 0 || !key) {
    SIG_LOG(2,
            "param invalid. pass:%p, passlen:%d(>0), salt:%p, saltlen:%d(>0), iter:%d(>0), "
            "keylen:%d(>0), keyBuf:%p\n",
            static_cast<const void*>(password), passwordLength, static_cast<const void*>(salt),
            saltLength, iterations, keyLength, static_cast<void*>(key));
    return -1;
  }
  const EVP_MD* md = nullptr;
  if (digest == kdfDigestSha1) md = EVP_sha1();
  else if (digest == kdfDigestSha256) md = EVP_sha256();
  else {
    SIG_LOG(2, "the digest not support. digest:%d\n", digest);
    return -1;
  }
  // OpenSSL reports success as 1, so it is mapped to the 0 that callers test for.
  if (PKCS5_PBKDF2_HMAC(password, passwordLength, salt, saltLength, iterations, md, keyLength,
                        key) != 1) {
    SIG_LOG(1, "PKCS5 PBKDF2 HMAC\n");
    return -1;
  }
  return 0;
}

bool kdf256(const std::string& password, const std::string& salt, unsigned char key[32],
            bool fast) {
  // Passing data with its size keeps zero bytes inside the texts. The 32 in the parameter type is
  // not enforced by the language, so the caller must provide that room.
  int ret = ToU_PKCS5_PBKDF2(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), fast ? 10 : 20000,
                             kdfDigestSha256, 32, key);
  if (ret != 0) {
    SIG_LOG(1, "kdf256 fail, ret:%d\n", ret);
    return false;
  }
  return true;
}

}  // namespace Tou
}  // namespace Vornex
