// The channel client's upkeep as the product runs it, driven by the input:
// a fresh tunnel over a stand-in main channel (it holds the device's
// messages until the client reads them, as a channel's readable callback
// does), up to three connected sessions, each on a real loopback TCP
// connection with small buffers, and the link clock of the test's. Each step
// of the input is one of:
//   the device's message into the main channel: data for a session (its
//   bytes a pattern of the session and the offset), its "DISC", "CONN", a
//   keep-alive, the device's Fin; the main channel read (readable); the
//   main channel broken; the local reader taking up to N bytes or not; the
//   local application shutting its write side (a half-close) or closing;
//   the pool's pass over the local sockets (readSessions, which sees a
//   close or half-close);
//   the link clock stepped; heartbeat (every tick); the login's
//   checkTunnels (once a second), which takes an ended tunnel off its port
//   and drains it until it lets it go.
// Held on every input, besides memory safety:
//   - what a local reader gets is a byte-exact beginning of what the device
//     sent for its session (the pattern at each offset, never past it);
//   - a local end reads its end of stream (a FIN) only when the stream
//     ended whole: the device said "DISC" for the session and every byte it
//     sent before reached the reader. A reset is always allowed.
// After the input the readers read and the clock runs on in 1 s steps of
// heartbeat and check, at most 600 of them, until the tunnel is let go (or,
// while it stays up, until ten steps moved nothing); then the login's end
// destroys what is left, and what the readers read then is held alike.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "ChannelClientFuzz.h"
#include "FakeChannel.h"
#include "FuzzSupport.h"
#include "LocalTcp.h"
#include "Memory/Packet.h"
#include "Net/LinkClock.h"
#include "PTCP/P2pChannelMng.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/TouHeader.h"
#include "Proxy/TunnelChecks.h"

using namespace Vornex::Tou;
using Vornex::Memory::CPacket;

namespace {

constexpr uint16_t kPort = 18080;
constexpr size_t kMaxSessions = 3;
constexpr uint32_t kMainId = 100;

std::atomic<uint64_t> g_now{1000000};
uint64_t readClock() { return g_now.load(); }

// The stand-in main channel: the device's messages wait in it until the
// client reads them (recv peeks the front one, popRecv drops it).
class HeldChannel : public ProxyTest::FakeChannel {
public:
    HeldChannel() : FakeChannel(kMainId) { writable = 1 << 20; }
    bool heartbeatDue() override { return false; }
    void push(const CPacket& message)
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back(message);
    }
    int recv(CPacket& packet) override
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty()) return -1;
        packet = m_queue.front();
        return static_cast<int>(packet.size());
    }
    void popRecv() override
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty()) m_queue.pop_front();
    }

private:
    std::mutex m_queueLock;
    std::deque<CPacket> m_queue;
};

class UpkeptClient : public CProxyChannelClient {
public:
    using CProxyChannelClient::CProxyChannelClient;
    std::vector<uint32_t> sessionIds()
    {
        std::vector<uint32_t> ids;
        Vornex::Infra::CMutexGuard guard(m_sessionLock);
        for (auto& entry : m_sessions) ids.push_back(entry.first);
        return ids;
    }
};

// The device's message as its end writes it: the 12-byte header, then the body.
CPacket deviceMessage(TouType type, uint32_t sessionId, const std::string& body, uint16_t length)
{
    CPacket packet(kTouHeaderSize + body.size() + 1, 0);
    packet.resize(0);
    uint8_t header[kTouHeaderSize];
    touWriteHeader(header, type, length, sessionId);
    packet.putData(header, kTouHeaderSize);
    if (!body.empty()) packet.putData(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()));
    return packet;
}

char patternAt(size_t session, uint64_t offset) { return static_cast<char>((offset * 131 + session * 17 + offset / 251) & 0xFF); }

struct Local {
    std::unique_ptr<tunnelbench::LocalTcpPair> pair;
    uint32_t id = 0;
    uint64_t sent = 0;       // data bytes the device sent before its "DISC"
    bool discSent = false;   // the device said "DISC"
    uint64_t got = 0;        // bytes the reader took
    bool ended = false;      // its end read (FIN or reset)
    bool closed = false;     // the application closed it
};

