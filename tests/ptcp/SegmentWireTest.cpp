// Segment format: fixed byte vectors for the header, the CONNECT and the hole
// list, written by hand from the layout, and a table of malformed datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "PtcpTestSupport.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be32(uint32_t v) {
    Bytes out;
    pushBe32(out, v);
    return out;
}

}  // namespace

TEST(PtcpWireTest, ConnectSegmentBytes) {
    TestClock clock;
    clock.ms = 0x100000000ull + 0x01020304;  // only the low 32 bits go on the wire
    EngineEvents events;
    CPhonyTcp engine(&events, &clock);
    // Must come before connect(), because the CONNECT announces the scale. 262144 >> 2 is 65536,
    // one too many for the 16-bit window field, so 3 is the smallest shift that fits, giving
    // 0x8000.
    ASSERT_EQ(engine.setOption(ptcpOptRcvBuf, 262144), 0);  // scale 3
    ASSERT_EQ(engine.connect(), 0);
    ASSERT_EQ(events.written.size(), 1u);
    Bytes expected = hex({
        0x50, 0x54, 0x43, 0x50,  // "PTCP"
        0x00, 0x00, 0x00, 0x00,  // seq
        0x00, 0x00, 0x00, 0x00,  // ack
        0x00,                    // no extension
        0x02,                    // CTL
        0x80, 0x00,              // 262144 >> 3
        0x01, 0x02, 0x03, 0x04,  // timestamp
        0x00, 0x00, 0x00, 0x00,  // echo
        0x00, 0x03, 0x01, 0x03,  // CONNECT, window scale 3
    });
    EXPECT_EQ(events.written[0], expected);
}

TEST(PtcpWireTest, DataSegmentAndAcknowledgementBytes) {
    // With an acknowledgement delay of 0 the answer is written during deliver() itself, so the
    // test can take it without advancing the clock.
    ScriptedPeer peer(0);
    peer.clock.ms = 0xAABBCCDD;
    WireSeg seg;
    seg.seq = 4;
    seg.ack = 4;
    seg.tsval = 0x11223344;
    seg.payload = hex({0xDE, 0xAD});
    ASSERT_TRUE(deliver(peer.engine, seg.bytes()));
    auto acks = peer.events.take();
    ASSERT_EQ(acks.size(), 1u);
    // Acknowledges 6, window 65535 - 2, echoes the peer's timestamp.
    EXPECT_EQ(acks[0], hex({0x50, 0x54, 0x43, 0x50, 0, 0, 0, 4, 0, 0, 0, 6, 0, 0, 0xFF, 0xFD, 0xAA, 0xBB, 0xCC, 0xDD,
                            0x11, 0x22, 0x33, 0x44}));

    CPacket out;
    ASSERT_EQ(peer.engine.recv(out, false), 2);
    CPacket packet(3, 0);
    memcpy(packet.getBuffer(), "abc", 3);
    ASSERT_EQ(peer.engine.send(packet), 3);
    auto sent = peer.events.take();
    ASSERT_EQ(sent.size(), 1u);
    // Our CONNECT used positions 0 to 3, so the first data byte is at 4. Acknowledgement 6 and the
    // echoed timestamp are repeated from the peer's last segment, and the window is still expected
    // at 0xFFFD although the two bytes have been read.
    EXPECT_EQ(sent[0], concat({hex({0x50, 0x54, 0x43, 0x50}), be32(4), be32(6), hex({0, 0, 0xFF, 0xFD}),
                               be32(0xAABBCCDD), be32(0x11223344), hex({'a', 'b', 'c'})}));
}

