// Device-information answers: an XML body decoded into a buffer of a chosen
// size, and arbitrary text enciphered as a real blob so the JSON reader sees
// it. The output is always terminated inside the buffer.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/DeviceInfo.h"
#include "P2PSDK/SignalDigest.h"
#include "Util/AesOfb.h"
#include "Util/SignalKeys.h"

using namespace Vornex::Tou;

namespace {
const char kKey[] = "fuzz-device-info-key-32-bytes!!!";
const char kIv[] = "fuzz-devinfo-iv!";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::quietLogs();
  CSignalKeys::set(SignalSecret::deviceInfoKey, kKey);
  CSignalKeys::set(SignalSecret::deviceInfoIv, kIv);
  vxfuzz::Input in(data, size);
  int bufferSize = in.u16() % 2048 + 1;
  bool asBlob = in.flag();
  std::string text = in.rest();

  std::string xml = text;
  if (asBlob) {
    std::string blob;
    if (!aesOfb265Encrypt2Str(reinterpret_cast<const unsigned char*>(kKey),
                              reinterpret_cast<const unsigned char*>(kIv), text, blob))
      return 0;
    xml = "<body><Info>" + blob + "</Info><DevVersion>6.7.15</DevVersion></body>";
  }
  std::vector<char> buffer(static_cast<size_t>(bufferSize) + 1, 'x');
  buffer.back() = '\0';
  if (parseDeviceInfo(xml.c_str(), buffer.data(), bufferSize))
    VX_FUZZ_CHECK(std::memchr(buffer.data(), '\0', static_cast<size_t>(bufferSize)) != nullptr);
  return 0;
}
