#pragma once
// Configuration of one STUN client, as the link layer hands it to
// IStunClient::setConfig.
#include "StunClient/StunResult.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

// (ok, result, user)
typedef Utils::TDelegate<void(bool, DAZEzaruz::StunResult*, void*)> StunResultHandler;

struct StunConfig {
    StunConfig() : fd(0), serverPort(3478), async(0), timeoutMs(10000), user(nullptr), invert(0)
    {
        // Starts empty rather than indeterminate, so a copy never carries an
        // unterminated text into an address lookup.
        serverIp[0] = '\0';
    }

    int fd;               // datagram socket to send from (0 is refused by the client)
    char serverIp[128];   // STUN server address text
    int serverPort;
    int async;            // non-zero: run on the client's own event driver
    int timeoutMs;        // capped at 10000 by the client
    StunResultHandler handler;
    void* user;           // handed back to the handler
    int invert;           // 1: every datagram byte is inverted on the wire
};

}  // namespace Tou
}  // namespace Vornex
