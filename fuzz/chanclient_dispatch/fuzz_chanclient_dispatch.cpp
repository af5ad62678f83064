// The channel client's dispatch of received messages. The input is a
// sequence of messages, each: one flag byte (low nibble: the switch state,
// 0-9; bit 7: it came on the switch channel), a 16-bit length, the message.
// One client lives for the whole run; each input gets a fresh session, id
// kSessionId, on a fresh local connection. Nothing may read past a message,
// and a session that has ended (DisConnect, Conn Timeout) never writes to
// its local connection again.
#include <fcntl.h>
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

constexpr uint32_t kSessionId = 0x5E55101D;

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
        return new CProxyChannelClient(result, linkThroughRelay, server, config, TraversalCallback(),
                                       TraversalExCallback());
    }();
    return *c;
}

bool ended(CProxySession& session)
{
    const int state = session.getState();
    return state == sessionDisconnect || state == sessionConnTimeout;
}

// Everything the session wrote to the local connection so far.
size_t readWritten(int fd)
{
    size_t total = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    CProxyChannelClient& c = client();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    ProxySessionPtr session = c.createSession(kSessionId, 1200, "127.0.0.1", 80);
    session->setSock(SocketPtr(new Vornex::DAZEzaruz::Socket(pair[0], true)));
    session->setSendDiscOnClose(false);
    c.addSession(session);

    vxfuzz::Input in(data, size);
    bool hasEnded = false;  // once, for good
    while (in.left() > 0) {
        const uint8_t flags = in.byte();
        const std::string bytes = in.text(65535);
        c.setSwitchState((flags & 0x0F) % 10);
        Vornex::Memory::CPacket packet(bytes.size() + 1, 0);
        packet.resize(0);
        packet.putData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
        bool consumed = true;
        c.onTouPacket(packet, consumed, (flags & 0x80) != 0);
        const size_t written = readWritten(pair[1]);
        VX_FUZZ_CHECK(!(hasEnded && written > 0));
        hasEnded = hasEnded || ended(*session);
        c.setState(proxyChannelStateInit);  // a Fin must not end the next message's tunnel
    }
    c.eraseSession(kSessionId);
    session.reset();
    ::close(pair[1]);
    return 0;
}
