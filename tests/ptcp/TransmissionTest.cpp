// Reliable transmission: round-trip time and time-out, time-out back-off,
// fast recovery, hole-driven retransmission, delayed acknowledgements, the
// zero-window probe, window scaling and send-buffer flow control.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "PtcpLink.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

std::vector<WireSeg> withPayload(const std::vector<WireSeg>& segs) {
    std::vector<WireSeg> out;
    for (const WireSeg& s : segs)
        if (!s.payload.empty()) out.push_back(s);
    return out;
}

}  // namespace

TEST(PtcpRttTest, SamplesSetTheSmoothedRttAndTimeout) {
    struct Case {
        std::vector<uint32_t> samples;
        uint32_t srtt;
        uint32_t rto;
    } cases[] = {
        {{10}, 5, 250},                     // below 20 ms a sample is halved; the time-out floor is 250
        {{100}, 100, 300},                  // 100 + 4 * 50
        {{100, 100, 100, 100, 300}, 125, 385},  // from srtt 100, rttvar 20
        {{40000}, 40000, 60000},            // the time-out ceiling
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        uint32_t acked = 4;
        for (uint32_t rtt : c.samples) {
            ASSERT_EQ(peer.send(100), 100);
            auto sent = peer.sent();
            ASSERT_EQ(sent.size(), 1u);
            peer.clock.ms += rtt;
            acked += 100;
            ASSERT_TRUE(peer.ack(acked, 0xFFFF, sent[0].tsval));
        }
        PtcpStat stat = peer.stat();
        EXPECT_EQ(stat.srtt, c.srtt) << c.samples.back();
        EXPECT_EQ(stat.rto, c.rto) << c.samples.back();
        ChannelTrace trace;
        peer.engine.getTraceInfo(trace);
        EXPECT_EQ(trace.rtt, int(c.srtt));
    }
}

TEST(PtcpRttTest, AnEchoFromTheFutureIsIgnoredAndTheAcknowledgementStillCounts) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.send(100), 100);
    auto sent = peer.sent();
    LogCapture logs;
    ASSERT_TRUE(peer.ack(104, 0xFFFF, sent[0].tsval + 5000));
    EXPECT_TRUE(logs.contains("rtt lower zero!"));
    EXPECT_EQ(peer.engine.state(), tcpStateEstablished);
    EXPECT_TRUE(peer.events.closed.empty());
    PtcpStat stat = peer.stat();
    EXPECT_EQ(stat.srtt, 0u);
    EXPECT_EQ(stat.freeSendBytes, 131072u);  // the packet was released
    peer.advance(5000);
    EXPECT_TRUE(withPayload(peer.sent()).empty());  // and is never resent
}

TEST(PtcpRetransmitTest, TimeoutsResendTheOldestSegmentWithDoublingIntervals) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.send(700), 700);
    ASSERT_EQ(peer.send(300), 300);
    ASSERT_EQ(withPayload(peer.sent()).size(), 2u);
    uint64_t start = peer.clock.ms;
    std::vector<uint64_t> resends;
    for (int i = 0; i < 300000; ++i) {
        peer.advance(1);
        for (const WireSeg& s : withPayload(peer.sent())) {
            EXPECT_EQ(s.seq, 4u);  // only the oldest goes again
            EXPECT_EQ(s.payload.size(), 700u);
            resends.push_back(peer.clock.ms);
        }
    }
    // 1000 ms without a sample, doubling to the 60 s ceiling.
    std::vector<uint64_t> expected = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    ASSERT_GE(resends.size(), expected.size());
    uint64_t previous = start;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(double(resends[i] - previous), double(expected[i]), 10) << i;
        previous = resends[i];
    }
    PtcpStat stat = peer.stat();
    EXPECT_EQ(stat.retransBytes, 700u * resends.size());
    EXPECT_EQ(stat.lostBytes, stat.retransBytes);  // every byte sent again counts as lost

    // An acknowledgement of both stops the timer.
    ASSERT_TRUE(peer.ack(1004));
    peer.advance(120000);
    EXPECT_TRUE(withPayload(peer.sent()).empty());
}

