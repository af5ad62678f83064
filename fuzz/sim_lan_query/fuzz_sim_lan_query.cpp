// The LAN query as the simulated device reads it, in both dialects: a key
// it takes is written back into the query text and read again the same.
#include <string>

#include "FuzzSupport.h"
#include "SimDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::Input in(data, size);
  const sim::Dialect* dialect = sim::dialectTexts(in.flag() ? 2 : 0);
  std::string text = in.rest();
  std::string key;
  if (!sim::parseLanQuery(*dialect, text, key)) return 0;
  VX_FUZZ_CHECK(!key.empty() && key.size() < text.size());
  std::string again = std::string(dialect->getToken) + " " + dialect->deviceInfoPath + key +
                      " HTTP/1.1\r\n\r\n";
  VX_FUZZ_CHECK(again == text);
  std::string reread;
  VX_FUZZ_CHECK(sim::parseLanQuery(*dialect, again, reread) && reread == key);
  return 0;
}
