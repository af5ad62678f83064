// The receive path under duplicate, overlapping, late and early segments:
// every packet is delivered once, in stream order, and the bytes counted as
// held always equal what the store holds. The segments are spelled out byte
// by byte as a peer would send them.
#include <gtest/gtest.h>

#include <string>

#include "PtcpTestSupport.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

std::string text(const CPacket& packet) {
    return std::string(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
}

// Reads every packet the engine holds; stops at the first failed read.
std::vector<std::string> readAll(CPhonyTcp& engine) {
    std::vector<std::string> out;
    CPacket packet;
    while (engine.recv(packet, false) > 0) out.push_back(text(packet));
    return out;
}

uint32_t buffered(CPhonyTcp& engine) {
    uint32_t value = 0;
    engine.getOption(ptcpOptRcvBuffered, &value);
    return value;
}

// A data segment of the scripted peer: seq, ack 4, full window, no timestamps.
Bytes peerData(uint32_t seq, const std::string& payload) {
    WireSeg seg;
    seg.seq = seq;
    seg.ack = 4;
    seg.payload.assign(payload.begin(), payload.end());
    return seg.bytes();
}

// After everything was read nothing may stay counted, the free space must be
// the whole buffer again and the next read must say "nothing yet".
void expectDrained(CPhonyTcp& engine, const EngineEvents& events) {
    EXPECT_EQ(buffered(engine), 0u);
    PtcpStat stat;
    engine.getStat(stat, nullptr);
    EXPECT_EQ(stat.freeRecvBytes, 65535u);
    CPacket packet;
    EXPECT_EQ(engine.recv(packet, false), -1);
    EXPECT_EQ(engine.lastError(), ptcpErrWouldBlock);
    EXPECT_EQ(engine.state(), tcpStateEstablished);
    EXPECT_TRUE(events.closed.empty());
}

}  // namespace

// An active engine gets data before the peer's CONNECT (the peer turned
// established on our acknowledgement while its CONNECT was lost), then the
// late CONNECT, a duplicate and the next segment.
TEST(PtcpReceiveOrderTest, DataAheadOfALateConnectIsDeliveredOnceInOrder) {
    TestClock clock;
    EngineEvents events;
    CPhonyTcp engine(&events, &clock);
    ASSERT_EQ(engine.connect(), 0);
    const Bytes segments[] = {
        hexThenText("50544350 00000004 00000004 0000ffff 00000000 00000000", "AAAAA"),
        hexThenText("50544350 00000009 00000004 0000ffff 00000000 00000000", "BBB"),
        hexThenText("50544350 00000000 00000004 0002ffff 00000000 00000000 00030100"),  // the CONNECT
        hexThenText("50544350 00000004 00000004 0000ffff 00000000 00000000", "AAAAA"),
        hexThenText("50544350 0000000c 00000004 0000ffff 00000000 00000000", "CC"),
    };
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(deliver(engine, segments[i])) << i;
    ASSERT_EQ(engine.state(), tcpStateEstablished);
    // The CONNECT closed the gap below both held packets: they are in order now.
    std::vector<WireSeg> sent;
    for (const Bytes& d : events.take()) sent.push_back(WireSeg::read(d));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().ack, 12u);
    EXPECT_EQ(buffered(engine), 8u);

    for (size_t i = 3; i < 5; ++i) ASSERT_TRUE(deliver(engine, segments[i])) << i;
    EXPECT_EQ(readAll(engine), (std::vector<std::string>{"AAAAA", "BBB", "CC"}));
    expectDrained(engine, events);
}

// A listening engine gets data ahead of the CONNECT that opens the stream:
// the CONNECT's four positions close the gap, so its answer acknowledges the
// data too, and the data is readable once the handshake completes.
TEST(PtcpReceiveOrderTest, AConnectClosingTheGapMovesTheHeldDataIntoOrder) {
    TestClock clock;
    EngineEvents events;
    CPhonyTcp engine(&events, &clock);
    ASSERT_TRUE(deliver(engine, hexThenText("50544350 00000004 00000000 0000ffff 00000000 00000000", "AAAAA")));
    ASSERT_TRUE(deliver(engine, hexThenText("50544350 00000000 00000000 0002ffff 00000000 00000000 00030100")));
    ASSERT_EQ(engine.state(), tcpStateSynReceived);
    std::vector<WireSeg> sent;
    for (const Bytes& d : events.take()) sent.push_back(WireSeg::read(d));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().flags, 0x02);  // our CONNECT
    EXPECT_EQ(sent.back().ack, 9u);
    EXPECT_EQ(buffered(engine), 5u);

    ASSERT_TRUE(deliver(engine, hexThenText("50544350 00000009 00000004 0000ffff 00000000 00000000")));
    ASSERT_EQ(engine.state(), tcpStateEstablished);
    EXPECT_EQ(readAll(engine), (std::vector<std::string>{"AAAAA"}));
    expectDrained(engine, events);
}

