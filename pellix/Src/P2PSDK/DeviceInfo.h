// Decoding of the device-information blob of a device-information answer:
// "Info" ("DevInfo") is Base64 of AES-256-OFB of a JSON object under the
// device-information key and vector (Util/SignalKeys.h); "DevVersion" is
// added to it as "devp2pver".
#pragma once

#include <string>

#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// The compact JSON text (with its closing line feed). False when the blob
// does not decipher, is not a JSON object, or the text cannot be written.
bool parseDeviceInfo(const MsgKeyMap& body, std::string& json);
// The same from an XML body text into a buffer of `size` bytes; false also
// when the text and its NUL do not fit ("Buffer Overflow").
bool parseDeviceInfo(const char* xmlBody, char* buffer, int size);

}  // namespace Tou
}  // namespace Vornex
