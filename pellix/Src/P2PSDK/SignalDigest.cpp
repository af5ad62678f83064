/*
 * Wraps the hash and Base64 helpers of Utils so that text and decoded bytes come back as strings
 * of exact length, with an empty string for Base64 input that is empty or fails.
 */
#include "P2PSDK/SignalDigest.h"

#include <cctype>
#include <vector>

#include "Utils/Base64.h"
#include "Utils/Md5.h"
#include "Utils/Sha1.h"

namespace Vornex {
namespace Tou {

void sha1Digest(const void* bytes, size_t length, unsigned char out[20]) {
  Utils::CSha1 sha1;
  sha1.update(bytes, length);
  sha1.final(out, 20);
}

std::string md5Hex(const void* bytes, size_t length, bool upper) {
  Utils::CMd5 md5;
  md5.update(bytes, length);
  char hex[32];
  md5.hex(hex);
  std::string out(hex, sizeof hex);
  if (upper)
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string base64Text(const void* bytes, size_t length) {
  // The cap keeps the encoded size, about four thirds of the input, within int.
  if (length == 0 || length > static_cast<size_t>(0x3fffffff)) return std::string();
  int inLength = static_cast<int>(length);
  std::vector<char> out(static_cast<size_t>(Utils::base64EncodedSize(inLength)));
  int written = Utils::base64Encode(out.data(), static_cast<const char*>(bytes), inLength);
  // The count includes the closing NUL, which is dropped: 3 bytes give 4 characters, written is 5
  // and the string has 4.
  return written > 0 ? std::string(out.data(), static_cast<size_t>(written - 1)) : std::string();
}

std::string base64Bytes(const std::string& text) {
  std::vector<char> out(Utils::base64DecodedSize(text.c_str()));
  int decoded = Utils::base64Decode(out.data(), out.size(), text.c_str());
  // Built with an explicit length because decoded bytes may include zeros.
  return decoded > 0 ? std::string(out.data(), static_cast<size_t>(decoded)) : std::string();
}

}  // namespace Tou
}  // namespace Vornex
