// The device's side of the client's password proof and of the enciphered
// local-address list, written from their definitions with OpenSSL alone.
#pragma once

#include <string>

namespace sim {

// Upper-case hex MD5 of "<user>:Login to <salt>:<password>".
std::string loginDigest(const std::string& user, const std::string& password,
                        const std::string& salt);
// Base64 of HMAC-SHA-256 keyed with the login digest text over
// nonce + createDate + third.
std::string devAuth(const std::string& digest, const std::string& nonce,
                    const std::string& createDate, const std::string& third);
// AES-256-OFB under PBKDF2-SHA-256(digest, nonce; 10 iterations when fast,
// else 20000) with the local-address vector; Base64 outside.
bool decryptLocalAddr(const std::string& digest, const std::string& nonce, bool fast,
                      const std::string& iv, const std::string& base64, std::string& plain);
std::string encryptLocalAddr(const std::string& digest, const std::string& nonce, bool fast,
                             const std::string& iv, const std::string& plain);
// Every octet of each "a.b.c.d" in "ip,ip,...:port" replaced by 255 - octet.
std::string complementAddrList(const std::string& text);

}  // namespace sim
