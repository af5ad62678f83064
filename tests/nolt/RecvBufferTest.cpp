// The receive buffer: storing at a distance from the ACK position, the
// stream read, take and peek, and on data-priority links the message
// queues, the early take of high-priority messages and the priority read.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "NoltCountingAlloc.h"
#include "NoltLogCollector.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_pkt.h"

namespace {

// The wire bit and the queue index run opposite ways: ordinary messages carry 1 and land in
// queues[0], high-priority ones carry 0 and land in queues[1]. Tests that set or check `expected`
// depend on this.
const int kOrdinary = 1, kHigh = 0;  // class bits on the wire

// Owns a pool and a receive buffer built on it, so a test can fail an assertion and return early
// without leaking either. Both members are open because tests also drive the C functions directly.
class RecvBuffer {
public:
    explicit RecvBuffer(int flags, int units = 32) {
        pool = nolt_buff_pool_init();
        nolt_buff_pool_set_version(pool, 2);
        buf = nolt_buff_recv_init(pool, units, flags);
    }
    // The buffer goes first: it was created on the pool and may still hold packets that came from
    // it.
    ~RecvBuffer() {
        nolt_buff_recv_destroy(buf);
        nolt_buff_pool_destroy(pool);
    }
    // A received data packet whose payload is `bytes` copies of `tag`.
    nolt_pkt_t *packet(int32_t seq, int bytes, char tag, int boundary = NOLT_BOUNDARY_SOLO, int cls = kOrdinary,
                       uint32_t msg = 1) {
        nolt_pkt_t *p = nolt_buff_pool_apply_pkt(pool, 1);
        nolt_pkt_set_data(p, 2, 7, seq, boundary, cls, msg, 0);
        std::string payload(static_cast<size_t>(bytes), tag);
        // The payload really cycles through three values, so tag 'a' with 4 bytes gives "abca". A
        // read that resumes one or two bytes off therefore shows up as wrong content, not only as
        // a wrong length.
        for (int i = 0; i < bytes; ++i) payload[static_cast<size_t>(i)] = static_cast<char>(tag + i % 3);
        nolt_pkt_set_payload(p, payload.data(), bytes);
        return p;
    }
    // `offset` is the distance from the ACK position and is independent of `seq`; the caller must
    // keep the two consistent. Returns the buffer's own result, 0 when stored.
    int store(int32_t seq, int offset, int bytes, char tag, int boundary = NOLT_BOUNDARY_SOLO, int cls = kOrdinary,
              uint32_t msg = 1) {
        nolt_pkt_t *p = packet(seq, bytes, tag, boundary, cls, msg);
        int r = nolt_buff_recv_add(buf, p, offset);
        // Ownership passes to the buffer only on success. A refused packet still belongs to the
        // caller and has to go back to the pool here.
        if (r != 0) nolt_buff_pool_recycle(pool, p);
        return r;
    }
    std::string read(int len, int flags = 0) {
        std::string out(static_cast<size_t>(len), '\0');
        int n = nolt_buff_recv_read(buf, out.data(), len, flags);
        // The returned count becomes the string's size, so an empty buffer must answer 0; a
        // negative count would turn into a huge size_t and make resize throw.
        out.resize(static_cast<size_t>(n));
        return out;
    }
    // Gives the expected payload slice from position `from`, keeping the phase of the pattern in
    // packet(): bytes('a', 5, 3) starts at 5 % 3 = 2 and yields "cab".
    static std::string bytes(char tag, int from, int n) {
        std::string s;
        for (int i = from; i < from + n; ++i) s += static_cast<char>(tag + i % 3);
        return s;
    }

