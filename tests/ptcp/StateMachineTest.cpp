// Connection states: active and passive open, simultaneous open, the CONNECT
// retransmission schedule, reset in every state, closing in either order and
// at once, and the refused calls.
#include <gtest/gtest.h>

#include <cstring>

#include "PtcpLink.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

// A reset segment as a peer would send it, at stream position seq.
Bytes rstSegment(uint32_t seq) {
    WireSeg rst;
    rst.seq = seq;
    rst.flags = 0x04;
    return rst.bytes();
}

// A reset aimed where the engine expects the peer's next byte.
Bytes rstFor(CPhonyTcp& engine) { return rstSegment(PtcpTestAccess::receiveNext(engine)); }

std::vector<uint64_t> connectTimes(const PtcpLink& link, int from) {
    std::vector<uint64_t> times;
    for (const auto& r : link.sentBy(from))
        if (r.seg.flags & 0x02) times.push_back(r.ms);
    return times;
}

}  // namespace

TEST(PtcpStateTest, ActiveAndPassiveOpenReachEstablishedWithOneCallbackEach) {
    PtcpLink link;
    ASSERT_EQ(link.engine[0]->connect(), 0);
    EXPECT_EQ(link.engine[0]->state(), tcpStateSynSent);
    EXPECT_EQ(link.engine[1]->state(), tcpStateListen);

    link.step(1);
    EXPECT_EQ(link.engine[1]->state(), tcpStateSynReceived);
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    link.step(500);
    EXPECT_EQ(link.events[0].connected, 1);
    EXPECT_EQ(link.events[1].connected, 1);
    EXPECT_TRUE(link.events[0].closed.empty());
    EXPECT_TRUE(link.events[1].closed.empty());

    // Handshake on the wire: A's CONNECT, B's CONNECT acknowledging it, A's acknowledgement.
    auto fromA = link.sentBy(0), fromB = link.sentBy(1);
    ASSERT_GE(fromA.size(), 2u);
    ASSERT_GE(fromB.size(), 1u);
    EXPECT_EQ(fromA[0].seg.flags, 0x02);
    EXPECT_EQ(fromA[0].seg.payload, connectPayload(0));
    EXPECT_EQ(fromB[0].seg.flags, 0x02);
    EXPECT_EQ(fromB[0].seg.ack, 4u);
    EXPECT_EQ(fromA[1].seg.flags, 0);
    EXPECT_EQ(fromA[1].seg.seq, 4u);
    EXPECT_EQ(fromA[1].seg.ack, 4u);
    EXPECT_TRUE(fromA[1].seg.payload.empty());
    EXPECT_EQ(connectTimes(link, 0).size(), 1u);  // nothing was resent
}

TEST(PtcpStateTest, SimultaneousOpenEstablishesBothSides) {
    PtcpLink link;
    ASSERT_EQ(link.engine[0]->connect(), 0);
    ASSERT_EQ(link.engine[1]->connect(), 0);
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    link.step(3000);
    EXPECT_EQ(link.events[0].connected, 1);
    EXPECT_EQ(link.events[1].connected, 1);
    EXPECT_EQ(connectTimes(link, 0).size(), 1u);
    EXPECT_EQ(connectTimes(link, 1).size(), 1u);
}

TEST(PtcpStateTest, UnansweredConnectIsResentAfterOneSecondThenEvery100Ms) {
    PtcpLink link;
    link.drop = [](int from, const WireSeg&) { return from == 0; };
    uint64_t start = link.clock.ms;
    ASSERT_EQ(link.engine[0]->connect(), 0);
    link.step(1500);
    std::vector<uint64_t> times = connectTimes(link, 0);
    ASSERT_GE(times.size(), 5u);
    EXPECT_EQ(times[0], start);
    EXPECT_NEAR(double(times[1] - times[0]), 1000, 10);
    for (size_t i = 2; i < times.size(); ++i) EXPECT_NEAR(double(times[i] - times[i - 1]), 100, 10) << i;

    link.drop = nullptr;  // the path opens: the next CONNECT completes the handshake
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
}

