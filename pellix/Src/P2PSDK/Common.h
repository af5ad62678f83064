// Small helpers shared by the signalling code, the link kinds, the proxy
// client and the peer transport: names of link kinds and transports, device
// keys and serials, attempt identifiers, MD5 texts and the Base64 forms in
// which ids and addresses appear in log lines.
#pragma once

#include <cstddef>
#include <string>

namespace Vornex {
namespace Tou {

// "Local", "P2P", "Relay", "TcpRelay", "All" for 0..4, else "unknown".
const char* linkTypeToString(int linkType);
// "PTCP" for 0, "NOLT" for 1, else "unknown".
const char* transTypeToString(int transType);

// pid + "@" + device id, or the device id alone when pid is empty; empty for
// an empty id.
std::string makeDeviceKey(const std::string& deviceId, const std::string& pid);
// The device serial of a key: the whole key for an empty pid, else the text
// after the first '@'. A key without '@' gives the whole key, is logged and
// returns false.
bool parseSn(const std::string& pid, const std::string& deviceKey, std::string& serial);
// Lower-case MD5 text identifying one link attempt of `owner`.
std::string makeP2pId(const void* owner);
// 32 hexadecimal digits of the MD5 of the bytes.
std::string calcMd5Str(const void* bytes, size_t length, bool upper = false);

// Base64 forms for log lines, so ids and addresses never appear in clear.
std::string encodeBase64Text(const std::string& text);
std::string maskAddressForLog(const std::string& ip, int port);
// The url with its last part Base64-encoded; the server-probe path and urls
// without '/' are returned unchanged.
std::string maskUrlForLog(const std::string& url, int protoType);

}  // namespace Tou
}  // namespace Vornex
