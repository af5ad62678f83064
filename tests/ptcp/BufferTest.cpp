// Packet buffers under the PTCP engine: the receive store with out-of-order
// reassembly, the send store found by byte offset, and the CONNECT byte buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "PTCP/PtcpByteBuffer.h"
#include "PTCP/ReceiverBuffer.h"
#include "PTCP/UdpSenderBuffer.h"
#include "PtcpTestSupport.h"

using namespace Vornex::Tou;
using ptcptest::LogCapture;

namespace {

// A packet of `size` bytes, every byte set to `tag`.
CPacket makePacket(size_t size, uint8_t tag) {
    CPacket packet(size, 0);
    memset(packet.getBuffer(), tag, size);
    return packet;
}

// The first byte can stand for the whole packet because makePacket fills it with one value. The
// packet must hold at least one byte.
uint8_t tagOf(const CPacket& packet) { return packet.getBuffer()[0]; }

}  // namespace

TEST(FifoBufferTest, SetCapacityRefusesZeroAndSizesBelowTheHeldBytes) {
    CReceiverBuffer buffer(1000);
    // This raises the count of held bytes without storing a packet, which is all that the capacity
    // rules look at.
    ASSERT_TRUE(buffer.consumeWriteBuffer(400));
    LogCapture logs;
    EXPECT_FALSE(buffer.setCapacity(0));
    EXPECT_TRUE(logs.contains("buffer do not support set zero size!please check user logic whether or  not crushed"));
    // The limit is exact: 399 is below the 400 held bytes and is refused, 400 is accepted. A
    // refused call leaves the old capacity of 1000 in place.
    EXPECT_FALSE(buffer.setCapacity(399));
    EXPECT_TRUE(logs.contains("new size[399] is lower data length[400]"));
    EXPECT_EQ(buffer.capacity(), 1000u);
    EXPECT_TRUE(buffer.setCapacity(400));
    // Starts at 7 so that the 0 can only have come from the call: 400 of capacity less 400 held.
    uint32_t remaining = 7;
    EXPECT_EQ(buffer.getWriteRemaining(&remaining), 0u);
    EXPECT_EQ(remaining, 0u);
}

// Both limits are tried at their edge: 101 is one more than the capacity, and once 100 bytes are
// held even a single byte is too many. The refused calls must not change the count, so it ends at
// exactly 100.
TEST(FifoBufferTest, ConsumeWriteBufferRefusesZeroAndMoreThanTheFreeSpace) {
    CReceiverBuffer buffer(100);
    EXPECT_FALSE(buffer.consumeWriteBuffer(0));
    EXPECT_FALSE(buffer.consumeWriteBuffer(101));
    EXPECT_TRUE(buffer.consumeWriteBuffer(100));
    EXPECT_FALSE(buffer.consumeWriteBuffer(1));
    uint32_t held = 0;
    EXPECT_TRUE(buffer.getBuffered(&held));
    EXPECT_EQ(held, 100u);
}

TEST(ReceiverBufferTest, PacketsAheadOfOrderMoveIntoTheFifoWhenTheGapCloses) {
    CReceiverBuffer buffer(65535);
    // The packets arrive last first. Third at offset 200 and second at 100 are reported as written
    // in full but wait in the ahead list, out of the reader's sight. First at offset 0 closes the
    // gap, and both follow it in stream order.
    CPacket third = makePacket(100, 3), second = makePacket(100, 2), first = makePacket(100, 1);
    uint32_t written = 0;
    EXPECT_EQ(buffer.writeOffset(third, 200, &written), fifoOk);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(buffer.writeOffset(second, 100, &written), fifoOk);
    EXPECT_EQ(buffer.aheadCount(), 2u);
    EXPECT_EQ(buffer.packetCount(), 0u);

    EXPECT_EQ(buffer.writeOffset(first, 0, &written), fifoOk);
    EXPECT_EQ(buffer.aheadCount(), 0u);
    EXPECT_EQ(buffer.storeBase(), 0u);
    EXPECT_EQ(buffer.used(), 0u);  // the writer counts in-order bytes itself
    // The bytes become held data only here, in one step for all three packets. Without this call
    // used() would stay 0 although the packets are stored.
    ASSERT_TRUE(buffer.consumeWriteBuffer(300));

    for (uint8_t tag = 1; tag <= 3; ++tag) {
        CPacket out;
        ASSERT_EQ(buffer.read(out, false), fifoOk);
        EXPECT_EQ(tagOf(out), tag);
    }
    CPacket none;
    // With no bytes counted and no packet stored, a read answers fifoNoRoom; fifoInvalid is kept
    // for a count that does not match the packets.
    EXPECT_EQ(buffer.read(none, false), fifoNoRoom);
}

