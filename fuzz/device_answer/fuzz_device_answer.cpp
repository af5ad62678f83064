// What the P2P client and the device-information cache read from the
// network besides the message codec: the "US" value of an online answer, a
// device's LAN answer with its device information decoded into a buffer of
// a chosen size, and an answer of the asynchronous path.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/DeviceAnswer.h"
#include "P2PSDK/DeviceInfo.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "P2PSDK/UsAddress.h"
#include "Util/SignalKeys.h"

using namespace Vornex::Tou;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::quietLogs();
  CSignalKeys::set(SignalSecret::deviceInfoKey, "fuzz-device-info-key-32-bytes!!!");
  CSignalKeys::set(SignalSecret::deviceInfoIv, "fuzz-devinfo-iv!");
  vxfuzz::Input in(data, size);
  int protoType = in.flag() ? 2 : 0;
  int zeroPort = in.flag() ? 8803 : 0;
  int bufferSize = in.u16() % 1024 + 1;
  std::string text = in.rest();

  std::string host;
  int port = 0;
  if (readUsAddress(text, "10.0.0.1", zeroPort, host, port) == usAddressOk) {
    VX_FUZZ_CHECK(port >= 1 && port <= 65535);
    VX_FUZZ_CHECK(host.size() < text.size() || host == "10.0.0.1");
  }

  DeviceAnswer answer;
  if (readDeviceAnswer(text.data(), static_cast<int>(text.size()), protoType, answer)) {
    VX_FUZZ_CHECK(answer.parsed > 0 && static_cast<size_t>(answer.parsed) <= text.size());
    VX_FUZZ_CHECK(answer.body.size() <= text.size());
    std::vector<char> buffer(static_cast<size_t>(bufferSize) + 1, '\x7f');
    if (parseDeviceInfo(answer.body.c_str(), buffer.data(), bufferSize))
      VX_FUZZ_CHECK(std::memchr(buffer.data(), '\0', static_cast<size_t>(bufferSize)) != nullptr);
    VX_FUZZ_CHECK(buffer[static_cast<size_t>(bufferSize)] == '\x7f');
  }

  SignalResponse response;
  if (readSignalResponse(text.data(), static_cast<int>(text.size()), protoType, response)) {
    int offset = 0;
    learnServerDate(response, offset);
  }
  return 0;
}
