#include "P2PSDK/SignalDigest.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

namespace Vornex {
namespace Tou {

void sha1Digest(const void* bytes, size_t length, unsigned char out[20]) {
  EVP_Digest(bytes, length, out, nullptr, EVP_sha1(), nullptr);
}

std::string md5Hex(const void* bytes, size_t length, bool upper) {
  unsigned char d[16];
  EVP_Digest(bytes, length, d, nullptr, EVP_md5(), nullptr);
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64Text(const void* bytes, size_t length) {
  if (length == 0) return std::string();
  std::vector<unsigned char> out(4 * ((length + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), static_cast<const unsigned char*>(bytes),
                          static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

std::string base64Bytes(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) ||
                             text[n] == '+' || text[n] == '/'))
    ++n;
  std::string run = text.substr(0, n);
  while (run.size() % 4) run += '=';
  std::vector<unsigned char> out(run.size());
  int m = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(run.data()),
                          static_cast<int>(run.size()));
  if (m < 0) return std::string();
  size_t pad = (4 - n % 4) % 4;
  return std::string(reinterpret_cast<char*>(out.data()), m - pad);
}

}  // namespace Tou
}  // namespace Vornex
