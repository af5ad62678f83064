/*
 * Holds the link time-out, which starts at 10000 ms, and gives link error codes their texts.
 */
#include "P2PSDK/LinkRecords.h"

namespace Vornex {
namespace Tou {

std::atomic<uint32_t> linkTimeoutMs{10000};

// The results are string literals: they stay valid for the whole run and must not be freed.
const char* linkErrorToString(int code) {
  switch (code) {
    case linkErrSuccess: return "success";
    case linkErrFail: return "fail";
    case linkErrUnauthorized: return "unauthorized";
    case linkErrDeviceOffline: return "device offline";
    case linkErrRequestTimeout: return "request timeout";
    case linkErrRemoteClose: return "remote close";
    case linkErrStunFail: return "stun fail";
    case linkErrIceFail: return "ice fail";
    case linkErrP2pChannelTimeout: return "p2pchannel timeout";
    case linkErrRelayStartTimeout: return "relaystart timeout";
    case linkErrRelayAgentFail: return "relayagent fail";
    case linkErrRelayAgentTimeout: return "relayagent timeout";
    case linkErrGetRelayFail: return "get relay fail";
    case linkErrGetRelayTimeout: return "get relay timeout";
    case linkErrBindTokenFail: return "bind token fail";
    case linkErrBindTokenTimeout: return "bind token timeout";
    // Codes without a case end here, for example linkErrIceThreadFail (8) and everything from 18
    // up.
    default: return "unknown";
  }
}

}  // namespace Tou
}  // namespace Vornex
