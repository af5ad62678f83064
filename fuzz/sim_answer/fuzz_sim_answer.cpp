// Texts the simulated platform reads besides requests: a device's answer the
// server forwards (status, headers, body elements), link URLs naming a
// device, and the complemented address lists the simulated device reads.
#include <string>

#include "FuzzSupport.h"
#include "SimDeviceAuth.h"
#include "SimWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::Input in(data, size);
  const sim::Dialect* dialect = sim::dialectTexts(in.flag() ? 2 : 0);
  const std::string url = in.text(300);
  const std::string list = in.text(300);
  const std::string text = in.rest();
  sim::deviceOfUrl(*dialect, url);
  sim::pathWord(*dialect, url);
  const std::string flipped = sim::complementAddrList(list);
  VX_FUZZ_CHECK(flipped.size() <= list.size() + 16 * (list.size() / 8 + 1));
  int status = 0;
  sim::SimMessage answer;
  if (!sim::parseAnswer(text, status, answer)) return 0;
  VX_FUZZ_CHECK(status >= 0 && status <= 999);
  VX_FUZZ_CHECK(answer.body.size() <= text.size());
  std::string value;
  for (const char* name : {"PubAddr", "LocalAddr", "Identify", "ErrCode"})
    if (sim::bodyField(answer.body, name, value)) VX_FUZZ_CHECK(value.size() < answer.body.size());
  return 0;
}
