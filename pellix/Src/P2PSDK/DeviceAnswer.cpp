/*
 * Builds the query from the dialect's own token and path, and copies a parsed answer into plain
 * values for the caller.
 */
#include "P2PSDK/DeviceAnswer.h"

#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {
namespace {

// sizeof does not run its operand, so no message is built here.
const size_t kUrlFieldSize = sizeof(SignalMessage().url);

}  // namespace

bool isLanQueryKey(const std::string& key) {
  if (key.empty() || key.size() >= kUrlFieldSize) return false;
  if (!isSafeSignalText(key.data(), key.size())) return false;
  return key.find(' ') == std::string::npos;
}

std::string lanDeviceInfoQuery(int protoType, const std::string& key) {
  const char* token = dialectGetToken(protoType);
  const char* path = dialectUrlPath(protoType, urlDeviceInfo);
  if (!token || !path || !isLanQueryKey(key)) return std::string();
  // Path and key share one URL field: each may fit alone, yet their sum must stay below its size.
  if (std::string(path).size() + key.size() >= kUrlFieldSize) return std::string();
  return std::string(token) + " " + path + key + " HTTP/1.1\r\n\r\n";
}

bool readDeviceAnswer(const char* text, int length, int protoType, DeviceAnswer& out) {
  // Reset first, so a failed read leaves no status or body from an earlier answer.
  out = DeviceAnswer();
  SignalMessage message;
  out.parsed = parseSignalMessage(&message, text, length, protoType);
  if (out.parsed <= 0) return false;
  out.status = message.status;
  if (message.body && message.contentLength > 0)
    out.body.assign(message.body, static_cast<size_t>(message.contentLength));
  return true;
}

}  // namespace Tou
}  // namespace Vornex