    nolt_buff_pool_t *pool;
    nolt_buff_recv_t *buf;
};

TEST(NoltRecvBuffer, ReadableOnlyAfterTheAckPositionPasses) {
    RecvBuffer r(0);
    // A ring of 32 units offers only 31 for packets.
    EXPECT_EQ(nolt_buff_recv_free_units(r.buf), 31);
    ASSERT_EQ(r.store(100, 0, 10, 'a'), 0);
    EXPECT_EQ(nolt_buff_recv_readable(r.buf), 0);
    EXPECT_EQ(r.read(100), "");
    nolt_buff_recv_ack(r.buf, 1);
    EXPECT_EQ(nolt_buff_recv_readable(r.buf), 1);
    EXPECT_EQ(nolt_buff_recv_data_size(r.buf), 1);
    // An acknowledged packet keeps its unit until it is read, so the free count drops from 31 to
    // 30.
    EXPECT_EQ(nolt_buff_recv_free_units(r.buf), 30);
    EXPECT_EQ(r.read(100), RecvBuffer::bytes('a', 0, 10));
    EXPECT_EQ(nolt_buff_recv_readable(r.buf), 0);
}

TEST(NoltRecvBuffer, StreamTakeAndPeek) {
    struct Step {
        int len, flags;
        int from, count;  // expected bytes of the 1000-byte packet 'a'; from -1: of packet 'k'
    };
    // Each inner list is one sequence of reads on a fresh buffer. Takes and peeks stop at the
    // packet's end even with room for more: after one byte is read, a 2048-byte take gives 999
    // bytes, not 1049. The final 3-byte read in the peek case starts at 0 because peeking consumed
    // nothing.
    const std::vector<std::vector<Step>> cases = {
        {{1, 0, 0, 1}, {5, 0, 1, 5}},                          // stream: 1 byte, then on from byte 2
        {{1, 0, 0, 1}, {2048, NOLT_RECV_TAKE, 1, 999}},        // take after a partial read
        {{2048, NOLT_RECV_PEEK, 0, 1000}, {2048, NOLT_RECV_PEEK, 0, 1000}, {3, 0, 0, 3}},  // peek twice
        {{10, NOLT_RECV_PEEK, 0, 10}, {10, NOLT_RECV_PEEK, 0, 10}},                        // short peek: nothing changes
        {{10, NOLT_RECV_TAKE, 0, 10}, {2048, NOLT_RECV_TAKE, 10, 990}, {2048, NOLT_RECV_TAKE, -1, 50}},  // short take keeps the rest
        {{1200, 0, 0, 1000}},                                  // stream read: across packets (checked below)
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        RecvBuffer r(0);
        r.store(1, 0, 1000, 'a');
        r.store(2, 1, 50, 'k');
        nolt_buff_recv_ack(r.buf, 2);
        for (const Step &s : cases[c]) {
            std::string got = r.read(s.len, s.flags);
            std::string want = s.from < 0 ? RecvBuffer::bytes('k', 0, s.count) : RecvBuffer::bytes('a', s.from, s.count);
            // Only the prefix is compared here, because the last case returns more than `want`
            // describes; the sizes are checked below.
            ASSERT_EQ(got.substr(0, want.size()), want) << "case " << c;
            // The stream read across packets is recognised by being last in the table, so new
            // cases must go before it. Its 1200-byte read returns 1000 + 50 bytes.
            if (c + 1 == cases.size()) {
                EXPECT_EQ(got, want + RecvBuffer::bytes('k', 0, 50));
            } else {
                EXPECT_EQ(got.size(), want.size()) << "case " << c;
            }
        }
    }
}

TEST(NoltRecvBuffer, StoringRefusals) {
    nolttest::LogCollector log;
    RecvBuffer r(0, 8);
    EXPECT_EQ(r.store(5, 2, 10, 'a'), 0);
    EXPECT_EQ(r.store(5, 2, 10, 'a'), -1);  // a duplicate: silent
    EXPECT_FALSE(log.hasAny("add buff exists"));
    // The unit at offset 2 already holds seq 5. A different number for the same unit is a
    // contradiction rather than a repeat, so this refusal is logged.
    EXPECT_EQ(r.store(9, 2, 10, 'a'), -1);
    EXPECT_TRUE(log.has(1, " add buff exists, but not equal, offset:2, maxpos:2, pos:2, uint seqno:5, pkt seqno:9\n"));
    // Eight units leave seven usable, so offsets 0 to 6 fit and 7 is the first one refused.
    EXPECT_EQ(r.store(10, 7, 10, 'a'), -1);  // beyond the free units
    EXPECT_EQ(r.store(10, -1, 10, 'a'), -1);
    EXPECT_EQ(nolt_buff_recv_add(r.buf, nullptr, 0), -1);
    EXPECT_TRUE(log.has(1, " internal error pkt is null\n"));
    // The advance of 100 is cut to the 7 units that are free, which the data size below confirms.
    nolt_buff_recv_ack(r.buf, 100);  // never past the read position
    EXPECT_EQ(nolt_buff_recv_data_size(r.buf), 7);
    EXPECT_EQ(r.read(100), RecvBuffer::bytes('a', 0, 10));  // the empty units are passed
    EXPECT_EQ(nolt_buff_recv_data_size(r.buf), 0);
}

TEST(NoltRecvBuffer, HighPriorityMessageOvertakesAMissingOrdinaryPacket) {
    RecvBuffer r(NOLT_RCVBUF_DATA_PRIORITY);
    // seq 10 (ordinary, message 1) is missing; 11-12 are high-priority message 1.
    r.store(11, 1, 100, 'h', NOLT_BOUNDARY_FIRST, kHigh, 1);
    r.store(12, 2, 30, 'i', NOLT_BOUNDARY_LAST, kHigh, 1);
    // Nothing has been acknowledged yet, so this result comes purely from looking ahead past the
    // hole at offset 0.
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 1);
    EXPECT_EQ(nolt_buff_recv_readable(r.buf), 1);
    EXPECT_EQ(r.read(2048), RecvBuffer::bytes('h', 0, 100) + RecvBuffer::bytes('i', 0, 30));
    EXPECT_EQ(nolt_buff_recv_readable(r.buf), 0);
    // The hole fills; the ring walk files the ordinary packet and frees the
    // ones read early.
    r.store(10, 0, 40, 'o', NOLT_BOUNDARY_SOLO, kOrdinary, 1);
    nolt_buff_recv_ack(r.buf, 3);
    // Only the ordinary message counts as new; the high-priority one, already read, must not be
    // delivered a second time.
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 1);
    EXPECT_EQ(r.read(2048), RecvBuffer::bytes('o', 0, 40));
    EXPECT_EQ(nolt_buff_recv_data_size(r.buf), 0);
    EXPECT_EQ(r.buf->queues[0]->expected, 2);
    EXPECT_EQ(r.buf->queues[1]->expected, 2);
}

