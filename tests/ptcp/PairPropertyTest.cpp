// Two engines over a link that loses, duplicates, reorders and delays
// datagrams from the first CONNECT on, for many seeds. Each side sends as
// soon as its own engine is established, so data is under way while the
// handshake settles. Every packet read must be the other side's next one,
// intact; at the end nothing may stay counted and the books of both receive
// stores must agree with what they hold.
#include <gtest/gtest.h>

#include <random>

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

}  // namespace

TEST(PtcpPairPropertyTest, EveryPacketReadIsThePeersNextOneIntactUnderAnyImpairment) {
    const uint32_t seeds = 120;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PairSetup setup = drawSetup(seed);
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

        const PacketStream fromA(setup.packets, seed * 2 + 1), fromB(setup.packets, seed * 2 + 2);
        PairTraffic traffic(link, fromA, fromB, seed % 2 == 0);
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
        }
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}
