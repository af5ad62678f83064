// The stream the simulated TCP relay agent reads before a bind: messages cut
// from arbitrary bytes in either dialect, then read as bind requests.
#include <string>

#include "FuzzSupport.h"
#include "SimTcpAgent.h"
#include "SimWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::Input in(data, size);
  const int dialect = in.flag() ? 2 : 0;
  std::string buffer = in.rest();
  for (int i = 0; i < 64; ++i) {
    const size_t before = buffer.size();
    std::string text;
    const int cut = sim::cutStreamMessage(buffer, dialect, "0123456789abcdef", text);
    if (cut <= 0) break;
    VX_FUZZ_CHECK(buffer.size() < before && text.size() <= before);
    sim::SimMessage request;
    if (!sim::parseRequest(text, request)) continue;
    long long cseq = 0;
    sim::readCseq(request.header("CSeq"), cseq);
    std::string token;
    if (sim::bodyField(request.body, "Token", token)) VX_FUZZ_CHECK(token.size() <= request.body.size());
  }
  return 0;
}