// Losing the last segment leaves nothing behind it to reveal the gap: only
// the time-out repairs it, once, after the computed time-out.
TEST(PtcpRetransmitTest, ALostLastSegmentIsRepairedByTheTimeout) {
    PtcpLink link;
    link.engine[0]->connect();
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    link.step(200);
    std::map<uint32_t, std::vector<uint64_t>> sends;
    const uint32_t lastSeq = 4 + 4 * 300;
    link.drop = [&](int from, const WireSeg& seg) {
        if (from != 0 || seg.payload.empty()) return false;
        sends[seg.seq].push_back(link.clock.ms);
        return seg.seq == lastSeq && sends[seg.seq].size() == 1;
    };
    for (int k = 0; k < 5; ++k) {
        CPacket packet(300, 0);
        memset(packet.getBuffer(), k, 300);
        ASSERT_EQ(link.engine[0]->send(packet), 300);
    }
    link.step(3000);
    PtcpStat stat;
    link.engine[0]->getStat(stat, nullptr);
    ASSERT_EQ(sends[lastSeq].size(), 2u);
    EXPECT_NEAR(double(sends[lastSeq][1] - sends[lastSeq][0]), stat.rto, 10);
    for (const auto& [seq, times] : sends) {
        if (seq != lastSeq) {
            EXPECT_EQ(times.size(), 1u) << seq;
        }
    }
    EXPECT_EQ(stat.retransBytes, 300u);
    for (int k = 0; k < 5; ++k) {
        CPacket out;
        ASSERT_EQ(link.engine[1]->recv(out, false), 300);
        EXPECT_EQ(out.getBuffer()[0], k);
    }
}

TEST(PtcpRetransmitTest, FastRecoveryOnThreeDuplicateAcknowledgements) {
    ScriptedPeer peer;
    const uint32_t mss = 1428;
    ASSERT_EQ(peer.send(1000), 1000);
    ASSERT_EQ(peer.send(19000), 19000);  // sent whole although larger than the window allows
    ASSERT_EQ(withPayload(peer.sent()).size(), 2u);

    for (int dup = 1; dup <= 3; ++dup) ASSERT_TRUE(peer.ack(4));
    EXPECT_EQ(peer.stat().congestionWindow, 20000 + 8 * mss);  // threshold 20000 + 8 segments
    EXPECT_TRUE(withPayload(peer.sent()).empty());  // recovery resends on the next tick, not at once
    peer.advance(10);
    auto resent = withPayload(peer.sent());
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, 4u);

    // A partial acknowledgement marks the next hole.
    ASSERT_TRUE(peer.ack(1004));
    EXPECT_EQ(peer.stat().congestionWindow, 20000 + 8 * mss + mss / 16);
    peer.advance(10);
    resent = withPayload(peer.sent());
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, 1004u);
    EXPECT_EQ(resent[0].payload.size(), 19000u);

    // Acknowledging past the recovery point ends it.
    ASSERT_TRUE(peer.ack(20004));
    EXPECT_EQ(peer.stat().congestionWindow, 20000 + 8 * mss);
    PtcpStat stat = peer.stat();
    EXPECT_EQ(stat.retransBytes, 20000u);
}

TEST(PtcpRetransmitTest, HoleListsResendTheMissingSegmentsOnTheNextTick) {
    PtcpLink link;
    link.engine[0]->connect();
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    link.step(200);
    // Lose the first transmission of the 3rd and 6th of ten packets.
    const uint32_t size = 500;
    auto seqOf = [&](int k) { return 4 + (k - 1) * size; };
    std::map<uint32_t, int> transmissions;
    link.drop = [&](int from, const WireSeg& seg) {
        if (from != 0 || seg.payload.empty()) return false;
        int n = ++transmissions[seg.seq];
        return n == 1 && (seg.seq == seqOf(3) || seg.seq == seqOf(6));
    };
    size_t before = link.trace.size();
    for (int k = 1; k <= 10; ++k) {
        CPacket packet(size, 0);
        memset(packet.getBuffer(), k, size);
        ASSERT_EQ(link.engine[0]->send(packet), int(size));
    }
    link.step(100);
    EXPECT_EQ(transmissions[seqOf(3)], 2);
    EXPECT_EQ(transmissions[seqOf(6)], 2);
    for (int k : {1, 2, 4, 5, 7, 8, 9, 10}) EXPECT_EQ(transmissions[seqOf(k)], 1) << k;

    // The resends follow the first hole list within a tick, long before a time-out.
    uint64_t firstHoles = 0, resent6 = 0;
    for (size_t i = before; i < link.trace.size(); ++i) {
        const auto& r = link.trace[i];
        if (r.from == 1 && r.seg.extFlag && !firstHoles) firstHoles = r.ms;
        if (r.from == 0 && r.seg.seq == seqOf(6) && !r.dropped) resent6 = r.ms;
    }
    ASSERT_NE(firstHoles, 0u);
    EXPECT_LE(resent6 - firstHoles, 20u);

    for (int k = 1; k <= 10; ++k) {
        CPacket out;
        ASSERT_EQ(link.engine[1]->recv(out, false), int(size)) << k;
        EXPECT_EQ(out.getBuffer()[0], k);
    }
}

