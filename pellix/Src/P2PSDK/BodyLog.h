// The form in which a message body may appear in a log line: secrets
// (DevAuth, RandSalt, Token, SoleAgentToken, ReusableAgentToken, Info) become
// "***", addresses (US, LocalAddr, PubAddr, PortMapAddr, Address, Agent,
// agentAddr, STUN) their Base64 log form; element names of both dialects.
// Every log line that quotes a body goes through it.
#pragma once

#include <cstddef>
#include <string>

namespace Vornex {
namespace Tou {

std::string bodyForLog(const char* body, size_t length);
std::string bodyForLog(const std::string& body);

}  // namespace Tou
}  // namespace Vornex
