// One tunnel message as a channel delivers it: the two checks every reader
// applies, and a session given what passes (data to its socket, the device's
// acknowledgements with their handshake block). The checks must agree with
// each other, and nothing may read past the packet.
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "Memory/Packet.h"
#include "Proxy/ProxyChannel.h"
#include "Proxy/ProxySession.h"

using namespace Vornex::Tou;

namespace {

int sendNothing(Vornex::Memory::CPacket&) { return 0; }
int handshake(uint32_t, const ChannelHandshakeInfo&) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    Vornex::Memory::CPacket packet(size == 0 ? 1 : size, 0);
    packet.resize(0);
    if (size > 0) packet.putData(data, size);

    const bool valid = CProxyChannel::checkTouPacket(packet);
    const bool sessionData = CProxyChannel::isSessionData(packet);
    if (size < 12 && (valid || sessionData)) abort();
    if (!valid) return 0;

    SessionCallbacks callbacks;
    callbacks.send.setFunction(&sendNothing);
    callbacks.handshake.setFunction(&handshake);
    CProxySession session(1, callbacks, "127.0.0.1", 80, 1200);
    session.setSendDiscOnClose(false);
    session.setState(sessionConnSuccess);
    bool taken = true;
    session.onData(packet, taken);
    session.flushPending();
    return 0;
}
