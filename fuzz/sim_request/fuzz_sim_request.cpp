// Requests as the simulated P2P server reads them: the message, its path
// word and device, the WSSE header and the Created time, in both dialects.
#include <string>

#include "FuzzSupport.h"
#include "SimWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::Input in(data, size);
  const sim::Dialect* dialect = sim::dialectTexts(in.flag() ? 2 : 0);
  std::string text = in.rest();
  sim::SimMessage request;
  if (!sim::parseRequest(text, request)) return 0;
  VX_FUZZ_CHECK(request.body.size() <= text.size());
  sim::pathWord(*dialect, request.url);
  sim::deviceOfUrl(*dialect, request.url);
  sim::WsseFields wsse;
  if (const std::string* value = request.header(dialect->wsseHeader)) {
    if (sim::parseWsse(*value, wsse)) {
      long long seconds = 0;
      sim::readIso(wsse.created, seconds);
      sim::wsseDigest(*dialect, wsse, "password");
    }
  }
  return 0;
}
