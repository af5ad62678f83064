// Two engines over an impaired in-memory link: thousands of random-size
// packets in both directions arrive once each, in order and byte-identical.
#include <gtest/gtest.h>

#include <cstring>

#include "PtcpLink.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

struct TransferCase {
    const char* name;
    LinkImpairment impairment;
    bool peekThenPop;     // read as the channel does: peek, then pop
    uint32_t bufferSize;  // send and receive buffers of both engines; 0 keeps the defaults
    int ackDelayMs;
    uint32_t packets;     // per direction
    uint32_t seed;
    uint32_t startPosition = 0;  // both streams start here
    uint64_t clockStart = 0;     // 0 keeps the test clock's default
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The packets one side sends: sizes drawn up to the largest packet the
// engine accepts, contents derived from the index so the receiver can check them.
class PacketStream {
public:
    PacketStream(uint32_t count, uint64_t seed) : m_seed(seed) {
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t r = mix(seed * 7919 + i);
            uint32_t pick = uint32_t(r % 100);
            uint32_t span = pick < 70 ? 1400 : pick < 90 ? 8000 : CPhonyTcp::kMaxPacket;
            m_sizes.push_back(1 + uint32_t((r >> 8) % span));
        }
        m_sizes[count / 2] = CPhonyTcp::kMaxPacket;
        m_sizes[count / 3] = 1;
    }
    CPacket make(uint32_t index) const {
        CPacket packet(m_sizes[index], 0);
        fill(index, packet.getBuffer());
        return packet;
    }
    bool matches(uint32_t index, const CPacket& packet) const {
        if (packet.size() != m_sizes[index]) return false;
        std::vector<uint8_t> expected(m_sizes[index]);
        fill(index, expected.data());
        return memcmp(expected.data(), packet.getBuffer(), expected.size()) == 0;
    }
    uint32_t count() const { return uint32_t(m_sizes.size()); }
    uint64_t totalBytes() const {
        uint64_t sum = 0;
        for (uint32_t s : m_sizes) sum += s;
        return sum;
    }

private:
    void fill(uint32_t index, uint8_t* out) const {
        uint64_t state = mix(m_seed ^ (uint64_t(index) << 32));
        for (uint32_t j = 0; j < m_sizes[index]; ++j) {
            if (j % 8 == 0) state = mix(state);
            out[j] = uint8_t(state >> (8 * (j % 8)));
        }
    }
    uint64_t m_seed;
    std::vector<uint32_t> m_sizes;
};

class PtcpTransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(PtcpTransferTest, EveryPacketArrivesOnceInOrderAndIntact) {
    const TransferCase& c = GetParam();
    PtcpLink link(c.seed);
    link.keepTrace = false;
    for (int side : {0, 1}) {
        CPhonyTcp& e = *link.engine[side];
        if (c.bufferSize) {
            ASSERT_EQ(e.setOption(ptcpOptRcvBuf, int(c.bufferSize)), 0);
            ASSERT_EQ(e.setOption(ptcpOptSndBuf, int(c.bufferSize)), 0);
        }
        ASSERT_EQ(e.setOption(ptcpOptAckDelay, c.ackDelayMs), 0);
        link.impairment[side] = c.impairment;
    }
    if (c.clockStart) link.clock.ms = c.clockStart;
    if (c.startPosition) PtcpTestAccess::startStreams(*link.engine[0], *link.engine[1], c.startPosition, c.startPosition);
    link.engine[0]->connect();
    ASSERT_TRUE(link.runUntil([&] { return link.established(); }, 60000));

    const PacketStream streams[2] = {PacketStream(c.packets, c.seed * 2 + 1), PacketStream(c.packets, c.seed * 2 + 2)};
    uint32_t sent[2] = {0, 0};
    uint32_t received[2] = {0, 0};  // received[i]: packets side i got from the other
    CPacket pending[2];             // made once, offered until the engine takes it
    auto allDone = [&] { return received[0] == c.packets && received[1] == c.packets; };

    const uint64_t limitMs = 3600 * 1000;  // simulated
    for (uint64_t elapsed = 0; !allDone() && elapsed < limitMs; ++elapsed) {
        for (int side : {0, 1}) {
            CPhonyTcp& e = *link.engine[side];
            while (sent[side] < c.packets) {
                if (!pending[side].valid()) pending[side] = streams[side].make(sent[side]);
                if (e.send(pending[side]) < 0) break;
                pending[side].reset();
                ++sent[side];
            }
            const PacketStream& incoming = streams[1 - side];
            CPacket packet;
            while (e.recv(packet, c.peekThenPop) > 0) {
                ASSERT_LT(received[side], c.packets) << "side " << side << " got more packets than were sent";
                ASSERT_TRUE(incoming.matches(received[side], packet))
                    << "side " << side << " packet " << received[side] << " size " << packet.size();
                ++received[side];
                if (c.peekThenPop) e.pop();
            }
        }
        link.step();
    }
    EXPECT_EQ(received[0], c.packets);
    EXPECT_EQ(received[1], c.packets);
    for (int side : {0, 1}) {
        EXPECT_TRUE(link.events[side].closed.empty()) << side;
        EXPECT_EQ(link.refused[side], 0) << side;
        PtcpStat stat;
        link.engine[side]->getStat(stat, nullptr);
        EXPECT_EQ(stat.bytesSent, streams[side].totalBytes());
        EXPECT_EQ(stat.bytesRecv, streams[1 - side].totalBytes());
        if (c.impairment.loss > 0) {
            EXPECT_GT(stat.lostBytes, 0u);
        }
    }
}

LinkImpairment impaired(uint32_t delayMs, uint32_t jitterMs) {
    LinkImpairment imp;
    imp.loss = 0.10;
    imp.duplicate = 0.10;
    imp.reorder = 0.10;
    imp.delayMs = delayMs;
    imp.jitterMs = jitterMs;
    return imp;
}

INSTANTIATE_TEST_SUITE_P(
    Link, PtcpTransferTest,
    ::testing::Values(
        TransferCase{"clean", LinkImpairment{}, false, 0, 10, 2000, 1},
        TransferCase{"lossDupReorder", impaired(1, 0), false, 0, 80, 2000, 2},
        TransferCase{"lossDupReorderDelayed", impaired(40, 30), true, 0, 10, 2000, 3},
        TransferCase{"largeWindowsDelayed", impaired(25, 10), false, 262144, 10, 2000, 4},
        // Stream positions and the 32-bit clock both wrap during the transfer.
        TransferCase{"acrossTheWrap", impaired(10, 5), true, 0, 10, 2000, 5, 0xFFFFFFFFu - 3000000,
                     (uint64_t(1) << 32) - 20000}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

}  // namespace
