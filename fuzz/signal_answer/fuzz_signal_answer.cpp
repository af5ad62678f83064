// One received answer datagram: deciphered as dialect 2 does, read into a
// queued answer in either dialect, its Date read, and its body written in
// the masked log form.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/BodyLog.h"
#include "P2PSDK/IsoTime.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "P2PSDK/SignalCipher.h"

using namespace Vornex::Tou;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::quietLogs();
  vxfuzz::Input in(data, size);
  bool enciphered = in.flag();
  int dialect = in.flag() ? 2 : 0;
  std::string datagram = in.rest();
  std::vector<char> buffer(datagram.begin(), datagram.end());
  buffer.push_back('\0');
  int length = static_cast<int>(datagram.size());
  if (enciphered) {
    if (!aesOfb128Decrypt(buffer.data(), length, "fuzz-mode2-key!!")) return 0;
    VX_FUZZ_CHECK(length == static_cast<int>(datagram.size()) - 16);
  }
  SignalResponse response;
  if (readSignalResponse(buffer.data(), length, dialect, response)) {
    parseIsoTime(response.date.c_str());
    for (const auto& field : response.body) bodyForLog(field.second);
  }
  bodyForLog(buffer.data(), static_cast<size_t>(length));
  return 0;
}
