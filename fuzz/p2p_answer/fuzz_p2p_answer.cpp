// A "p2p-channel" answer as the P2P link reads it: the answer text, then what
// its body brings (candidates, the device's id, NAT values, transport,
// policy, public address), with the device login and signalling version
// taken from the input.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Client/P2PChannelAnswer.h"
#include "FuzzSupport.h"
#include "P2PSDK/P2PSDKChannelClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::quietLogs();
  static const bool ivSet = [] {
    ::setenv("PELLIX_LOCALADDR_IV", "fuzzAddrVector-1", 0);
    return true;
  }();
  (void)ivSet;
  vxfuzz::Input in(data, size);
  const int dialect = in.flag() ? 2 : 0;
  const std::string user = in.text(32);
  const std::string password = in.text(32);
  const std::string salt = in.text(32);
  const std::string sVersion = in.flag() ? "1.1.0" : in.text(16);  // mostly the fast key
  const std::string text = in.rest();
  Vornex::Tou::SignalResponse response;
  if (!Vornex::Tou::readSignalResponse(text.data(), static_cast<int>(text.size()), dialect,
                                       response))
    return 0;
  Vornex::Tou::P2PChannelAnswer answer =
      Vornex::Tou::readP2PChannelAnswer(response.body, user, password, salt, sVersion);
  VX_FUZZ_CHECK(answer.remote.candidateCount >= 0 && answer.remote.candidateCount <= 16);
  VX_FUZZ_CHECK(answer.addressesRead == (answer.remote.candidateCount > 0));
  VX_FUZZ_CHECK(std::memcmp(answer.remote.peerId, answer.remote.localId, 8) == 0);
  for (int i = 0; i < answer.remote.candidateCount; ++i) {
    const auto& entry = answer.remote.candidates[i];
    VX_FUZZ_CHECK(std::memchr(entry.ip, '\0', sizeof entry.ip) != nullptr);
    VX_FUZZ_CHECK(entry.port >= 1 && entry.port <= 65535);
  }
  VX_FUZZ_CHECK(!answer.policy.empty() || answer.hasPolicy);
  VX_FUZZ_CHECK(answer.publicIp.find(':') == std::string::npos);
  return 0;
}
