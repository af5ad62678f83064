/*
 * Turns an answer's device-information blob into JSON text in steps that each end the work on
 * failure: decipher, parse, add the version, write. The buffer overload parses the XML into a key
 * map, calls the map overload and copies its text out, so both apply the same rules.
 */
#include "P2PSDK/DeviceInfo.h"

#include <cstring>

#include "P2PSDK/JsonAdapter.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/XmlBody.h"
#include "Util/AesOfb.h"
#include "Util/SignalKeys.h"

namespace Vornex {
namespace Tou {
namespace {

bool decipherBlob(const std::string& base64, std::string& plain) {
  std::string key, iv;
  return CSignalKeys::get(SignalSecret::deviceInfoKey, key) &&
         CSignalKeys::get(SignalSecret::deviceInfoIv, iv) &&
         aesOfb265StrDecrypt(reinterpret_cast<const unsigned char*>(key.data()),
                             reinterpret_cast<const unsigned char*>(iv.data()), base64, plain);
}

}  // namespace

bool parseDeviceInfo(const MsgKeyMap& body, std::string& json) {
  Json::Value info(Json::objectValue);
  auto blob = body.find(msgKeyInfo);
  // A missing or empty blob is no failure: info stays an empty object, to which the version may
  // still be added.
  if (blob == body.end()) {
    SIG_LOG(2, "no info, maybe different region for old devVersion\n");
  } else if (!blob->second.empty()) {
    std::string plain;
    if (!decipherBlob(blob->second, plain)) {
      SIG_LOG(1, "aes256 decrypt fail!\n");
      return false;
    }
    Json::Value parsed;
    // Only an object may go on, because the version is added below as a member.
    if (!readJsonText(plain, parsed) || !parsed.isObject()) {
      SIG_LOG(1, "parse devinfo json fail\n");
      return false;
    }
    info.swap(parsed);
  }
  auto version = body.find(msgKeyDevVersion);
  // Replaces a devp2pver the blob itself carried.
  if (version != body.end() && !version->second.empty()) info["devp2pver"] = version->second;
  if (!JsonFastWriter(json).write(info)) {
    SIG_LOG(1, "jsonDevInfo Writer fail!\n");
    return false;
  }
  return true;
}

bool parseDeviceInfo(const char* xmlBody, char* buffer, int size) {
  MsgKeyMap body;
  parseXmlBody(xmlBody, body);
  std::string json;
  if (!parseDeviceInfo(body, json)) return false;
  // One byte is kept for the NUL: 99 bytes of JSON fit a buffer of 100, 100 do not.
  if (!buffer || size <= 0 || json.size() > static_cast<size_t>(size) - 1) {
    SIG_LOG(1, "Buffer Overflow, need:%d, now:%d\n", static_cast<int>(json.size()), size);
    return false;
  }
  std::memcpy(buffer, json.c_str(), json.size() + 1);
  return true;
}

}  // namespace Tou
}  // namespace Vornex
