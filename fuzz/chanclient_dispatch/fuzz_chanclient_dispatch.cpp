// The channel client's dispatch of received messages. The input is a
// sequence of messages, each: one flag byte (low nibble: the switch state,
// 0-9; bit 7: it came on the switch channel), a 16-bit length, the message.
// One client lives for the whole run; each input gets a fresh session, id
// kSessionId, on a fresh local connection with small buffers (so messages
// are written in part and queued). Nothing may read past a message; a
// session that has ended (DisConnect, Conn Timeout) never writes to its
// local connection again; data after the device's "DISC" never reaches it;
// and once the local end drains its socket, nothing stays queued and every
// byte of the data taken arrives (unless the session ended).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ChannelClientFuzz.h"
#include "FuzzSupport.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "Proxy/ProxyChannel.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/TouHeader.h"

using namespace Vornex::Tou;

namespace {

constexpr uint32_t kSessionId = 0x5E55101D;

// The client's own flush of queued sessions: it takes the delivery lock the
// channel's pool thread takes when the socket has room again, so the drain
// below never writes a queue that thread is writing.
class DrainableClient : public CProxyChannelClient {
public:
    using CProxyChannelClient::CProxyChannelClient;
    using CProxyChannelClient::flushPendingSessions;
};

DrainableClient& client()
{
    static DrainableClient* c = vxfuzz::loopbackChannelClient<DrainableClient>();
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

// A data message for the session that passes the reader's checks: its
// payload bytes (else 0).
size_t sessionPayload(const Vornex::Memory::CPacket& packet)
{
    if (!CProxyChannel::checkTouPacket(packet)) return 0;
    const TouHeader header = touReadHeader(packet.getBuffer());
    if (header.type != touTypeData || header.sessionId != kSessionId) return 0;
    return packet.size() - kTouHeaderSize;
}

// An acknowledgement for the session whose code ends it: "DISC", or any
// code but "CONN" and "SINV".
bool endsSession(const Vornex::Memory::CPacket& packet)
{
    if (!CProxyChannel::checkTouPacket(packet) || packet.size() < kTouHeaderSize + 4) return false;
    const TouHeader header = touReadHeader(packet.getBuffer());
    if (header.type != touTypeAck || header.sessionId != kSessionId) return false;
    const char* code = reinterpret_cast<const char*>(packet.getBuffer()) + kTouHeaderSize;
    return std::memcmp(code, "CONN", 4) != 0 && std::memcmp(code, "SINV", 4) != 0;
}

// Small buffers at both ends of the local connection.
void shrinkBuffers(int sessionEnd, int applicationEnd)
{
    const int small = 4096;
    ::setsockopt(sessionEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(applicationEnd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    DrainableClient& c = client();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    ProxySessionPtr session = c.createSession(kSessionId, 1200, "127.0.0.1", 80);
    session->setSock(SocketPtr(new Vornex::DAZEzaruz::Socket(pair[0], true)));
    session->setSendDiscOnClose(false);
    shrinkBuffers(pair[0], pair[1]);
    c.addSession(session);

    vxfuzz::Input in(data, size);
    bool hasEnded = false;  // once, for good
    size_t written = 0;
    size_t owed = 0;  // data taken before the "DISC" while the session lived
    bool heardDisc = false;
    while (in.left() > 0) {
        const uint8_t flags = in.byte();
        const std::string bytes = in.text(65535);
        c.setSwitchState((flags & 0x0F) % 10);
        Vornex::Memory::CPacket packet(bytes.size() + 1, 0);
        packet.resize(0);
        packet.putData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
        bool consumed = true;
        c.onTouPacket(packet, consumed, (flags & 0x80) != 0);
        if (consumed && !heardDisc && !hasEnded) owed += sessionPayload(packet);
        heardDisc = heardDisc || endsSession(packet);
        const size_t now = readWritten(pair[1]);
        VX_FUZZ_CHECK(!(hasEnded && now > 0));
        written += now;
        VX_FUZZ_CHECK(written <= owed);
        if (!hasEnded && ended(*session)) {
            // The pool's pass writes a session's queue, then ends it: what
            // it wrote before the end may still be unread here.
            written += readWritten(pair[1]);
            VX_FUZZ_CHECK(written <= owed);
            hasEnded = true;
        }
        c.setState(proxyChannelStateInit);  // a Fin must not end the next message's tunnel
    }
    // The application drains its socket: the queue empties (each round
    // writes what the socket takes, so the bound is never reached by a
    // queue that moves). The channel's pool thread writes too, and clears
    // the pending flag only after its last write returned: so each round
    // looks at the flag first and reads after, and the round that saw it
    // clear still reads what came before the clear.
    for (int round = 0; round < 100000; ++round) {
        const bool settled = session->hasNoPending() || ended(*session);
        c.flushPendingSessions();
        written += readWritten(pair[1]);
        if (settled) break;
    }
    VX_FUZZ_CHECK(session->hasNoPending() || ended(*session));
    VX_FUZZ_CHECK(written <= owed);
    VX_FUZZ_CHECK(ended(*session) || written == owed);
    c.eraseSession(kSessionId);
    session.reset();
    ::close(pair[1]);
    return 0;
}