TEST(PtcpRetransmitTest, HoleEntriesMarkOnlyWholeSegmentsAndRespectTheSpacing) {
    ScriptedPeer peer;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.send(100), 100);  // 4..103, 104..203, 204..303
    auto first = peer.sent();
    peer.clock.ms += 80;
    ASSERT_TRUE(peer.ack(104, 0xFFFF, first[0].tsval));  // sample: srtt 80
    ASSERT_EQ(peer.stat().srtt, 80u);

    // Part of the second segment and all of the third reported missing.
    ASSERT_TRUE(peer.ack(104, 0xFFFF, 0, ScriptedPeer::holes(104, {{0, 49}, {100, 199}})));
    peer.advance(10);
    auto resent = withPayload(peer.sent());
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, 204u);

    // Reported again 50 ms later: within min(srtt, 200) of the last resend, dropped.
    peer.advance(40);
    ASSERT_TRUE(peer.ack(104, 0xFFFF, 0, ScriptedPeer::holes(104, {{100, 199}})));
    peer.advance(100);
    EXPECT_TRUE(withPayload(peer.sent()).empty());

    // Reported once more after the spacing: resent.
    ASSERT_TRUE(peer.ack(204, 0xFFFF, 0, ScriptedPeer::holes(204, {{0, 99}})));
    peer.advance(10);
    resent = withPayload(peer.sent());
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, 204u);
}

TEST(PtcpAckTest, DelayedAcknowledgement) {
    ScriptedPeer peer(10);
    peer.advance(5);
    ASSERT_TRUE(peer.data(4, 100));
    EXPECT_TRUE(peer.sent().empty());
    uint64_t armed = peer.clock.ms;
    std::vector<WireSeg> acks;
    while (acks.empty() && peer.clock.ms < armed + 100) {
        peer.advance(1);
        acks = peer.sent();
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, 104u);
    EXPECT_GE(peer.clock.ms - armed, 10u);
    EXPECT_LE(peer.clock.ms - armed, 20u);  // the next tick after the delay

    // A second in-order segment while one acknowledgement is pending: acknowledged at once.
    ASSERT_TRUE(peer.data(104, 100));
    EXPECT_TRUE(peer.sent().empty());
    ASSERT_TRUE(peer.data(204, 100));
    acks = peer.sent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, 304u);
    peer.advance(100);
    EXPECT_TRUE(peer.sent().empty());  // nothing left pending

    // A segment above the next expected position is answered at once, with its hole.
    ASSERT_TRUE(peer.data(504, 100));
    acks = peer.sent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, 304u);
    EXPECT_EQ(acks[0].ext, ScriptedPeer::holes(304, {{0, 199}}));
}

TEST(PtcpWindowTest, ZeroWindowProbesBackOffAndGiveUpAfter15SilentSeconds) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.send(100), 100);
    ASSERT_TRUE(peer.ack(104, 0));  // the peer's window closes
    peer.sent();
    ASSERT_EQ(peer.send(100), 100);
    EXPECT_TRUE(peer.sent().empty());  // held back

    std::vector<uint64_t> probes;
    uint64_t lastHeard = peer.clock.ms;
    while (peer.events.closed.empty() && peer.clock.ms < lastHeard + 60000) {
        peer.advance(1);
        for (const WireSeg& s : peer.sent()) {
            EXPECT_TRUE(s.payload.empty());
            EXPECT_EQ(s.seq, 103u);  // m_snd_nxt - 1
            probes.push_back(peer.clock.ms - lastHeard);
        }
    }
    EXPECT_EQ(peer.events.closed, std::vector<int>{ptcpErrConnAborted});
    EXPECT_EQ(peer.engine.state(), tcpStateClosed);
    EXPECT_NEAR(double(peer.clock.ms - lastHeard), 15000, 10);
    // Probes after 1000, +2000, +4000; the next one would fall at 15000: closed instead.
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_NEAR(double(probes[0]), 1000, 10);
    EXPECT_NEAR(double(probes[1]), 3000, 10);
    EXPECT_NEAR(double(probes[2]), 7000, 10);
}

TEST(PtcpWindowTest, AReopenedWindowLetsHeldDataOut) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.send(100), 100);
    ASSERT_TRUE(peer.ack(104, 0));
    ASSERT_EQ(peer.send(200), 200);
    peer.sent();
    peer.advance(1000);  // one probe
    ASSERT_EQ(peer.sent().size(), 1u);
    ASSERT_TRUE(peer.ack(104, 5000));  // the answer reopens the window
    auto data = withPayload(peer.sent());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].seq, 104u);
}

