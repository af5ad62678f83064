// Two engines over an impaired in-memory link: thousands of random-size
// packets in both directions arrive once each, in order and byte-identical.
#include <gtest/gtest.h>

#include "PtcpPair.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

// One row of the transfer table. The impairment and the buffer sizes apply to both sides alike,
// and the last two fields have defaults so that ordinary rows can leave them out.
struct TransferCase {
    const char* name;
    LinkImpairment impairment;
    Reader reader;
    uint32_t bufferSize;  // send and receive buffers of both engines; 0 keeps the defaults
    int ackDelayMs;
    uint32_t packets;     // per direction
    uint32_t seed;
    uint32_t startPosition = 0;  // both streams start here
    uint64_t clockStart = 0;     // 0 keeps the test clock's default
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class PtcpTransferTest : public ::testing::TestWithParam<TransferCase> {};

// Configures both engines, opens the connection, runs both streams to the end on the simulated
// clock, then compares counts and statistics with what the streams contain.
TEST_P(PtcpTransferTest, EveryPacketArrivesOnceInOrderAndIntact) {
    const TransferCase& c = GetParam();
    PtcpLink link(c.seed);
    link.keepTrace = false;
    for (int side : {0, 1}) {
        CPhonyTcp& e = *link.engine[side];
        if (c.bufferSize) {
            // Set before connect, since the CONNECT negotiates the window scale; 262144 bytes
            // would not fit an unscaled 16-bit window.
            ASSERT_EQ(e.setOption(ptcpOptRcvBuf, int(c.bufferSize)), 0);
            ASSERT_EQ(e.setOption(ptcpOptSndBuf, int(c.bufferSize)), 0);
        }
        ASSERT_EQ(e.setOption(ptcpOptAckDelay, c.ackDelayMs), 0);
        link.impairment[side] = c.impairment;
    }
    // The clock and the stream positions are moved before connect, so the handshake already runs
    // on the shifted values.
    if (c.clockStart) link.clock.ms = c.clockStart;
    if (c.startPosition) PtcpTestAccess::startStreams(*link.engine[0], *link.engine[1], c.startPosition, c.startPosition);
    link.engine[0]->connect();
    // The limit leaves room for CONNECT segments lost on an impaired link, which are resent only
    // after a second.
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 60000));

    // Seeds 2n + 1 and 2n + 2 give each direction its own stream and keep rows apart: seed 1
    // yields 3 and 4, seed 2 yields 5 and 6.
    const PacketStream streams[2] = {PacketStream(c.packets, c.seed * 2 + 1), PacketStream(c.packets, c.seed * 2 + 2)};
    PairTraffic traffic(link, streams[0], streams[1], c.reader);
    ASSERT_TRUE(traffic.run(3600 * 1000)) << traffic.failure;  // simulated
    const uint32_t* received = traffic.received;
    EXPECT_EQ(received[0], c.packets);
    EXPECT_EQ(received[1], c.packets);
    for (int side : {0, 1}) {
        EXPECT_TRUE(link.events[side].closed.empty()) << side;
        EXPECT_EQ(link.refused[side], 0) << side;
        PtcpStat stat;
        link.engine[side]->getStat(stat, nullptr);
        // Equality with the stream's size means resent bytes are not counted again here; likewise,
        // duplicates and repeated peeks must not raise bytesRecv.
        EXPECT_EQ(stat.bytesSent, streams[side].totalBytes());
        EXPECT_EQ(stat.bytesRecv, streams[1 - side].totalBytes());
        // With loss configured, some bytes must have been counted as lost, which shows that the
        // impairment took effect.
        if (c.impairment.loss > 0) {
            EXPECT_GT(stat.lostBytes, 0u);
        }
    }
}

// The three rates stay the same for every impaired row; only delay and jitter vary.
LinkImpairment impaired(uint32_t delayMs, uint32_t jitterMs) {
    LinkImpairment imp;
    imp.loss = 0.10;
    imp.duplicate = 0.10;
    imp.reorder = 0.10;
    imp.delayMs = delayMs;
    imp.jitterMs = jitterMs;
    return imp;
}

// In the wrap row, positions pass zero after 3,000,001 bytes and the clock's low 32 bits after 20
// simulated seconds. Row names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Link, PtcpTransferTest,
    ::testing::Values(
        TransferCase{"clean", LinkImpairment{}, Reader::take, 0, 10, 2000, 1},
        TransferCase{"lossDupReorder", impaired(1, 0), Reader::take, 0, 80, 2000, 2},
        TransferCase{"lossDupReorderDelayed", impaired(40, 30), Reader::peekThenPop, 0, 10, 2000, 3},
        TransferCase{"largeWindowsDelayed", impaired(25, 10), Reader::take, 262144, 10, 2000, 4},
        // Stream positions and the 32-bit clock both wrap during the transfer.
        TransferCase{"acrossTheWrap", impaired(10, 5), Reader::peekThenPop, 0, 10, 2000, 5, 0xFFFFFFFFu - 3000000,
                     (uint64_t(1) << 32) - 20000},
        // Every packet peeked twice before it is taken: still counted once.
        TransferCase{"peekedAgainBeforeTaken", impaired(5, 2), Reader::peekLeaveThenPop, 0, 10, 2000, 6},
        TransferCase{"peekedAgainBeforeTakenClean", LinkImpairment{}, Reader::peekLeaveThenPop, 0, 10, 2000, 7}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

}  // namespace
