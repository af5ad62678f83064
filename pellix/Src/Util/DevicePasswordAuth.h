// Proof of the device password without sending it, and encryption of the
// client's LAN addresses with a key only the device can derive. Both start
// from the login digest of device user, password and random salt.
#pragma once

#include <string>

namespace Vornex {
namespace Tou {

class CDevicePasswordAuth {
 public:
  // Upper-case MD5 text of "<user>:Login to <salt>:<password>".
  static std::string loginDigest(const std::string& user, const std::string& password,
                                 const std::string& randSalt);

  // AES-256-OFB of the address text under kdf256(login digest, nonce, fast)
  // and the local-address vector setting, as Base64.
  static bool encryptLocalIpAddr(const std::string& user, const std::string& password,
                                 const std::string& randSalt, const std::string& nonce,
                                 const std::string& plain, std::string& out, bool fast);
  static bool decryptLocalIpAddr(const std::string& user, const std::string& password,
                                 const std::string& randSalt, const std::string& nonce,
                                 const std::string& base64, std::string& out, bool fast);
};

// Base64 of HMAC-SHA-256 keyed with the login digest text over
// nonce + createDate + third; empty on failure.
std::string calcDevPwdAuth(const std::string& user, const std::string& password,
                           const std::string& randSalt, const std::string& nonce,
                           const std::string& createDate, const std::string& third = "");

}  // namespace Tou
}  // namespace Vornex
