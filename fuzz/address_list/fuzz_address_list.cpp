// Address lists of answers: an XML body read into a key map and turned into
// ICE candidates, a bare list with a chosen maximum, and an agent address.
// Every candidate is a terminated IPv4 literal with a valid port, never more
// than 16, and the identifier written back reads the same.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "P2PSDK/XmlBody.h"
#include "Proxy/P2PMessageParser.h"

using namespace Vornex::Tou;
using Vornex::DAZEzaruz::ICEConfig;

namespace {

void checkCandidates(const ICEConfig& config) {
  VX_FUZZ_CHECK(config.candidateCount >= 0 && config.candidateCount <= 16);
  for (int i = 0; i < config.candidateCount; ++i) {
    const auto& entry = config.candidates[i];
    VX_FUZZ_CHECK(std::memchr(entry.ip, '\0', sizeof entry.ip) != nullptr);
    in_addr parsed;
    VX_FUZZ_CHECK(inet_pton(AF_INET, entry.ip, &parsed) == 1);
    VX_FUZZ_CHECK(entry.port >= 1 && entry.port <= 65535);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::quietLogs();
  vxfuzz::Input in(data, size);
  int max = in.byte() % 20;
  std::string list = in.text(512);
  std::string agentText = in.text(128);
  std::string body = in.rest();

  ICEConfig config;
  std::memset(&config, 0, sizeof config);
  config.candidateCount = in.byte() % 17;
  CP2PMessageParser::string2Addr(list, config, max);
  VX_FUZZ_CHECK(config.candidateCount <= 16);

  MsgKeyMap fields;
  parseXmlBody(body, fields);
  CP2PMessageParser::msg2Addr(fields, config);
  checkCandidates(config);
  CP2PMessageParser::msg2Addr(fields, list, config);
  checkCandidates(config);

  MsgKeyMap written;
  CP2PMessageParser::addr2Msg(config, "1.2.3.4", 80, written);
  ICEConfig reread;
  std::memset(&reread, 0, sizeof reread);
  CP2PMessageParser::msg2Addr(written, reread);
  VX_FUZZ_CHECK(std::memcmp(reread.localId, config.localId, sizeof config.localId) == 0);

  AgentRecord agent;
  if (CP2PMessageParser::parseAgentAddr(agentText, agent) == 1)
    VX_FUZZ_CHECK(agent.port >= 1 && agent.port <= 65535);
  CP2PMessageParser::ipOfAddr(agentText);
  return 0;
}