// The reader takes up to `most` bytes without waiting; checks each.
void take(Local& l, size_t index, size_t most)
{
    char buf[8192];
    while (!l.ended && !l.closed && most > 0) {
        const ssize_t n = ::recv(l.pair->peer, buf, std::min(sizeof buf, most), MSG_DONTWAIT);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) VX_FUZZ_CHECK(buf[i] == patternAt(index, l.got + static_cast<uint64_t>(i)));
            l.got += static_cast<uint64_t>(n);
            VX_FUZZ_CHECK(l.got <= l.sent);
            most -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            // A FIN: the stream ended whole.
            VX_FUZZ_CHECK(l.discSent && l.got == l.sent);
            l.ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            l.ended = true;  // a reset
        }
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    static const bool clockSet = [] {
        setLinkClock(&readClock);
        return true;
    }();
    (void)clockSet;
    g_now = 1000000;
    std::unique_ptr<UpkeptClient> made(vxfuzz::loopbackChannelClient<UpkeptClient>());
    UpkeptClient* client = made.get();
    // The pool's pass over the local sockets runs here, when the input says
    // (readSessions), never on the pool's thread: each input replays alike.
    client->removePoolTask();
    HeldChannel* main = new HeldChannel;
    P2PChannelPtr original = client->getMainChannel();
    client->setMainChannel(P2PChannelPtr(main));
    if (original) {
        original->stopRecvTimer();
        CP2pChannelMng::removeChannel(original);
    }
    client->heartbeat();
    std::map<uint16_t, ProxyChannelClientPtr> tunnels;
    DrainingTunnels draining;
    tunnels[kPort] = ProxyChannelClientPtr(made.release());
    ProxyChannelClientPtr held = tunnels[kPort];  // the view; the checks decide when it is let go

    vxfuzz::Input in(data, size);
    const size_t count = 1 + in.byte() % kMaxSessions;
    std::vector<Local> locals(count);
    for (size_t i = 0; i < count; ++i) {
        Local& l = locals[i];
        l.pair.reset(new tunnelbench::LocalTcpPair(4096));
        const int small = 4096;
        ::setsockopt(l.pair->session->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const std::vector<uint32_t> before = client->sessionIds();
        if (!client->createTcpSession(l.pair->session, 0, "127.0.0.1", 80)) return 0;
        l.pair->session.reset();  // the session's alone: its end closes it
        for (uint32_t id : client->sessionIds())
            if (std::find(before.begin(), before.end(), id) == before.end()) l.id = id;
        main->push(deviceMessage(touTypeAck, l.id, "CONN", 0));
    }
    client->mainChannelRead(linkNowMs(), kMainId);
    bool finSent = false;
    bool released = false;
    auto check = [&] {
        TunnelPass pass = checkTunnels(tunnels, draining, g_now.load());
        for (const ProxyChannelClientPtr& gone : pass.released)
            if (gone.get() == client) released = true;
    };

    while (in.left() > 0) {
        const uint8_t op = in.byte();
        Local& l = locals[(op >> 4) % count];
        const size_t index = static_cast<size_t>(&l - &locals[0]);
        switch (op & 0x0F) {
        case 0:
        case 1: {  // data for the session
            const size_t n = 1 + in.u16() % 3000;
            std::string body(n, '\0');
            const uint64_t at = l.discSent ? 0 : l.sent;
            for (size_t i = 0; i < n; ++i) body[i] = patternAt(index, at + i);
            if (finSent) break;  // nothing follows the Fin on the channel
            if (!l.discSent) {
                main->push(deviceMessage(touTypeData, l.id, body, static_cast<uint16_t>(n)));
                l.sent += n;
            }
            break;
        }
        case 2:
            if (!finSent && !l.discSent) {
                main->push(deviceMessage(touTypeAck, l.id, "DISC", 0));
                l.discSent = true;
            }
            break;
        case 3:
            if (!finSent) main->push(deviceMessage(touTypeKeepAlive, 0, "", 0));
            break;
        case 4:
            if (!finSent) {
                main->push(deviceMessage(touTypeFin, 0, "", 0));
                finSent = true;
            }
            break;
        case 5:
            client->mainChannelRead(linkNowMs(), kMainId);
            break;
        case 6:
            if (!released) client->readSessions();
            break;
        case 7:
            take(l, index, 1 + in.u16());
            break;
        case 8:
            if (!l.closed) ::shutdown(l.pair->peer, SHUT_WR);
            break;
        case 9:
            if (!l.closed) {
                ::close(l.pair->peer);
                l.pair->peer = -1;
                l.closed = true;
            }
            break;
        case 10:
            g_now += in.u16();
            break;
        case 11:
        case 12:
            // The driver asks when the next tick is due, then ticks.
            if (!released) {
                held->tickDueMs(linkNowMs());
                held->heartbeat();
            }
            break;
        case 13:
            check();
            break;
        case 14:
            main->setState(ptcpChannelStateDisconnect);  // the main channel broke
            break;
        default:
            take(l, index, 65536);
            break;
        }
    }
    // The readers read, the tunnel goes on as the product runs it: until it
    // is let go, or while it stays up, until ten rounds moved nothing.
    for (int round = 0, quiet = 0; round < 600 && !released && quiet < 10; ++round) {
        uint64_t before = 0, after = 0;
        for (const Local& l : locals) before += l.got + (l.ended ? 1 : 0);
        client->mainChannelRead(linkNowMs(), kMainId);
        client->readSessions();
        held->heartbeat();
        for (size_t i = 0; i < count; ++i) take(locals[i], i, 1 << 20);
        check();
        g_now += 1000;
        for (const Local& l : locals) after += l.got + (l.ended ? 1 : 0);
        const bool up = client->getState() == proxyChannelStateConnSuccess;
        quiet = up && after == before ? quiet + 1 : 0;
    }
    for (size_t i = 0; i < count; ++i) take(locals[i], i, 1 << 20);
    tunnels.clear();
    draining.clear();
    held.reset();
    for (size_t i = 0; i < count; ++i) take(locals[i], i, 1 << 20);
    return 0;
}
