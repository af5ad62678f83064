/*
 * Derives the login digest, the proof built on it and the encrypted or complemented forms of the
 * local-address list. The digest feeds both the HMAC and the PBKDF2 key, so it comes first, and
 * both ends must use the same salt and nonce. The functions share no state.
 */
#include "SimDeviceAuth.h"

#include <cstdio>

#include "SimCrypto.h"

namespace sim {

namespace {

std::string addrKey(const std::string& digest, const std::string& nonce, bool fast) {
  return pbkdf2Sha256(digest, nonce, fast ? 10 : 20000, 32);
}

std::string upper(std::string text) {
  // Only a to f need raising, since the input is hex.
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::string loginDigest(const std::string& user, const std::string& password,
                        const std::string& salt) {
  // Case matters: this text, not the raw MD5 bytes, keys the later HMAC and PBKDF2.
  return upper(hex(md5(user + ":Login to " + salt + ":" + password)));
}

std::string devAuth(const std::string& digest, const std::string& nonce,
                    const std::string& createDate, const std::string& third) {
  return base64Encode(hmacSha256(digest, nonce + createDate + third));
}

bool decryptLocalAddr(const std::string& digest, const std::string& nonce, bool fast,
                      const std::string& iv, const std::string& base64, std::string& plain) {
  std::string bytes;
  if (iv.size() != 16 || !base64Decode(base64, bytes) || bytes.empty()) return false;
  std::string key = addrKey(digest, nonce, fast);
  if (key.empty()) return false;
  // OFB applies the same keystream both ways, so encryptLocalAddr makes the identical call.
  plain = aesOfb(key, iv, bytes);
  return !plain.empty();
}

std::string encryptLocalAddr(const std::string& digest, const std::string& nonce, bool fast,
                             const std::string& iv, const std::string& plain) {
  std::string key = addrKey(digest, nonce, fast);
  if (key.empty() || iv.size() != 16) return std::string();
  return base64Encode(aesOfb(key, iv, plain));
}

std::string complementAddrList(const std::string& text) {
  size_t colon = text.rfind(':');
  std::string ips = colon == std::string::npos ? text : text.substr(0, colon);
  std::string out;
  size_t start = 0;
  while (start <= ips.size()) {
    size_t comma = ips.find(',', start);
    std::string ip = ips.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
        b < 256 && c < 256 && d < 256) {
      char flipped[32];
      std::snprintf(flipped, sizeof flipped, "%u.%u.%u.%u", 255 - a, 255 - b, 255 - c, 255 - d);
      if (!out.empty()) out += ",";
      out += flipped;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return colon == std::string::npos ? out : out + text.substr(colon);
}

}  // namespace sim
