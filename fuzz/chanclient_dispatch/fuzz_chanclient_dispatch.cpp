// The channel client's dispatch of one received message. Byte 0 of the
// input picks the switch state (low nibble, 0-9) and whether the message
// came on the switch channel (bit 7); the rest is the message. One client
// with one session lives for the whole run; nothing may read past the
// message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "FuzzSupport.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"

using namespace Vornex::Tou;

namespace {

CProxyChannelClient& client()
{
    static CProxyChannelClient* c = [] {
        LinkThroughResult result;
        result.socket = SocketPtr(new Vornex::DAZEzaruz::Socket(1));
        Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
        result.socket->bind(local);
        result.connInfo.fd = result.socket->getFd();
        std::strcpy(result.connInfo.local.ip, "127.0.0.1");
        result.connInfo.local.port = local.getPort();
        std::strcpy(result.connInfo.remote.ip, "127.0.0.1");
        result.connInfo.remote.port = local.getPort();
        result.deviceKey = "fuzz@device";
        P2PServerInfo server;
        Vornex::Memory::SharedPtr<CProxyClientConfig> config(new CProxyClientConfig());
        auto* made = new CProxyChannelClient(result, linkThroughRelay, server, config, TraversalCallback(),
                                             TraversalExCallback());
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0)
            made->createTcpSession(SocketPtr(new Vornex::DAZEzaruz::Socket(pair[0], true)), 0, "127.0.0.1", 80);
        return made;
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size == 0) return 0;
    CProxyChannelClient& c = client();
    c.setSwitchState((data[0] & 0x0F) % 10);
    Vornex::Memory::CPacket packet(size, 0);
    packet.resize(0);
    if (size > 1) packet.putData(data + 1, size - 1);
    bool consumed = true;
    c.onTouPacket(packet, consumed, (data[0] & 0x80) != 0);
    c.setState(proxyChannelStateInit);  // a Fin must not end the next input's tunnel
    return 0;
}