// Segments that overlap what is held: what is held stays, a packet is never
// split, so an overlapping segment is dropped whole (and a plain duplicate
// too). The last segment of each case closes every gap that is left.
TEST(PtcpReceiveOrderTest, OverlappingSegmentsKeepWhatIsHeldAndCountOnlyThat) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> segments;  // peer data from position 4
        std::vector<std::string> delivered;
    } cases[] = {
        {"same seq, shorter first", {{10, "bbb"}, {10, "BBBBB"}, {4, "aaaaaa"}}, {"aaaaaa", "bbb"}},
        {"same seq, longer first", {{10, "BBBBB"}, {10, "bbb"}, {4, "aaaaaa"}}, {"aaaaaa", "BBBBB"}},
        {"overlapping ranges", {{10, "BBBBB"}, {12, "ccccc"}, {4, "aaaaaa"}, {15, "dd"}}, {"aaaaaa", "BBBBB", "dd"}},
        {"a range inside a held one", {{10, "BBBBBBBB"}, {12, "cc"}, {4, "aaaaaa"}}, {"aaaaaa", "BBBBBBBB"}},
        {"a range around a held one",
         {{12, "cc"}, {10, "BBBBBBBB"}, {4, "aaaaaa"}, {10, "bb"}},
         {"aaaaaa", "bb", "cc"}},
        {"an in-order segment running into a held one",
         {{9, "BBB"}, {4, "aaaaaaa"}, {4, "aaaaa"}},
         {"aaaaa", "BBB"}},
        {"duplicates ahead of order", {{9, "BBB"}, {12, "CC"}, {12, "CC"}, {9, "BBB"}, {4, "aaaaa"}}, {"aaaaa", "BBB", "CC"}},
        {"a partly old segment", {{4, "aaaaa"}, {7, "xxxx"}, {9, "BBB"}}, {"aaaaa", "BBB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        for (const auto& [seq, payload] : c.segments) ASSERT_TRUE(deliver(peer.engine, peerData(seq, payload)));
        uint32_t total = 0;
        for (const std::string& s : c.delivered) total += uint32_t(s.size());
        EXPECT_EQ(buffered(peer.engine), total);
        EXPECT_EQ(readAll(peer.engine), c.delivered);
        expectDrained(peer.engine, peer.events);
        // The stream goes on right after what was delivered.
        ASSERT_TRUE(deliver(peer.engine, peerData(4 + total, "next")));
        EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{"next"}));
    }
}

// A CONNECT repeated at the next expected position takes its four positions
// only when they are free; over a held packet it is dropped whole.
TEST(PtcpReceiveOrderTest, ARepeatedConnectNeverOverlapsHeldData) {
    ScriptedPeer peer;
    ASSERT_TRUE(deliver(peer.engine, peerData(6, "BB")));
    WireSeg connect;
    connect.seq = 4;
    connect.ack = 4;
    connect.flags = 0x02;
    connect.payload = connectPayload(0);
    ASSERT_TRUE(deliver(peer.engine, connect.bytes()));
    ASSERT_TRUE(deliver(peer.engine, peerData(4, "aa")));
    EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{"aa", "BB"}));
    expectDrained(peer.engine, peer.events);

    // Where nothing is held it takes its place like data, moving the store.
    ASSERT_TRUE(deliver(peer.engine, peerData(12, "CC")));
    connect.seq = 8;
    ASSERT_TRUE(deliver(peer.engine, connect.bytes()));
    EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{"CC"}));
    expectDrained(peer.engine, peer.events);
}

// A CONNECT without the window-scale option shrinks a scaled receive buffer
// back to 65535 bytes: a packet held beyond the new space is released (it
// could never be counted in), and its sender's next copy is taken.
TEST(PtcpReceiveOrderTest, APacketHeldBeyondAShrunkBufferIsReleasedAndTakenAgain) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.engine.setOption(ptcpOptRcvBuf, 262144), 0);
    // Held past what the shrunk buffer and its allowance of one largest packet keep.
    const std::string late(1000, 'L');
    const uint32_t lateAt = 4 + 140000;
    ASSERT_TRUE(deliver(peer.engine, peerData(lateAt, late)));

    WireSeg connect;  // an old repeated CONNECT, code 0 and an empty option list
    connect.ack = 4;
    connect.flags = 0x02;
    connect.payload = {0x00, 0x00};
    ASSERT_TRUE(deliver(peer.engine, connect.bytes()));
    uint32_t capacity = 0;
    peer.engine.getOption(ptcpOptRcvBuf, &capacity);
    ASSERT_EQ(capacity, 65535u);

    const std::string first(65000, 'F'), second(35000, 'M'), third(40000, 'N');
    ASSERT_TRUE(deliver(peer.engine, peerData(4, first)));
    EXPECT_EQ(buffered(peer.engine), 65000u);  // the late packet was released
    EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{first}));
    ASSERT_TRUE(deliver(peer.engine, peerData(4 + 65000, second)));
    ASSERT_TRUE(deliver(peer.engine, peerData(4 + 100000, third)));
    EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{second, third}));
    ASSERT_TRUE(deliver(peer.engine, peerData(lateAt, late)));
    EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{late}));
    expectDrained(peer.engine, peer.events);
}

// A sender lets a whole packet out past the window when the window has room
// for only part of it; the store keeps it (one largest packet of allowance)
// instead of dropping it and stalling the stream until a time-out. Past the
// allowance a segment is still dropped.
TEST(PtcpReceiveOrderTest, APacketSentWholePastTheWindowIsKept) {
    ScriptedPeer peer;
    const std::string fill(60000, 'A'), past(10000, 'B'), beyond(62000, 'C');
    LogCapture logs;
    ASSERT_TRUE(deliver(peer.engine, peerData(4, fill)));
    ASSERT_TRUE(deliver(peer.engine, peerData(4 + 60000, past)));  // 70000 bytes for a 65535-byte window
    EXPECT_FALSE(logs.contains("exceed receiver capacity"));
    EXPECT_EQ(buffered(peer.engine), 70000u);
    EXPECT_EQ(peer.stat().freeRecvBytes, 0u);  // the window offers nothing more until read
    ASSERT_TRUE(deliver(peer.engine, peerData(4 + 70000, beyond)));
    EXPECT_TRUE(logs.contains("exceed receiver capacity"));
    EXPECT_EQ(readAll(peer.engine), (std::vector<std::string>{fill, past}));
    expectDrained(peer.engine, peer.events);
}