TEST(NoltRecvBuffer, PriorityReadInPiecesAndNumberWrap) {
    RecvBuffer r(NOLT_RCVBUF_DATA_PRIORITY);
    // Starts the ordinary queue just before the wrap, so that message 4094 is the one it accepts
    // next.
    r.buf->queues[0]->expected = 4094;
    r.store(1, 0, 100, 'a', NOLT_BOUNDARY_FIRST, kOrdinary, 4094);
    r.store(2, 1, 100, 'b', NOLT_BOUNDARY_LAST, kOrdinary, 4094);
    r.store(3, 2, 20, 'c', NOLT_BOUNDARY_SOLO, kOrdinary, 1);  // after 4094 comes 1
    r.store(4, 3, 20, 'd', NOLT_BOUNDARY_SOLO, kHigh, 1);
    nolt_buff_recv_ack(r.buf, 4);
    // Four packets make three messages: 'a' and 'b' together, then 'c' and 'd' alone. The ordinary
    // number goes 4094, 1, 2.
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 3);
    EXPECT_EQ(r.buf->queues[0]->expected, 2);
    // High priority first; a short read remembers where it stopped.
    EXPECT_EQ(r.read(10), RecvBuffer::bytes('d', 0, 10));
    // One read may cross from one message into the next, and between classes: the last 10 bytes of
    // 'd' are followed by the first 5 of 'a'.
    EXPECT_EQ(r.read(15), RecvBuffer::bytes('d', 10, 10) + RecvBuffer::bytes('a', 0, 5));
    EXPECT_EQ(r.read(2048), RecvBuffer::bytes('a', 5, 95) + RecvBuffer::bytes('b', 0, 100) + RecvBuffer::bytes('c', 0, 20));
    EXPECT_EQ(nolt_buff_recv_readable(r.buf), 0);
}

TEST(NoltRecvBuffer, UnexpectedNumberStopsTheWalkUntilTaken) {
    nolttest::LogCollector log;
    RecvBuffer r(NOLT_RCVBUF_DATA_PRIORITY);
    r.buf->queues[1]->expected = 4;
    r.store(1, 0, 20, 'x', NOLT_BOUNDARY_SOLO, kHigh, 5);
    r.store(2, 1, 20, 'y', NOLT_BOUNDARY_SOLO, kHigh, 4);
    // Message 4 is already stored one unit further on, but the look-ahead does not skip over 5 to
    // reach it.
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 0);  // look-ahead: 5 is not the expected 4
    nolt_buff_recv_ack(r.buf, 2);
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 0);
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 0);
    EXPECT_EQ(log.countExact(1, " error Pri/StartPos/recvMsg/PktMsgSeq:1, 0, 4, 5\n"), 1u);  // once per position
    EXPECT_EQ(r.buf->m_iStartPos, 0);
    // With NOLT_RECV_TAKE the packet is handed over although no queue accepted it, which moves the
    // blockage out of the way. The queue still expects 4, so 'y' is filed next.
    EXPECT_EQ(r.read(2048, NOLT_RECV_TAKE), RecvBuffer::bytes('x', 0, 20));  // the user takes it
    EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 1);
    EXPECT_EQ(r.read(2048), RecvBuffer::bytes('y', 0, 20));
}

