// Two engines over a link that loses, duplicates, reorders and delays
// datagrams from the first CONNECT on, for many seeds: packets of drawn
// sizes, many 16-byte ones, or ones of exactly a segment's payload, read at
// once or by a slow reader that lets the windows close, each taken by a plain
// recv, by a peek and pop, or peeked twice before its pop. Each side sends as
// soon as its own engine is established, so data is under way while the
// handshake settles. Every packet read must be the other side's next one,
// intact; at the end nothing may stay counted, the books of both receive
// stores must agree with what they hold, and each side's figures count every
// byte once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PtcpPair.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

struct PairSetup {
    LinkImpairment impairment[2];
    int ackDelayMs[2];
    uint32_t bufferSize[2];  // 0 keeps the defaults
    bool bothConnect;
    uint32_t packets;        // per direction
};

PairSetup drawSetup(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(rng); };
    auto share = [&](double most) { return std::uniform_real_distribution<double>(0, most)(rng); };
    PairSetup s;
    for (int side : {0, 1}) {
        LinkImpairment& imp = s.impairment[side];
        imp.loss = share(0.3);
        imp.duplicate = share(0.3);
        imp.reorder = share(0.4);
        imp.delayMs = 1 + pick(40);
        imp.jitterMs = pick(30);
        imp.reorderDelayMs = 5 + pick(60);
        const int delays[] = {0, 10, 80};
        s.ackDelayMs[side] = delays[pick(3)];
        s.bufferSize[side] = pick(3) == 0 ? 262144 : 0;
    }
    s.bothConnect = pick(4) == 0;
    s.packets = 20 + pick(30);
    return s;
}

enum class Sizes { drawn, tiny, segment };

// What one group of seeds sends and how it reads.
struct Shape {
    std::string name;
    Sizes sizes;
    uint32_t readEveryMs;  // 0: the reader takes everything at once
    uint32_t firstSeed;
    uint32_t seeds;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

constexpr uint32_t kTiny = 16;
constexpr uint32_t kSegmentPayload = 1428;  // MTU 1480 less the IP, UDP and segment headers

PacketStream streamFor(const Shape& shape, uint32_t packets, uint64_t seed) {
    if (shape.sizes == Sizes::drawn) return PacketStream(packets, seed);
    uint32_t size = shape.sizes == Sizes::tiny ? kTiny : kSegmentPayload;
    return PacketStream(std::vector<uint32_t>(packets, size), seed);
}

uint32_t packetCount(const Shape& shape, uint32_t seed, uint32_t drawn) {
    std::mt19937 rng(seed * 7919u);
    switch (shape.sizes) {
    case Sizes::tiny: return 200 + std::uniform_int_distribution<uint32_t>(0, 600)(rng);
    case Sizes::segment: return 30 + std::uniform_int_distribution<uint32_t>(0, 90)(rng);
    default: return drawn;
    }
}

}  // namespace

// Each group of seeds is a case of its own: the whole set is minutes of one
// core under ThreadSanitizer, more than a case may take on a busy machine,
// while a group runs in parallel with the others and within that limit.
class PtcpPairPropertyTest : public ::testing::TestWithParam<Shape> {};

TEST_P(PtcpPairPropertyTest, EveryPacketReadIsThePeersNextOneIntactUnderAnyImpairment) {
    const Shape& shape = GetParam();
    for (uint32_t seed = shape.firstSeed; seed < shape.firstSeed + shape.seeds; ++seed) {
        SCOPED_TRACE(shape.name + ", seed " + std::to_string(seed));
        PairSetup setup = drawSetup(seed);
        setup.packets = packetCount(shape, seed, setup.packets);
        PtcpLink link(seed);
        link.keepTrace = false;
        for (int side : {0, 1}) {
            CPhonyTcp& e = *link.engine[side];
            if (setup.bufferSize[side]) {
                ASSERT_EQ(e.setOption(ptcpOptRcvBuf, int(setup.bufferSize[side])), 0);
                ASSERT_EQ(e.setOption(ptcpOptSndBuf, int(setup.bufferSize[side])), 0);
            }
            ASSERT_EQ(e.setOption(ptcpOptAckDelay, setup.ackDelayMs[side]), 0);
            link.impairment[side] = setup.impairment[side];
        }
        ASSERT_EQ(link.engine[0]->connect(), 0);
        if (setup.bothConnect) {
            ASSERT_EQ(link.engine[1]->connect(), 0);
        }

        const PacketStream fromA = streamFor(shape, setup.packets, seed * 2 + 1);
        const PacketStream fromB = streamFor(shape, setup.packets, seed * 2 + 2);
        PairTraffic traffic(link, fromA, fromB, static_cast<Reader>(seed % 3));
        traffic.readEveryMs = shape.readEveryMs;
        std::string fault;
        for (uint64_t ms = 0; ms < 3600 * 1000 && !traffic.done() && fault.empty(); ++ms) {
            if (!traffic.pump()) break;
            for (int side : {0, 1})
                if (fault.empty()) fault = PtcpTestAccess::receiveStoreFault(*link.engine[side]);
        }
        ASSERT_TRUE(traffic.failure.empty()) << traffic.failure;
        ASSERT_TRUE(fault.empty()) << fault;
        ASSERT_TRUE(traffic.done()) << traffic.received[0] << "/" << setup.packets << " and " << traffic.received[1]
                                    << "/" << setup.packets;
        for (int side : {0, 1}) {
            CPhonyTcp& e = *link.engine[side];
            EXPECT_TRUE(link.events[side].closed.empty()) << side;
            EXPECT_EQ(link.refused[side], 0) << side;
            uint32_t buffered = 1;
            e.getOption(ptcpOptRcvBuffered, &buffered);
            EXPECT_EQ(buffered, 0u) << side;
            CPacket extra;
            EXPECT_EQ(e.recv(extra, false), -1) << side;
            EXPECT_EQ(e.lastError(), ptcpErrWouldBlock) << side;
            // Each byte counted once: what was offered, and what was taken.
            PtcpStat stat;
            e.getStat(stat, nullptr);
            EXPECT_EQ(stat.bytesSent, (side == 0 ? fromA : fromB).totalBytes()) << side;
            EXPECT_EQ(stat.bytesRecv, (side == 0 ? fromB : fromA).totalBytes()) << side;
        }
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

// Every group's seeds, a few to a case (the 16-byte ones cost the most).
std::vector<Shape> everyShape() {
    struct Group {
        Shape whole;
        uint32_t perCase;
    };
    const Group groups[] = {
        {{"drawn_sizes", Sizes::drawn, 0, 1, 120}, 20},
        {{"tiny_packets", Sizes::tiny, 0, 1001, 10}, 1},
        {{"segment_sized_packets", Sizes::segment, 0, 2001, 12}, 12},
        {{"drawn_sizes_slow_reader", Sizes::drawn, 4, 3001, 12}, 12},
        {{"tiny_packets_slow_reader", Sizes::tiny, 2, 4001, 5}, 2},
        {{"segment_sized_packets_slow_reader", Sizes::segment, 3, 5001, 8}, 8},
    };
    std::vector<Shape> shapes;
    for (const Group& g : groups) {
        const Shape& w = g.whole;
        for (uint32_t first = w.firstSeed; first < w.firstSeed + w.seeds; first += g.perCase)
            shapes.push_back(Shape{w.name + "_from_" + std::to_string(first), w.sizes, w.readEveryMs, first,
                                   std::min(g.perCase, w.firstSeed + w.seeds - first)});
    }
    return shapes;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PtcpPairPropertyTest, ::testing::ValuesIn(everyShape()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });
