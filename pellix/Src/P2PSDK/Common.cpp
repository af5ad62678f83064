/*
 * Gives the signalling code its names, keys, identifiers and log forms as free functions that
 * share no state in this code. makeDeviceKey joins at the '@' where parseSn cuts, and both masking
 * functions build on encodeBase64Text.
 */
#include "P2PSDK/Common.h"

#include <cstdio>

#include "Infra3/Time.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalDigest.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

const char* linkTypeToString(int linkType) {
  static const char* const kNames[] = {"Local", "P2P", "Relay", "TcpRelay", "All"};
  // 4 is the last index of kNames, so a name added there needs this bound raised too.
  return linkType >= 0 && linkType <= 4 ? kNames[linkType] : "unknown";
}

const char* transTypeToString(int transType) {
  if (transType == 0) return "PTCP";
  if (transType == 1) return "NOLT";
  return "unknown";
}

std::string makeDeviceKey(const std::string& deviceId, const std::string& pid) {
  if (deviceId.empty()) return std::string();
  return pid.empty() ? deviceId : pid + "@" + deviceId;
}

// pid is only tested for being empty, not compared with the key's prefix: with any pid set,
// "ab@123" gives "123".
bool parseSn(const std::string& pid, const std::string& deviceKey, std::string& serial) {
  if (pid.empty()) {
    serial = deviceKey;
    return true;
  }
  size_t at = deviceKey.find('@');
  if (at == std::string::npos) {
    serial = deviceKey;
    SIG_LOG(1, "cut did fail, did[%s]\n", encodeBase64Text(deviceKey).c_str());
    return false;
  }
  serial = deviceKey.substr(at + 1);
  return true;
}

std::string makeP2pId(const void* owner) {
  unsigned long long ms = Vornex::Infra::monotonicMilliseconds();
  char text[256];
  // The owner's address is only printed into the text, never followed.
  std::snprintf(text, sizeof text, "%d%p%llu", generateCSeq(), owner, ms);
  return calcMd5Str(text, std::char_traits<char>::length(text), false);
}

std::string calcMd5Str(const void* bytes, size_t length, bool upper) {
  return md5Hex(bytes, length, upper);
}

std::string encodeBase64Text(const std::string& text) {
  return base64Text(text.data(), text.size());
}

std::string maskAddressForLog(const std::string& ip, int port) {
  return encodeBase64Text(ip + "-" + std::to_string(port));
}

std::string maskUrlForLog(const std::string& url, int protoType) {
  const char* probe = dialectUrlPath(protoType, urlServerProbe);
  // Compared only when the dialect gives a probe path, since probe may be null.
  if (probe && url == probe) return url;
  size_t slash = url.rfind('/');
  if (slash == std::string::npos) return url;
  // "/a/b/77" keeps "/a/b/" in clear and only "77" is encoded.
  return url.substr(0, slash + 1) + encodeBase64Text(url.substr(slash + 1));
}

}  // namespace Tou
}  // namespace Vornex
