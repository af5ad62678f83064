// PTCP segments from an untrusted peer into a live engine, started in each
// connection state, with a test clock and an in-memory writer. The input is
// a state byte, a set-up byte, then steps:
//   0 len16 bytes        a datagram as it came off the wire
//   1 len16 bytes        a datagram behind the engine's conversation tag
//   2 ms                 the clock moves on, the timers tick every 10 ms
//   3 what [size16]      the user sends (a packet of size bytes) or reads
// After every step the receive store's books must agree with what it holds,
// the acknowledged point must lie within what was sent, every datagram the
// engine writes must be a well-formed segment, and a reset anywhere but at
// the next position expected from the peer must leave the connection open.
// At the end the user reads everything, after which nothing may stay counted.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "PtcpTestSupport.h"

using namespace Vornex::Tou;
using namespace ptcptest;
using vxfuzz::fail;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

enum StartState { startListen, startSynSent, startSynReceived, startPassive, startActive, startClosed, startCount };

Bytes peerConnect() {
    WireSeg seg;
    seg.flags = 0x02;
    seg.ack = 4;
    seg.payload = connectPayload(0);
    return seg.bytes();
}

Bytes peerAck(uint32_t seq, uint32_t ack) {
    WireSeg seg;
    seg.seq = seq;
    seg.ack = ack;
    return seg.bytes();
}

void reach(CPhonyTcp& engine, StartState state) {
    switch (state) {
    case startListen:
        break;
    case startSynSent:
        engine.connect();
        break;
    case startSynReceived:
        deliver(engine, peerConnect());
        break;
    case startPassive:
        deliver(engine, peerConnect());
        deliver(engine, peerAck(4, 4));
        break;
    case startActive:
        engine.connect();
        deliver(engine, peerConnect());
        break;
    case startClosed: {
        WireSeg rst;
        rst.flags = 0x04;
        deliver(engine, rst.bytes());
        break;
    }
    default:
        break;
    }
}

void checkWritten(EngineEvents& events) {
    for (const Bytes& d : events.take()) {
        if (d.size() < 24 || d.size() > CPhonyTcp::kMaxPacket + 24) fail("written datagram size");
        if (d[12] && (d.size() < 25 || 25u + d[24] > d.size())) fail("written extension block");
    }
}

void checkBooks(CPhonyTcp& engine) {
    std::string fault = PtcpTestAccess::receiveStoreFault(engine);
    if (!fault.empty()) fail(fault.c_str());
    fault = PtcpTestAccess::sendPointsFault(engine);
    if (!fault.empty()) fail(fault.c_str());
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Delivers a datagram; a reset in it that is not at the next expected
// position must not close an open engine.
void deliverChecked(CPhonyTcp& engine, const Bytes& datagram) {
    PhonyTcpState before = engine.state();
    uint32_t next = PtcpTestAccess::receiveNext(engine);
    deliver(engine, datagram);
    bool reset = datagram.size() >= 24 && be32(datagram.data()) == 0x50544350 && (datagram[13] & 0x04) != 0;
    if (reset && be32(datagram.data() + 4) != next && before != tcpStateClosed && engine.state() == tcpStateClosed)
        fail("a reset away from the next position closed the connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (vxfuzz::quietLogs(), true);
    (void)quiet;
    vxfuzz::Input in(data, size);
    TestClock clock;
    EngineEvents events;
    CPhonyTcp engine(&events, &clock);
    auto state = static_cast<StartState>(in.byte() % startCount);
    uint8_t setup = in.byte();
    if (setup & 1) engine.setOption(ptcpOptRcvBuf, 262144);
    engine.setOption(ptcpOptAckDelay, setup & 2 ? 0 : 10);
    reach(engine, state);
    checkWritten(events);

    for (int steps = 0; in.left() > 0 && steps < 256; ++steps) {
        switch (in.byte() % 4) {
        case 0:
            deliverChecked(engine, bytesOf(in.bytes(in.u16())));
            break;
        case 1: {
            Bytes datagram{0x50, 0x54, 0x43, 0x50};
            std::string rest = in.bytes(in.u16());
            datagram.insert(datagram.end(), rest.begin(), rest.end());
            deliverChecked(engine, datagram);
            break;
        }
        case 2: {
            uint32_t ms = in.byte();
            for (uint32_t i = 0; i < ms; ++i) {
                ++clock.ms;
                int timeout = 0;
                if (clock.ms % 10 == 0 && engine.getNextClock(clock.now32(), &timeout)) engine.notifyClock(clock.now32());
            }
            break;
        }
        default: {
            uint8_t what = in.byte();
            if (what & 1) {
                CPacket packet(in.u16() % (CPhonyTcp::kMaxPacket + 1), 0);
                engine.send(packet);
            } else {
                CPacket packet;
                if (engine.recv(packet, what & 2) > 0 && (what & 2)) engine.pop();
            }
            break;
        }
        }
        checkWritten(events);
        checkBooks(engine);
    }

    CPacket packet;
    for (int reads = 0; engine.recv(packet, false) > 0; ++reads)
        if (reads > 65536) fail("reads never end");
    checkBooks(engine);
    if (engine.state() == tcpStateEstablished) {
        uint32_t buffered = 1;
        engine.getOption(ptcpOptRcvBuffered, &buffered);
        if (buffered != 0) fail("bytes counted after all was read");
    }
    return 0;
}
