// With thousands of small packets in flight, finding the bytes of a segment
// to resend, marking the segments a hole list names and the tick that resends
// them look at a handful of entries, not at every packet from the front of
// the send store. The work is counted by the engine, not timed.
#include <gtest/gtest.h>

#include "PtcpLink.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

constexpr uint32_t kSmall = 16;
constexpr uint32_t kInFlight = 4000;  // 64000 bytes: almost the whole unscaled window
// A walk from the front would look at thousands of entries; a search looks
// at about log2(4000) = 12 per lookup.
constexpr uint64_t kMostWorkPerResend = 64;

std::vector<WireSeg> withPayload(const std::vector<WireSeg>& segs) {
    std::vector<WireSeg> out;
    for (const WireSeg& s : segs)
        if (!s.payload.empty()) out.push_back(s);
    return out;
}

// An engine whose congestion window has grown past the peer's window, with
// kInFlight small packets sent and unacknowledged from position `base`.
struct ManyInFlight {
    ManyInFlight() {
        for (int i = 0; i < 60; ++i) {  // slow start: every acknowledgement widens the window by an MSS
            EXPECT_EQ(peer.send(kSmall), int(kSmall));
            base += kSmall;
            EXPECT_TRUE(peer.ack(base));
        }
        for (uint32_t i = 0; i < kInFlight; ++i) EXPECT_EQ(peer.send(kSmall), int(kSmall));
        EXPECT_EQ(withPayload(peer.sent()).size(), 60 + kInFlight);
        EXPECT_EQ(PtcpTestAccess::unacknowledged(peer.engine), kInFlight);
    }
    uint32_t seqOf(uint32_t k) const { return base + k * kSmall; }

    ScriptedPeer peer;
    uint32_t base = 4;
};

}  // namespace

TEST(PtcpScanWorkTest, AHoleListResendsItsSegmentWithoutScanningTheSendStore) {
    ManyInFlight f;
    struct Case {
        uint32_t index;  // packet reported missing, counted from the oldest unacknowledged
    } cases[] = {{3}, {kInFlight / 2}, {kInFlight - 3}};  // each case acknowledges one: the last is the newest
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        uint64_t before = PtcpTestAccess::lookupWork(f.peer.engine);
        uint16_t first = uint16_t(c.index * kSmall);
        ASSERT_TRUE(f.peer.ack(f.base, 0xFFFF, 0, ScriptedPeer::holes(f.base, {{first, uint16_t(first + kSmall - 1)}})));
        f.peer.advance(10);
        auto resent = withPayload(f.peer.sent());
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(resent[0].seq, f.seqOf(c.index));
        EXPECT_LE(PtcpTestAccess::lookupWork(f.peer.engine) - before, kMostWorkPerResend);
        // One packet acknowledged: the next report is not a third duplicate
        // acknowledgement, whose recovery would resend the oldest as well.
        f.base += kSmall;
        ASSERT_TRUE(f.peer.ack(f.base));
        f.peer.sent();
    }
}

TEST(PtcpScanWorkTest, ATimeoutResendsTheOldestAndAnAcknowledgementLetsNewPacketsOutCheaply) {
    ManyInFlight f;
    uint64_t before = PtcpTestAccess::lookupWork(f.peer.engine);
    f.peer.advance(1000);  // the time-out, never sampled: 1000 ms
    auto resent = withPayload(f.peer.sent());
    ASSERT_GE(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, f.seqOf(0));
    EXPECT_LE(PtcpTestAccess::lookupWork(f.peer.engine) - before, kMostWorkPerResend * resent.size());

    // Half acknowledged: new packets queued behind the rest go out, each found by a search.
    ASSERT_TRUE(f.peer.ack(f.seqOf(kInFlight / 2)));
    f.peer.sent();
    before = PtcpTestAccess::lookupWork(f.peer.engine);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f.peer.send(kSmall), int(kSmall));
    auto fresh = withPayload(f.peer.sent());
    ASSERT_EQ(fresh.size(), 10u);
    EXPECT_EQ(fresh[0].seq, f.seqOf(kInFlight));
    EXPECT_LE(PtcpTestAccess::lookupWork(f.peer.engine) - before, kMostWorkPerResend * 10);
}
