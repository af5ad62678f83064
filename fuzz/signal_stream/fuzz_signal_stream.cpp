// TCP stream of signalling answers: the input is cut into reads of varying
// size and fed to the stream reader in clear (dialect 0) or enciphered
// (dialect 2). Every message it hands out is one complete message, and it
// never keeps more than its buffer.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/SignalStreamReader.h"
#include "Util/SignalKeys.h"

using namespace Vornex::Tou;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::quietLogs();
  CSignalKeys::set(SignalSecret::mode2Key, "fuzz-mode2-key!!");
  vxfuzz::Input in(data, size);
  int dialect = in.flag() ? 2 : 0;
  CSignalStreamReader reader(dialect);
  while (in.left() > 0) {
    std::string read = in.text(4096);
    std::vector<std::string> messages;
    reader.feed(read.data(), static_cast<int>(read.size()), messages);
    for (const std::string& text : messages) {
      SignalMessage message;
      VX_FUZZ_CHECK(parseSignalMessage(&message, text.data(), static_cast<int>(text.size()),
                                       dialect) == static_cast<int>(text.size()));
    }
    VX_FUZZ_CHECK(reader.pending() <= CSignalStreamReader::maxTextBytes + 16);
    VX_FUZZ_CHECK(reader.freeSpace() >= 0);
  }
  return 0;
}