TEST(ReceiverBufferTest, StoreBaseTracksInOrderDataWhileAGapRemains) {
    CReceiverBuffer buffer(65535);
    // Offsets count from the end of the in-order data, which moves as packets arrive. In the
    // stream a covers 0 to 100, b 100 to 150, c 150 to 250 and d 250 to 280. Once a is stored, c
    // is therefore written at 50 and b at 0. storeBase() is 100 while d still waits above a gap,
    // and goes back to 0 when nothing waits any more.
    CPacket a = makePacket(100, 1), b = makePacket(50, 2), c = makePacket(100, 3), d = makePacket(30, 4);
    ASSERT_EQ(buffer.writeOffset(d, 250, nullptr), fifoOk);  // waits above a gap of 250 bytes
    ASSERT_EQ(buffer.writeOffset(a, 0, nullptr), fifoOk);    // 150 bytes still missing
    EXPECT_EQ(buffer.storeBase(), 100u);
    EXPECT_EQ(buffer.aheadCount(), 1u);
    ASSERT_EQ(buffer.writeOffset(c, 50, nullptr), fifoOk);   // 50 bytes missing before c
    ASSERT_EQ(buffer.writeOffset(b, 0, nullptr), fifoOk);    // closes every gap
    EXPECT_EQ(buffer.aheadCount(), 0u);
    EXPECT_EQ(buffer.storeBase(), 0u);
    ASSERT_TRUE(buffer.consumeWriteBuffer(280));
    for (uint8_t tag = 1; tag <= 4; ++tag) {
        CPacket out;
        ASSERT_EQ(buffer.read(out, false), fifoOk);
        EXPECT_EQ(tagOf(out), tag);
    }
}

TEST(ReceiverBufferTest, PeekLeavesThePacketAndPopRemovesIt) {
    CReceiverBuffer buffer(1000);
    CPacket packet = makePacket(40, 9);
    ASSERT_EQ(buffer.writeOffset(packet, 0, nullptr), fifoOk);
    ASSERT_TRUE(buffer.consumeWriteBuffer(40));
    CPacket first, second;
    ASSERT_EQ(buffer.read(first, true), fifoOk);
    ASSERT_EQ(buffer.read(second, true), fifoOk);
    // Both peeked packets point at the same memory, so a write through one would be seen through
    // the other.
    EXPECT_EQ(first.getBuffer(), second.getBuffer());  // shared, not copied
    EXPECT_EQ(buffer.used(), 40u);
    // Removes the packet and its 40 bytes from the count together, so the two stay in step.
    buffer.pop();
    EXPECT_EQ(buffer.used(), 0u);
    EXPECT_EQ(buffer.packetCount(), 0u);
    buffer.pop();  // nothing held: no effect
    EXPECT_EQ(buffer.used(), 0u);
}

TEST(ReceiverBufferTest, RefusesWritesBeyondCapacityAndReportsCountedBytesWithoutPackets) {
    CReceiverBuffer buffer(300);
    CPacket packet = makePacket(10, 1);
    // An offset equal to the capacity leaves no room for even one byte. An empty packet gets
    // fifoInvalid instead, even at offset 0 where there is room.
    EXPECT_EQ(buffer.writeOffset(packet, 300, nullptr), fifoNoRoom);
    CPacket empty;
    EXPECT_EQ(buffer.writeOffset(empty, 0, nullptr), fifoInvalid);

    // The count now says 10 bytes while no packet is there to supply them. A read must report this
    // broken state as fifoInvalid and log it, not treat the buffer as merely empty.
    ASSERT_TRUE(buffer.consumeWriteBuffer(10));  // counted but never written
    LogCapture logs;
    CPacket out;
    EXPECT_EQ(buffer.read(out, false), fifoInvalid);
    EXPECT_TRUE(logs.contains("process crushed!"));
}

class UdpSendBufferTest : public ::testing::Test {
protected:
    // Leaves three packets starting at offsets 0, 100 and 300, which makes 600 bytes held and 400
    // free. The tests below take their limits from these numbers, and each test gets a new buffer
    // filled this way.
    void SetUp() override {
        for (auto [size, tag] : {std::pair<size_t, uint8_t>{100, 1}, {200, 2}, {300, 3}}) {
            CPacket packet = makePacket(size, tag);
            uint32_t written = 0;
            ASSERT_EQ(buffer.write(packet, &written), fifoOk);
            ASSERT_EQ(written, size);
        }
    }
    CUdpSendBuffer buffer{1000};
};