TEST(PtcpWireTest, HoleListBytes) {
    ScriptedPeer peer(0);
    const uint32_t r = 4;  // next expected position
    // The first segment holds positions 104 to 203 and leaves the gap at offsets 0 to 99; its own
    // acknowledgement is discarded. The second holds 304 to 403 and adds the gap at offsets 200 to
    // 299, so the next acknowledgement must list both.
    ASSERT_TRUE(peer.data(r + 100, 100));
    peer.events.take();
    ASSERT_TRUE(peer.data(r + 300, 100));
    auto acks = peer.events.take();
    ASSERT_EQ(acks.size(), 1u);
    // 12 counts the base and two 4-byte entries; 14 adds the type and length bytes. Base and
    // offsets are little-endian, unlike the header: 299 is 0x012B, written 2B 01.
    Bytes expectedExt = concat({hex({14, 0x00, 12}), hex({4, 0, 0, 0}),  // L, type 0, length, base r
                                hex({0x00, 0x00, 99, 0x00}),            // [r+0, r+99]
                                hex({200, 0x00, 0x2B, 0x01})});         // [r+200, r+299]
    WireSeg ack = WireSeg::read(acks[0]);
    EXPECT_EQ(ack.extFlag, 1);
    EXPECT_EQ(ack.ack, r);
    EXPECT_EQ(ack.ext, expectedExt);
    EXPECT_TRUE(ack.payload.empty());
    EXPECT_EQ(acks[0].size(), 24u + 15u);
}

TEST(PtcpWireTest, HoleListStopsAt62Gaps) {
    ScriptedPeer peer(0);
    // The islands sit at offsets 1, 3, 5 and so on, so none of them touch and each adds a gap. The
    // block's length byte caps the list: 62 entries make 2 + 4 + 248 = 254, and a 63rd would need
    // 258.
    for (uint32_t i = 0; i < 70; ++i) ASSERT_TRUE(peer.data(4 + 1 + 2 * i, 1));  // 70 one-byte islands
    auto acks = peer.events.take();
    WireSeg last = WireSeg::read(acks.back());
    ASSERT_EQ(last.ext.size(), 255u);
    EXPECT_EQ(last.ext[0], 254);
    EXPECT_EQ(last.ext[2], 4 + 4 * 62);
    // Island k sits at offset 2k + 1 above the base; entry k reports the one-byte gap before it.
    const uint8_t* entry = &last.ext[255 - 4];
    // The last entry is number 61: its gap is the single byte at offset 122, just below the island
    // at 123, so first and last are both 122.
    uint32_t value = uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16 | uint32_t(entry[3]) << 24;
    EXPECT_EQ(value, (uint32_t(2 * 61) << 16) | uint32_t(2 * 61));
}