TEST(NoltRecvBuffer, DestroyFreesEachPacketOnce) {
    // Must be in place before the buffer and pool are created and outlive them; the inner scope
    // ends their life before the count is checked.
    nolttest::CountingAlloc alloc;
    {
        RecvBuffer r(NOLT_RCVBUF_DATA_PRIORITY);
        // Two high-priority messages taken early (still in the ring), one of them read.
        r.store(11, 1, 10, 'h', NOLT_BOUNDARY_SOLO, kHigh, 1);
        r.store(12, 2, 10, 'i', NOLT_BOUNDARY_FIRST, kHigh, 2);
        r.store(13, 3, 10, 'j', NOLT_BOUNDARY_LAST, kHigh, 2);
        EXPECT_EQ(nolt_buff_recv_assemble(r.buf), 2);
        EXPECT_EQ(r.read(10), RecvBuffer::bytes('h', 0, 10));
        // And one filed by the walk, owned by its queue alone.
        r.store(10, 0, 10, 'o', NOLT_BOUNDARY_FIRST, kOrdinary, 1);
        nolt_buff_recv_ack(r.buf, 1);
        nolt_buff_recv_assemble(r.buf);
    }
    EXPECT_EQ(alloc.live(), 0);
}

// Messages of both classes as a data-priority sender emits them (a
// high-priority message is one block; ordinary messages may be split by
// one), arriving out of order: every message is read once, whole, in its
// class's order, and nothing leaks.
TEST(NoltRecvBuffer, SeededOutOfOrderMessagesAreEachReadOnceWhole) {
    nolttest::CountingAlloc alloc;
    for (uint32_t seed : {21u, 22u, 23u}) {
        std::mt19937 rng(seed);
        struct Pkt {
            int cls;
            int boundary;
            uint32_t msgNo;
            uint32_t id;  // message id, in sending order per class
            uint16_t index, count;
        };
        std::vector<Pkt> ordinary, stream;
        std::vector<std::vector<Pkt>> highBlocks;
        // Numbers start at 4090 so that both classes wrap early: the sixth message of each has
        // number 1. The ids never wrap, which lets the final check tell messages with equal
        // numbers apart.
        uint32_t msgNo[2] = {4090, 4090}, ids[2] = {0, 0};
        auto message = [&](int cls, int count) {
            std::vector<Pkt> m;
            for (int i = 0; i < count; ++i) {
                // A message of one packet gets both boundary bits.
                int b = (i == 0 ? NOLT_BOUNDARY_FIRST : 0) | (i + 1 == count ? NOLT_BOUNDARY_LAST : 0);
                m.push_back({cls, b, msgNo[cls], ids[cls], static_cast<uint16_t>(i), static_cast<uint16_t>(count)});
            }
            msgNo[cls] = msgNo[cls] >= 4094 ? 1 : msgNo[cls] + 1;
            ++ids[cls];
            return m;
        };
        for (int i = 0; i < 150; ++i) {
            std::vector<Pkt> m = message(kOrdinary, 1 + static_cast<int>(rng() % 4));
            ordinary.insert(ordinary.end(), m.begin(), m.end());
        }
        for (int i = 0; i < 60; ++i) highBlocks.push_back(message(kHigh, 1 + static_cast<int>(rng() % 3)));
        // Each cut says how many ordinary packets precede a high-priority block, so a block may
        // fall inside an ordinary message. Sorting the cuts keeps the blocks in number order.
        std::vector<size_t> cuts;
        for (size_t i = 0; i < highBlocks.size(); ++i) cuts.push_back(rng() % (ordinary.size() + 1));
        std::sort(cuts.begin(), cuts.end());
        // Runs one past the last ordinary packet so that blocks cut at the very end are still
        // emitted.
        for (size_t o = 0, h = 0; o <= ordinary.size(); ++o) {
            while (h < cuts.size() && cuts[h] == o) {
                stream.insert(stream.end(), highBlocks[h].begin(), highBlocks[h].end());
                ++h;
            }
            if (o < ordinary.size()) stream.push_back(ordinary[o]);
        }

        RecvBuffer r(NOLT_RCVBUF_DATA_PRIORITY, 64);
        r.buf->queues[0]->expected = r.buf->queues[1]->expected = 4090;
        std::vector<bool> stored(stream.size(), false);
        size_t ackSeq = 0;
        std::string out;
        for (int step = 0; ackSeq < stream.size() || out.size() < stream.size() * 8; ++step) {
            // Turns a stall into a failure instead of an endless loop.
            ASSERT_LT(step, 20000);
            for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
                // Picks a packet up to 23 places beyond the ACK position, which creates the holes
                // and reordering.
                size_t seq = ackSeq + rng() % 24;
                if (seq >= stream.size() || stored[seq]) continue;
                const Pkt &p = stream[seq];
                nolt_pkt_t *pkt = r.packet(static_cast<int32_t>(seq), 0, 'x', p.boundary, p.cls, p.msgNo);
                uint8_t *body = nolt_pkt_payload(pkt);
                // The body identifies the packet: class in bit 31 over the message id, then index
                // and count. Ordinary message 5, second packet of three, is 0x80000005,
                // 0x00010003.
                uint32_t words[2] = {p.id | static_cast<uint32_t>(p.cls) << 31,
                                     static_cast<uint32_t>(p.index) << 16 | p.count};
                memcpy(body, words, 8);
                // The packet was built with an empty payload and its body written directly, so the
                // length has to be set by hand, header included.
                pkt->len = NOLT_HDR_LEN + 8;
                if (nolt_buff_recv_add(r.buf, pkt, static_cast<int>(seq - ackSeq)) == 0) {
                    stored[seq] = true;
                } else {
                    nolt_buff_pool_recycle(r.pool, pkt);
                }
            }
            // The ACK position moves only over an unbroken run: with 0, 1 and 3 stored it advances
            // by 2 and waits for packet 2.
            size_t newAck = ackSeq;
            while (newAck < stream.size() && stored[newAck]) ++newAck;
            nolt_buff_recv_ack(r.buf, static_cast<int>(newAck - ackSeq));
            ackSeq = newAck;
            nolt_buff_recv_assemble(r.buf);
            // Reads of 1 to 40 bytes cut through the 8-byte bodies. Draining until empty before
            // the next packets are stored keeps a later high-priority message from landing in the
            // middle of a half-read one in `out`.
            for (;;) {
                std::string got = r.read(1 + static_cast<int>(rng() % 40));
                if (got.empty()) break;
                out += got;
            }
        }
        // Whole messages, each once, in each class's order.
        ASSERT_EQ(out.size(), stream.size() * 8);
        uint32_t nextId[2] = {0, 0};
        for (size_t at = 0; at < out.size();) {
            uint32_t w[2];
            memcpy(w, out.data() + at, 8);
            int cls = static_cast<int>(w[0] >> 31);
            uint32_t id = w[0] & 0x7FFFFFFF;
            uint16_t count = static_cast<uint16_t>(w[1] & 0xFFFF);
            ASSERT_EQ(id, nextId[cls]) << "seed " << seed;
            // Indexes must run from 0 without a gap under one id, which proves the message came
            // out whole and not interleaved with another.
            for (uint16_t i = 0; i < count; ++i, at += 8) {
                memcpy(w, out.data() + at, 8);
                ASSERT_EQ(w[0] & 0x7FFFFFFF, id);
                ASSERT_EQ(w[1] >> 16, i);
            }
            ++nextId[cls];
        }
        // Order alone would not notice missing messages at the end, so the totals are compared
        // with what was generated.
        EXPECT_EQ(nextId[0], ids[0]);
        EXPECT_EQ(nextId[1], ids[1]);
    }
    EXPECT_EQ(alloc.live(), 0);
}

TEST(NoltRecvBuffer, CreationFailsCleanly) {
    nolttest::LogCollector log;
    for (int flags : {0, static_cast<int>(NOLT_RCVBUF_DATA_PRIORITY)}) {
        for (int k = 1; k < 20; ++k) {
            nolttest::CountingAlloc alloc(k);
            nolt_buff_recv_t *buf = nolt_buff_recv_init(nullptr, 64, flags);
            // Called without a check, so destroy has to accept the null that a failed creation
            // returns.
            nolt_buff_recv_destroy(buf);
            EXPECT_EQ(alloc.live(), 0) << k;
            // Once creation succeeds with fewer than k allocations, the k-th was never reached and
            // a larger k would test nothing new.
            if (buf != nullptr && alloc.calls() < k) break;
        }
    }
}

}  // namespace
