// The LAN device-information exchange: the query datagram a client
// broadcasts to UDP port 28591, and the reading of a device's answer.
#pragma once

#include <string>

namespace Vornex {
namespace Tou {

enum : int { deviceLanPort = 28591 };

// True when the device key may stand in the query's URL: not empty, no
// blanks or control characters, and short enough for a URL field.
bool isLanQueryKey(const std::string& key);
// "<GET-like token> <info path><key> HTTP/1.1\r\n\r\n" of the dialect;
// empty for a dialect without texts or a key isLanQueryKey refuses.
std::string lanDeviceInfoQuery(int protoType, const std::string& key);

struct DeviceAnswer {
  int parsed = 0;    // parseSignalMessage's result
  int status = 0;
  std::string body;  // the XML body, empty when there is none
};
// Reads one answer text. False when it does not parse (not an answer).
bool readDeviceAnswer(const char* text, int length, int protoType, DeviceAnswer& out);

}  // namespace Tou
}  // namespace Vornex