TEST(PtcpWireTest, MalformedDatagramsAreRefusedOrIgnored) {
    WireSeg connect;
    connect.flags = 0x02;
    connect.payload = connectPayload(0);
    // The payload is filler that keeps the datagram long enough. An option claiming 10 bytes in a
    // 4-byte block still ends inside the datagram, so only the check against the block can catch
    // it.
    auto withExt = [](Bytes ext, size_t payload) {
        WireSeg s;
        s.extFlag = 1;
        s.ext = std::move(ext);
        s.payload.assign(payload, 1);
        return s.bytes();
    };
    auto ctl = [](Bytes payload) {
        WireSeg s;
        s.flags = 0x02;
        s.payload = std::move(payload);
        return s.bytes();
    };
    WireSeg foreign = connect;
    foreign.conv = 0x50544351;
    Bytes full = connect.bytes();

    // A true result does not mean the datagram was accepted: short ones and a foreign tag return
    // true and leave the engine listening. Bad options behind control code 0 are logged, yet the
    // handshake still moves on to syn received.
    struct Case {
        const char* name;
        Bytes datagram;
        bool result;
        const char* log;  // nullptr: nothing logged
        PhonyTcpState after;
    } cases[] = {
        {"23 bytes", Bytes(full.begin(), full.begin() + 23), true, "invalid buffer size:23", tcpStateListen},
        {"empty", Bytes(), true, "invalid buffer size:0", tcpStateListen},
        {"foreign tag", foreign.bytes(), true, nullptr, tcpStateListen},
        {"65536 bytes", Bytes(65536, 0x50), false, "packet too large!", tcpStateListen},
        {"extension past the end", withExt(hex({10, 0, 4, 0, 0}), 0), false, "invalid TotalExtLength:35",
         tcpStateListen},
        {"length byte only", Bytes(full.begin(), full.begin() + 24) /* flag set below */, false,
         "invalid TotalExtLength", tcpStateListen},
        {"option past its block", withExt(hex({4, 0, 10, 0, 0}), 20), false, "invalid data len :10",
         tcpStateListen},
        {"hole list without base", withExt(hex({3, 0, 1, 0}), 20), false, "invalid data len :1", tcpStateListen},
        {"lone option type", withExt(hex({1, 0}), 20), false, "invalid data len :0", tcpStateListen},
        {"control without code", ctl({}), false, "Missing control code", tcpStateListen},
        {"control code only", ctl({0}), false, "Missing control code", tcpStateListen},
        {"unknown control code", ctl({1, 3, 1, 0}), false, "Unknown control code:1", tcpStateListen},
        {"option length past the end", ctl({0, 3, 5, 1}), true, "Invalid option length received",
         tcpStateSynReceived},
        {"length byte missing", ctl({0, 3}), true, "Invalid option length received", tcpStateSynReceived},
        {"window scale too large", ctl({0, 3, 1, 200}), true, "Invalid window scale option received",
         tcpStateSynReceived},
        {"mss option", ctl({0, 1, 2, 2, 5, 0xB4, 3, 1, 0}), true, "MSS option which is not supported",
         tcpStateSynReceived},
        {"unknown extension type skipped", withExt(hex({3, 7, 1, 9}), 0), true, nullptr, tcpStateListen},
    };
    // The index is tied to the row order: a row added above "length byte only" would put the flag
    // on the wrong datagram.
    cases[5].datagram[12] = 1;  // extension flag on a bare header: its length byte is missing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        EngineEvents events;
        CPhonyTcp engine(&events, &clock);
        // Opened after the engine is built, so the rows that expect no log judge deliver() alone.
        LogCapture logs;
        EXPECT_EQ(deliver(engine, c.datagram), c.result);
        // The streamed message is evaluated only on failure. A missing log may leave no lines at
        // all, hence the empty() test here; in the other branch a failure means that lines[0]
        // exists.
        if (c.log)
            EXPECT_TRUE(logs.contains(c.log)) << (logs.lines.empty() ? "" : logs.lines[0]);
        else
            EXPECT_TRUE(logs.lines.empty()) << logs.lines[0];
        EXPECT_EQ(engine.state(), c.after);
        EXPECT_TRUE(events.closed.empty());
    }
}

// Random datagrams with the right tag, fed to an established engine with data
// in both directions, never crash it or make it read out of bounds.
TEST(PtcpWireTest, RandomDatagramsAreHandledWithinBounds) {
    // The fixed seed makes a failure repeatable with the same standard library; another one may
    // draw different lengths, since the standard does not fix how uniform_int_distribution works.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        ScriptedPeer peer(0);
        for (int i = 0; i < 3; ++i) {
            CPacket packet(100, 0);
            memset(packet.getBuffer(), i, 100);
            peer.engine.send(packet);
        }
        for (int i = 0; i < 100; ++i) {
            // At least a whole 24-byte header, so no datagram is turned away merely for being
            // short.
            Bytes datagram(std::uniform_int_distribution<size_t>(24, 120)(rng));
            for (uint8_t& b : datagram) b = uint8_t(rng());
            const uint8_t tag[] = {0x50, 0x54, 0x43, 0x50};
            std::copy(std::begin(tag), std::end(tag), datagram.begin());
            datagram[12] = uint8_t(rng() % 2);
            datagram[13] &= 0x02;  // no reset, so the engine keeps going
            // Clearing the upper two bytes keeps seq and ack within 0 to 65535. Fully random
            // 32-bit positions would seldom land near the 300 bytes in flight from position 4.
            datagram[4] = datagram[5] = datagram[8] = datagram[9] = 0;  // positions near the live stream
            deliver(peer.engine, datagram);
            // 100 datagrams at 7 ms each cover 700 ms, so the timers run in between the random
            // input.
            peer.clock.ms += 7;
            peer.engine.notifyClock(peer.clock.now32());
            CPacket out;
            while (peer.engine.recv(out, false) > 0) {
            }
        }
    }
}