TEST(PtcpWindowTest, WindowScaleIsNegotiatedInTheConnect) {
    PtcpLink link;
    for (auto& e : link.engine) ASSERT_EQ(e->setOption(ptcpOptRcvBuf, 262144), 0);
    link.engine[0]->connect();
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 1000));
    for (const auto& r : link.trace) EXPECT_EQ(r.seg.wnd, 262144 >> 3);

    // The receiver, not reading, takes in more than an unscaled window could announce.
    for (int i = 0; i < 86; ++i) {
        CPacket packet(1400, 0);
        ASSERT_EQ(link.engine[0]->send(packet), 1400);
    }
    link.step(2000);
    uint32_t buffered = 0;
    link.engine[1]->getOption(ptcpOptRcvBuffered, &buffered);
    EXPECT_EQ(buffered, 86u * 1400);
    PtcpStat stat;
    link.engine[0]->getStat(stat, nullptr);
    EXPECT_EQ(stat.peerWindow, 262144u - 86 * 1400);
}

TEST(PtcpWindowTest, ConnectWithoutWindowScaleFallsBackToUnscaled) {
    TestClock clock;
    EngineEvents events;
    CPhonyTcp engine(&events, &clock);
    ASSERT_EQ(engine.setOption(ptcpOptRcvBuf, 262144), 0);
    WireSeg connect;
    connect.flags = 0x02;
    connect.payload = {0x00, 0x00};  // CONNECT with an empty option list
    LogCapture logs;
    ASSERT_TRUE(deliver(engine, connect.bytes()));
    EXPECT_TRUE(logs.contains("Peer doesn't support window scaling"));
    uint32_t size = 0;
    engine.getOption(ptcpOptRcvBuf, &size);
    EXPECT_EQ(size, 65535u);
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    WireSeg reply = WireSeg::read(sent[0]);
    EXPECT_EQ(reply.payload, connectPayload(0));
    EXPECT_EQ(reply.wnd, 65535);
}

TEST(PtcpSendTest, APacketLargerThanTheWindowGoesWholeAndEndsTheSendPass) {
    ScriptedPeer peer;
    CPacket packets[2] = {CPacket(3000, 0), CPacket(100, 0)};
    int queued = 0;
    LogCapture logs;
    ASSERT_EQ(peer.engine.sendv(packets, 2, &queued), 3100);
    EXPECT_EQ(queued, 2);
    auto sent = withPayload(peer.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.size(), 3000u);
    EXPECT_TRUE(logs.contains("unenough space! segmentLen: 3000"));
    ASSERT_TRUE(peer.ack(3004));
    sent = withPayload(peer.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, 3004u);
}

TEST(PtcpSendTest, AFullSendBufferRefusesUntilAcknowledgementsFreeIt) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.engine.setOption(ptcpOptSndBuf, 10000), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(peer.send(1000), 1000);
    EXPECT_EQ(peer.send(1), -1);
    EXPECT_EQ(peer.engine.lastError(), ptcpErrWouldBlock);
    EXPECT_EQ(peer.send(CPhonyTcp::kMaxPacket + 1), -1);
    EXPECT_EQ(peer.engine.lastError(), ptcpErrInvalid);
    EXPECT_EQ(peer.send(0), 0);

    // Ready again once the buffered bytes fall below (send + receive capacity) / 2.
    ASSERT_TRUE(peer.ack(4004));
    EXPECT_EQ(peer.events.sendReady, 1);
    ASSERT_TRUE(peer.ack(5004));
    EXPECT_EQ(peer.events.sendReady, 1);
    EXPECT_EQ(peer.send(1000), 1000);
    PtcpStat stat = peer.stat();
    EXPECT_EQ(stat.bytesSent, 11000u);
}

// A sender that looks at the free space instead of trying a send is told
// when there is room again, once it saw little; one that saw plenty is not.
TEST(PtcpSendTest, LookingAtLittleFreeSpaceAsksForSendReady) {
    struct Case {
        uint32_t sendBuffer;
        int sends;  // of 1000 bytes before the look
        int expectedReady;
    };
    const Case cases[] = {
        {CPhonyTcp::kSendReadyBelow + 20000, 21, 1},   // free space below the mark
        {CPhonyTcp::kSendReadyBelow + 20000, 10, 0},   // still above it
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        ASSERT_EQ(peer.engine.setOption(ptcpOptSndBuf, c.sendBuffer), 0);
        for (int i = 0; i < c.sends; ++i) ASSERT_EQ(peer.send(1000), 1000);
        uint32_t free = 0;
        ASSERT_EQ(peer.engine.getOption(ptcpOptSndFree, &free), 0);
        ASSERT_TRUE(peer.ack(4 + 1000u * static_cast<uint32_t>(c.sends)));
        EXPECT_EQ(peer.events.sendReady, c.expectedReady) << c.sends << " sends, " << free << " bytes free";
    }
}