TEST(PtcpStateTest, ResetClosesFromEveryOpenState) {
    struct Case {
        const char* name;
        std::function<void(PtcpLink&)> reach;
        int victim;
        PhonyTcpState before;
    } cases[] = {
        {"syn sent", [](PtcpLink& l) { l.engine[0]->connect(); }, 0, tcpStateSynSent},
        {"syn received",
         [](PtcpLink& l) {
             l.drop = [](int from, const WireSeg&) { return from == 1; };
             l.engine[0]->connect();
             l.step(5);
         },
         1, tcpStateSynReceived},
        {"established active",
         [](PtcpLink& l) {
             l.engine[0]->connect();
             l.runUntil([&] { return l.established(); }, 1000);
         },
         0, tcpStateEstablished},
        {"established passive",
         [](PtcpLink& l) {
             l.engine[0]->connect();
             l.runUntil([&] { return l.established(); }, 1000);
         },
         1, tcpStateEstablished},
        {"listen", [](PtcpLink&) {}, 1, tcpStateListen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtcpLink link;
        c.reach(link);
        CPhonyTcp& victim = *link.engine[c.victim];
        ASSERT_EQ(victim.state(), c.before);
        LogCapture logs;
        EXPECT_FALSE(deliver(victim, rstFor(victim)));
        EXPECT_EQ(victim.state(), tcpStateClosed);
        EXPECT_EQ(link.events[c.victim].closed, std::vector<int>{ptcpErrConnReset});
        EXPECT_TRUE(logs.contains("recv rst segment!"));

        // Closed for good: every later datagram is refused, the timer only logs.
        EXPECT_FALSE(deliver(victim, rstFor(victim)));
        EXPECT_TRUE(logs.contains("ptcp is close!"));
        size_t written = link.trace.size();
        link.step(2000);
        EXPECT_TRUE(logs.contains("ptcp enter Closed status!"));
        EXPECT_EQ(link.events[c.victim].closed.size(), 1u);
        for (size_t i = written; i < link.trace.size(); ++i) EXPECT_NE(link.trace[i].from, c.victim);
        int timeout = 0;
        EXPECT_TRUE(victim.getNextClock(link.clock.now32(), &timeout));
        EXPECT_EQ(timeout, 60000);
    }
}

// A reset counts only at the next position expected from the peer. Inside
// the receive window it draws one acknowledgement and nothing else; outside
// it is dropped without a word. Either way the stream carries on.
TEST(PtcpStateTest, ResetAwayFromTheNextPositionIsNotAClose) {
    ScriptedPeer peer(0);
    ASSERT_TRUE(peer.data(4, 100));
    std::vector<WireSeg> acks = peer.sent();
    ASSERT_EQ(acks.size(), 1u);
    uint32_t peerData = 104;
    ASSERT_EQ(acks[0].ack, peerData);
    // Scale 0: the window's field is in bytes. Its right edge stays put
    // while the stream moves on (nothing is read meanwhile).
    const uint32_t edge = peerData + acks[0].wnd;
    ASSERT_GT(acks[0].wnd, 1000u);

    struct Case {
        const char* name;
        std::function<uint32_t(uint32_t next)> seq;
        bool acknowledged;
    } cases[] = {
        {"one past the next position", [](uint32_t next) { return next + 1; }, true},
        {"last position of the window", [&](uint32_t) { return edge - 1; }, true},
        {"first position past the window", [&](uint32_t) { return edge; }, false},
        {"one before the next position", [](uint32_t next) { return next - 1; }, false},
        {"the first data position, acknowledged long ago", [](uint32_t) { return 4u; }, false},
        {"half the number space away", [](uint32_t next) { return next + 0x80000000u; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EXPECT_TRUE(deliver(peer.engine, rstSegment(c.seq(peerData))));
        EXPECT_EQ(peer.engine.state(), tcpStateEstablished);
        EXPECT_TRUE(peer.events.closed.empty());
        EXPECT_FALSE(logs.contains("recv rst segment!"));
        std::vector<WireSeg> answer = peer.sent();
        if (c.acknowledged) {
            ASSERT_EQ(answer.size(), 1u);
            EXPECT_EQ(answer[0].flags, 0);
            EXPECT_EQ(answer[0].ack, peerData);
            EXPECT_TRUE(answer[0].payload.empty());
        } else {
            EXPECT_TRUE(answer.empty());
        }
        // The stream goes on from where it was.
        ASSERT_TRUE(peer.data(peerData, 50));
        peerData += 50;
        ASSERT_EQ(PtcpTestAccess::receiveNext(peer.engine), peerData);
        peer.sent();
    }
    EXPECT_LT(peerData, edge);
    CPacket packet;
    uint32_t read = 0;
    for (int n = peer.engine.recv(packet, false); n > 0; n = peer.engine.recv(packet, false)) read += n;
    EXPECT_EQ(read, peerData - 4);

    // The peer's own reset, at the next position, still ends the connection.
    EXPECT_FALSE(deliver(peer.engine, rstSegment(peerData)));
    EXPECT_EQ(peer.engine.state(), tcpStateClosed);
    EXPECT_EQ(peer.events.closed, std::vector<int>{ptcpErrConnReset});
}

// There is no close handshake: a connection ends by reset (or by failure).
// Whichever side goes first, the other keeps running until its own reset,
// and a closed side refuses what still arrives.
TEST(PtcpStateTest, ClosingInEitherOrderOrAtOnce) {
    for (int order : {0, 1, 2}) {  // A first, B first, both at once
        SCOPED_TRACE(order);
        PtcpLink link;
        link.engine[0]->connect();
        ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
        for (int side : {0, 1}) {
            CPacket packet(500, 0);
            memset(packet.getBuffer(), side, 500);
            ASSERT_EQ(link.engine[side]->send(packet), 500);
        }
        int first = order == 1 ? 1 : 0;
        int second = 1 - first;
        EXPECT_FALSE(deliver(*link.engine[first], rstFor(*link.engine[first])));
        if (order == 2) {
            EXPECT_FALSE(deliver(*link.engine[second], rstFor(*link.engine[second])));
        }
        link.step(3000);  // the data in flight reaches a closed peer, or the open side's resends do
        EXPECT_EQ(link.engine[first]->state(), tcpStateClosed);
        EXPECT_EQ(link.engine[second]->state(), order == 2 ? tcpStateClosed : tcpStateEstablished);
        if (order != 2) {
            EXPECT_GT(link.refused[first], 0);
            EXPECT_FALSE(deliver(*link.engine[second], rstFor(*link.engine[second])));
        }
        for (int side : {0, 1}) EXPECT_EQ(link.events[side].closed, std::vector<int>{ptcpErrConnReset});
    }
}

TEST(PtcpStateTest, DestroyingAnEngineWithDataInFlightReleasesEverything) {
    PtcpLink link;
    link.engine[0]->connect();
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    link.drop = [](int from, const WireSeg& seg) { return from == 0 && seg.payload.size() == 300; };
    for (uint32_t size : {100u, 300u, 200u, 300u, 100u}) {
        CPacket packet(size, 0);
        memset(packet.getBuffer(), 1, size);
        ASSERT_EQ(link.engine[0]->send(packet), int(size));
    }
    link.step(20);  // B holds packets ahead of order, A holds unacknowledged ones
    link.engine[0].reset();
    link.engine[1].reset();  // leaks or stale references show under the sanitizers
}

TEST(PtcpStateTest, RefusedCallsRecordTheirErrorAndChangeNothing) {
    PtcpLink link;
    CPhonyTcp& a = *link.engine[0];
    CPacket packet(10, 0), out;
    EXPECT_EQ(a.send(packet), -1);
    EXPECT_EQ(a.lastError(), ptcpErrNotConnected);
    EXPECT_EQ(a.recv(out, false), -1);
    EXPECT_EQ(a.lastError(), ptcpErrNotConnected);

    ASSERT_EQ(a.connect(), 0);
    EXPECT_EQ(a.send(packet), -1);  // not before the handshake completes
    EXPECT_EQ(a.lastError(), ptcpErrNotConnected);
    EXPECT_EQ(a.connect(), -1);
    EXPECT_EQ(a.lastError(), ptcpErrInvalid);
    EXPECT_EQ(a.state(), tcpStateSynSent);

    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    EXPECT_EQ(a.connect(), -1);
    EXPECT_EQ(a.recv(out, false), -1);
    EXPECT_EQ(a.lastError(), ptcpErrWouldBlock);
    EXPECT_EQ(link.engine[1]->connect(), -1);
}

TEST(PtcpStateTest, ARepeatedConnectAfterEstablishmentIsAnsweredAtOnce) {
    PtcpLink link;
    link.engine[0]->connect();
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    link.step(200);
    size_t before = link.sentBy(1).size();

    WireSeg again;
    again.flags = 0x02;
    again.ack = 4;
    again.payload = connectPayload(0);
    EXPECT_TRUE(deliver(*link.engine[1], again.bytes()));
    EXPECT_EQ(link.engine[1]->state(), tcpStateEstablished);
    auto fromB = link.sentBy(1);
    ASSERT_EQ(fromB.size(), before + 1);
    EXPECT_EQ(fromB.back().ms, link.clock.ms);
    EXPECT_EQ(fromB.back().seg.ack, 4u);
    EXPECT_TRUE(fromB.back().seg.payload.empty());
    EXPECT_EQ(link.events[1].connected, 1);
}

TEST(PtcpStateTest, OptionsTable) {
    PtcpLink link;
    CPhonyTcp& e = *link.engine[0];
    uint32_t value = 0;
    struct Case {
        int option;
        int setValue;
        int setResult;
        int getResult;
        uint32_t got;
    } cases[] = {
        {ptcpOptNoDelay, 1, 0, 0, 1},
        {ptcpOptAckDelay, 10, 0, 0, 10},
        {ptcpOptRcvBuf, 100000, 0, 0, 100000 >> 1 << 1},
        {ptcpOptSndBuf, 50000, 0, 0, 50000},
        {ptcpOptSndBuf, 0, 0, 0, 50000},  // refused by the buffer, still 0
        {ptcpOptRcvBuffered, 1, -1, 0, 0},
        {ptcpOptSndFree, 1, -1, 0, 50000},
        {ptcpOptPacketMode, 1, 0, -1, 0},
        {99, 1, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(e.setOption(c.option, c.setValue), c.setResult);
        value = 0;
        EXPECT_EQ(e.getOption(c.option, &value), c.getResult);
        if (c.getResult == 0) {
            EXPECT_EQ(value, c.got);
        }
    }
    LogCapture logs;
    EXPECT_EQ(e.setOption(ptcpOptRcvBuf, 0), -1);
    EXPECT_TRUE(logs.contains("resize recv buffer[0] failed!"));
    EXPECT_EQ(e.getOption(ptcpOptNoDelay, nullptr), -1);
}