TEST_F(UdpSendBufferTest, ReadOffsetFindsThePacketStartingThere) {
    struct Case {
        uint32_t offset;
        int result;
        uint32_t bytes;
        const char* log;
    } cases[] = {
        {0, fifoOk, 100, nullptr},
        {100, fifoOk, 200, nullptr},
        {300, fifoOk, 300, nullptr},
        {150, fifoInvalid, 0, "offset[50] is less than size[200]!"},
        {600, fifoNoRoom, 0, "offset=600, data_length=600"},
    };
    // An offset has to be the start of a packet. For 150 the search passes the first 100 bytes and
    // has 50 left, which falls inside the 200-byte packet, hence the numbers in the log. 600 is
    // just past the last byte and gives fifoNoRoom. A refused read reports 0 bytes.
    for (const Case& c : cases) {
        LogCapture logs;
        IoVec piece{nullptr, 0};
        int pieces = 0;
        uint32_t bytes = 0;
        EXPECT_EQ(buffer.readOffset(&piece, &pieces, 0, c.offset, &bytes), c.result) << c.offset;
        EXPECT_EQ(bytes, c.bytes) << c.offset;
        if (c.result == fifoOk) {
            EXPECT_EQ(pieces, 1);
            EXPECT_EQ(piece.len, c.bytes);
        }
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << c.offset;
        }
    }
}

TEST_F(UdpSendBufferTest, ConsumeReadDataReleasesWholePacketsOnly) {
    // 50 ends inside the first packet, 150 is the first plus 50 bytes of the second, and 601 is
    // one more than is held. A refusal releases nothing, not even the first packet that 150 covers
    // in full.
    EXPECT_FALSE(buffer.consumeReadData(50));
    EXPECT_FALSE(buffer.consumeReadData(150));  // ends inside the second packet
    EXPECT_FALSE(buffer.consumeReadData(601));
    EXPECT_EQ(buffer.used(), 600u);
    EXPECT_EQ(buffer.packetCount(), 3u);

    // 300 is exactly the first two packets, 100 + 200. Offsets then count from the new front, so
    // the packet tagged 3 is found at 0.
    EXPECT_TRUE(buffer.consumeReadData(300));
    EXPECT_EQ(buffer.used(), 300u);
    IoVec piece{nullptr, 0};
    int pieces = 0;
    uint32_t bytes = 0;
    ASSERT_EQ(buffer.readOffset(&piece, &pieces, 0, 0, &bytes), fifoOk);
    EXPECT_EQ(static_cast<uint8_t>(piece.data[0]), 3);
}

TEST_F(UdpSendBufferTest, RefusesPacketsLargerThanTheFreeSpaceAndEmptyPackets) {
    CPacket big = makePacket(401, 4), fits = makePacket(400, 5), empty(0, 0);
    // Starts at 99 to show that a refused write sets it to 0 and does not leave the old value for
    // the caller. Of the 400 free bytes, 401 is one too many and 400 fills the buffer to exactly
    // 1000.
    uint32_t written = 99;
    EXPECT_EQ(buffer.write(big, &written), fifoNoRoom);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(buffer.write(empty, &written), fifoInvalid);
    EXPECT_EQ(buffer.write(fits, &written), fifoOk);
    EXPECT_EQ(buffer.used(), 1000u);
}

TEST(PtcpByteBufferTest, AppendsReadsAndGrows) {
    PtcpByteBuffer fresh;
    for (uint8_t b = 0; b < 4; ++b) fresh.appendByte(b);
    EXPECT_EQ(fresh.end(), 4u);
    EXPECT_EQ(fresh.capacity(), 4096u);

    const uint8_t four[] = {1, 2, 3, 4};
    PtcpByteBuffer over(four, 4);
    uint8_t b = 0;
    for (uint8_t expected : four) {
        ASSERT_TRUE(over.readByte(&b));
        EXPECT_EQ(b, expected);
    }
    // All four bytes have been read by now, so reading on returns false, with or without a place
    // to put the byte.
    EXPECT_FALSE(over.readByte(&b));
    EXPECT_FALSE(over.readByte(nullptr));

    // Full with all bytes unread: grows by half and keeps them.
    PtcpByteBuffer full(four, 4);
    // appendByte returns the new end position, 5. The capacity goes from 4 to 4 + 2 = 6.
    EXPECT_EQ(full.appendByte(5), 5u);
    EXPECT_EQ(full.capacity(), 6u);
    // Full with a read prefix: the unread bytes move to the front instead.
    ASSERT_TRUE(full.skip(2));
    // This takes the sixth and last place. The next append finds the buffer full with two bytes
    // already read, so the four unread bytes move to the front and 7 becomes the fifth; that is
    // why the end is 5 and the capacity stays 6.
    full.appendByte(6);
    EXPECT_EQ(full.appendByte(7), 5u);
    EXPECT_EQ(full.capacity(), 6u);
    std::vector<uint8_t> rest;
    while (full.readByte(&b)) rest.push_back(b);
    // The values 1 and 2 were skipped; the rest must keep their order through both the growth and
    // the move.
    EXPECT_EQ(rest, (std::vector<uint8_t>{3, 4, 5, 6, 7}));
    EXPECT_FALSE(full.skip(1));
}
