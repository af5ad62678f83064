/*
 * Turns device user, password and random salt into a login digest, which then serves two purposes:
 * as HMAC key for the password proof, and as input to the key derivation for the local addresses.
 * Both address functions derive through the same helper, so the two directions agree only when
 * given identical inputs, `fast` included. Intermediate secrets are wiped as soon as they have
 * been used.
 */
#include "Util/DevicePasswordAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "P2PSDK/Common.h"
#include "P2PSDK/Kdf.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalDigest.h"
#include "Util/AesOfb.h"
#include "Util/SignalKeys.h"

namespace Vornex {
namespace Tou {
namespace {

// The derived key and the local-address vector, wiped when done.
struct LocalAddrKey {
  unsigned char key[32] = {};
  std::string iv;
  ~LocalAddrKey() {
    OPENSSL_cleanse(key, sizeof key);
    if (!iv.empty()) OPENSSL_cleanse(&iv[0], iv.size());
  }
  // Fills key from the digest and nonce, then fetches the vector. The digest is wiped before the
  // result is looked at, so failure clears it too. On false the members may be only partly filled
  // and must not be used.
  bool derive(const std::string& user, const std::string& password,
              const std::string& randSalt, const std::string& nonce, bool fast) {
    std::string digest = CDevicePasswordAuth::loginDigest(user, password, randSalt);
    bool ok = kdf256(digest, nonce, key, fast);
    OPENSSL_cleanse(&digest[0], digest.size());
    return ok && CSignalKeys::get(SignalSecret::localAddrIv, iv);
  }
  // Valid only after derive returned true: CSignalKeys::get has then supplied exactly the 16 bytes
  // that the cipher reads through this bare pointer.
  const unsigned char* vector() const { return reinterpret_cast<const unsigned char*>(iv.data()); }
};

}  // namespace

std::string CDevicePasswordAuth::loginDigest(const std::string& user, const std::string& password,
                                             const std::string& randSalt) {
  // User "admin", salt "abc" and password "pw" give "admin:Login to abc:pw". The fixed middle part
  // means text is never empty when it is wiped below.
  std::string text = user + ":Login to " + randSalt + ":" + password;
  std::string digest = calcMd5Str(text.data(), text.size(), true);
  OPENSSL_cleanse(&text[0], text.size());
  return digest;
}

std::string calcDevPwdAuth(const std::string& user, const std::string& password,
                           const std::string& randSalt, const std::string& nonce,
                           const std::string& createDate, const std::string& third) {
  // The HMAC key is the digest's text form, not its raw bytes, so a change of letter case would
  // change every proof.
  std::string key = CDevicePasswordAuth::loginDigest(user, password, randSalt);
  // Joined without separators, so the order is part of the result; an empty third adds nothing.
  std::string message = nonce + createDate + third;
  unsigned char mac[32];
  unsigned int macLength = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLength);
  OPENSSL_cleanse(&key[0], key.size());
  if (!ok || macLength != sizeof mac) return std::string();
  return base64Text(mac, sizeof mac);
}

bool CDevicePasswordAuth::encryptLocalIpAddr(const std::string& user, const std::string& password,
                                             const std::string& randSalt, const std::string& nonce,
                                             const std::string& plain, std::string& out,
                                             bool fast) {
  // The destructor wipes the key and vector on every return path below.
  LocalAddrKey k;
  if (!k.derive(user, password, randSalt, nonce, fast)) return false;
  if (!aesOfb265Encrypt2Str(k.key, k.vector(), plain, out)) {
    SIG_LOG(1, "encrypt local ip fail\n");
    return false;
  }
  return true;
}

// OFB carries no check value, so true means the text decoded and the cipher ran, not that the
// password matched.
bool CDevicePasswordAuth::decryptLocalIpAddr(const std::string& user, const std::string& password,
                                             const std::string& randSalt, const std::string& nonce,
                                             const std::string& base64, std::string& out,
                                             bool fast) {
  LocalAddrKey k;
  if (!k.derive(user, password, randSalt, nonce, fast)) return false;
  if (!aesOfb265StrDecrypt(k.key, k.vector(), base64, out)) {
    SIG_LOG(1, "decrypt local ip fail\n");
    return false;
  }
  return true;
}

}  // namespace Tou
}  // namespace Vornex
