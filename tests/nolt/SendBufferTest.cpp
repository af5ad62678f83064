// The send buffer: packetisation, class placement, hand-outs,
// retransmission reads, releases, SACKs and the two loss detections, with
// the packet counters of the shared congestion state.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "NoltCountingAlloc.h"
#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "NoltSendRing.h"
#include "ccctrl/nolt_cc_measure.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_pkt.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"

namespace {

// Exercises the send buffer alone, without sockets or library threads. A helper class builds it
// with its pool, two loss lists and a congestion state, and stands in for the transfer manager
// when data is acknowledged. The packets form a ring: from the first block to the current one they
// are sent and unacknowledged, from there to the last block they wait, and the last block itself
// is free. Most tests pin down exact results for one rule. The seeded run mixes all operations,
// recomputes the counters from the packet flags and keeps its own totals of losses and deliveries.
const uint32_t kPayload = 100;

// Adds in 64 bits so the sum cannot overflow, then masks it back into the number range:
// NOLT_SEQ_MAX plus 1 gives 0.
int32_t seqAdd(int32_t seq, int n) { return static_cast<int32_t>((static_cast<int64_t>(seq) + n) & NOLT_SEQ_MAX); }

class SendBuffer {
public:
    // snd_curr starts one before the first number, so the first packet handed out gets `isn`
    // itself. snd_una and last_ack_recv start at `isn`, which means that nothing is outstanding.
    SendBuffer(int version, int flags, int32_t isn = 1000) {
        pool = nolt_buff_pool_init();
        nolt_buff_pool_set_version(pool, version);
        loss = nolt_sndloss_init(4096, "send_loss_list");
        high = nolt_sndloss_init(4096, "high_level_send_loss_list");
        sk.snd_curr = nolt_seq_decr(isn);
        sk.snd_una = sk.last_ack_recv = isn;
        sk.snd_cwnd = 1000;
        sk.reo_steps = 1;
        nolt_rtt_min_reset(&sk, 0);
        // The buffer works on the sk of this object through a pointer, so a SendBuffer must not be
        // copied or moved while buf exists.
        nolt_buff_send_links_t links = {nullptr, nullptr, &sk, pool, loss, high};
        buf = nolt_buff_send_init(&links, kPayload, flags);
    }
    // The buffer goes first, while the pool its packets came from still exists; the pool goes
    // last.
    ~SendBuffer() {
        nolt_buff_send_release(buf);
        nolt_sndloss_destroy(loss);
        nolt_sndloss_destroy(high);
        nolt_buff_pool_destroy(pool);
    }
    // Returns the number of packets made, not bytes. The vector holds at least one byte, so an add
    // of length 0 still passes a valid pointer.
    int add(int len, uint8_t tag) {
        std::vector<uint8_t> data(static_cast<size_t>(len > 0 ? len : 1), tag);
        return nolt_buff_send_add_impl(buf, data.data(), len, 0, kPayload);
    }
    // Unlike add(), the result is the number of bytes taken. The flags carry the class and the
    // message boundaries.
    int addPri(int len, uint8_t tag, int flags) {
        std::vector<uint8_t> data(static_cast<size_t>(len), tag);
        return nolt_buff_send_data_priority_add_buff(buf, data.data(), len, flags);
    }
    // Hands out every unsent packet: their first payload bytes.
    std::string drain() {
        // One character per packet, in the order of leaving. A packet handed out becomes a sent
        // one but stays in the ring until ackUpTo() releases it.
        std::string tags;
        while (nolt_pkt_t *p = nolt_buff_send_read_data(buf)) tags += static_cast<char>(p->buf[NOLT_HDR_LEN]);
        return tags;
    }
    // Acknowledges up to (excluding) `ack`, as the transfer manager does.
    void ackUpTo(int32_t ack, bool native, rate_sample *rs) {
        // The count is the distance from the old snd_una, so it has to be taken before snd_una
        // moves. With snd_una 1000 and an ACK of 1003, three packets are released and both loss
        // lists drop numbers up to 1002.
        int count = nolt_seq_off(ack, sk.snd_una);
        sk.last_ack_recv = ack;
        if (native) {
            nolt_buff_send_ack_data_nolt(buf, count, sk.now, rs);
        } else {
            nolt_buff_send_ack_data(buf, count, sk.now, rs);
        }
        sk.snd_una = ack;
        // Without this, a later pop could return a number below snd_una, whose packet has already
        // been released.
        nolt_sndloss_remove_upto(loss, nolt_seq_decr(ack));
        nolt_sndloss_remove_upto(high, nolt_seq_decr(ack));
    }
    bool ringIntact() const { return nolttest::sendRingIntact(buf); }
    // Offset 0 is the oldest unacknowledged packet. Nothing checks the range, and as the blocks
    // form a ring, a larger offset would simply wrap round.
    nolt_pkt_t *at(int offset) {
        nolt_pkt_t *p = buf->m_pFirstBlock;
        while (offset-- > 0) p = p->next;
        return p;
    }

    nolt_sockpk_t sk = {};
    nolt_buff_pool_t *pool;
    nolt_sndloss_t *loss, *high;
    nolt_buff_send_t *buf;
};

TEST(NoltSendBuffer, Packetisation) {
    nolttest::FakeClock clock;
    for (int version : {1, 2}) {
        SendBuffer s(version, 0);
        ASSERT_NE(s.buf, nullptr);
        struct Case {
            int len, packets, lastLen;
        };
        uint16_t msg = 1;
        // 301 bytes with a payload of 100 give 100 + 100 + 100 + 1, so four packets, the last with
        // one byte. The empty message gives none.
        for (const Case &c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{100, 1, 100}, Case{300, 3, 100}, Case{301, 4, 1}}) {
            // The last block is the free one that the next packet will fill, so taking it before
            // the add gives the first packet of the new message.
            nolt_pkt_t *first = s.buf->m_pLastBlock;
            EXPECT_EQ(s.add(c.len, 'a'), c.packets) << c.len;
            nolt_pkt_t *p = first;
            for (int i = 0; i < c.packets; ++i, p = p->next) {
                int expected = i + 1 < c.packets ? 100 : c.lastLen;
                EXPECT_EQ(p->len, NOLT_HDR_LEN + expected);
                EXPECT_EQ(nolt_pkt_data_msgno(p), msg);
                // A message of one packet carries both boundary bits; of several, the first and
                // the last carry one each and those between carry none.
                int boundary = (i == 0 ? NOLT_BOUNDARY_FIRST : 0) | (i + 1 == c.packets ? NOLT_BOUNDARY_LAST : 0);
                EXPECT_EQ(nolt_pkt_data_boundary(p), boundary);
                EXPECT_FALSE(nolt_pkt_is_ctrl(p));
                if (version == 2) {
                    EXPECT_EQ(p->hdr[2], 0xFFFFFFFFu);  // unsent marker
                }
            }
            ++msg;  // every add is one message, even an empty one
        }
        EXPECT_EQ(s.buf->msg_no, msg);
        // The five adds leave 0 + 1 + 1 + 3 + 4 = 9 packets, so the ring has not had to grow.
        EXPECT_EQ(s.buf->queued, 9);
        EXPECT_EQ(s.buf->block_count, 32);
    }
    // 31 queued of 32 blocks: one more packet grows the ring to 64 first.
    SendBuffer s(1, 0);
    // One block has to stay free, because equal current and last blocks mean that nothing is
    // waiting. A ring of 32 is therefore full with 31 packets.
    for (int i = 0; i < 31; ++i) s.add(50, 'b');
    EXPECT_EQ(s.buf->block_count, 32);
    EXPECT_EQ(s.add(50, 'c'), 1);
    EXPECT_EQ(s.buf->block_count, 64);
    // Growing must link the new blocks in without disturbing the order: the old 31 come out first,
    // then the new one.
    EXPECT_EQ(s.drain(), std::string(31, 'b') + "c");
    // Message numbers run 1 to 4094.
    s.buf->msg_no = 4094;
    // The packet itself takes 4094; the counter then goes to 1 and skips 0.
    s.add(10, 'd');
    EXPECT_EQ(s.buf->msg_no, 1);
}

// A writer's add within a capacity: what fits of the message is queued, a
// full buffer queues nothing, and the room counts the packets queued before
// (sent or not), whatever the capacity's unit of the caller.
TEST(NoltSendBuffer, AddWithinCapacityQueuesWhatFits) {
    nolttest::FakeClock clock;
    struct Case {
        const char *what;
        int queuedBefore, len, capacity;
        int result, packetsAfter;
    };
    // Capacity is counted in packets. With 2 of 4 taken, two packets of 100 remain, so 200 of the
    // 250 bytes go in. With 3 taken, 101 bytes are cut to 100. With none free the result is -1,
    // not 0.
    const Case cases[] = {
        {"empty, the whole message", 0, 250, 4, 250, 3},
        {"the whole message, exactly", 1, 300, 4, 300, 4},
        {"only part fits", 2, 250, 4, 200, 4},
        {"one byte short of a packet", 3, 101, 4, 100, 4},
        {"full", 4, 10, 4, -1, 4},
        {"beyond full (capacity lowered)", 4, 10, 3, -1, 4},
    };
    for (const Case &c : cases) {
        SendBuffer s(2, 0);
        // A one-byte add takes a whole packet, so each counts fully against the capacity.
        for (int i = 0; i < c.queuedBefore; ++i) s.add(1, 'q');
        if (c.queuedBefore > 0) s.drain();  // sent packets count as queued
        std::vector<uint8_t> data(static_cast<size_t>(c.len), 'm');
        // A count cannot be -7, so the check below proves that the number was written even when
        // the add was refused.
        int before = -7;
        EXPECT_EQ(nolt_buff_send_add_within(s.buf, data.data(), c.len, kPayload, static_cast<uint32_t>(c.capacity), &before),
                  c.result)
            << c.what;
        EXPECT_EQ(before, c.queuedBefore) << c.what;
        EXPECT_EQ(nolt_buff_send_queued(s.buf), c.packetsAfter) << c.what;
        // The earlier packets were drained already, so this hands out just the packets of the new
        // message.
        if (c.result > 0) EXPECT_EQ(s.drain(), std::string(static_cast<size_t>(c.packetsAfter - c.queuedBefore), 'm')) << c.what;
        EXPECT_TRUE(s.ringIntact()) << c.what;
    }
}

TEST(NoltSendBuffer, HighPriorityGoesBeforeWaitingDataNotBeforeSentData) {
    nolttest::FakeClock clock;
    SendBuffer s(2, NOLT_SNDBUF_DATA_PRIORITY);
    // Each of these flag sets marks a complete message, so every add with one of them starts and
    // ends a message of its own.
    const int ord = NOLT_MSG_BEGIN | NOLT_MSG_END, hi = NOLT_MSG_HIGH | NOLT_MSG_BEGIN | NOLT_MSG_END;
    EXPECT_EQ(s.addPri(300, 'A', ord), 300);
    nolt_pkt_t *first = nolt_buff_send_read_data(s.buf);
    EXPECT_EQ(first->buf[NOLT_HDR_LEN], 'A');
    EXPECT_EQ(s.addPri(150, 'H', hi), 150);
    EXPECT_EQ(s.addPri(50, 'I', hi), 50);
    EXPECT_EQ(s.addPri(100, 'B', ord), 100);
    EXPECT_EQ(s.buf->hi_unsent, 3);
    EXPECT_EQ(s.drain(), "HHIAAB");
    EXPECT_EQ(s.buf->hi_unsent, 0);
    EXPECT_EQ(s.buf->queued, 4);
    EXPECT_EQ(s.buf->hi_queued, 3);
    // Sequence numbers follow the order of leaving; the class bits travel.
    EXPECT_EQ(nolt_buff_send_pkt_priority_level(s.buf, 1), 1);
    EXPECT_EQ(nolt_buff_send_pkt_priority_level(s.buf, 4), 0);
    EXPECT_EQ(nolt_pkt_data_class(s.at(1)), 0);  // high priority travels as class 0
    EXPECT_EQ(nolt_pkt_data_class(s.at(4)), 1);
    // Numbers are given at hand-out, so seven packets have consecutive numbers although they were
    // added in a different order.
    EXPECT_EQ(nolt_pkt_data_seq(s.at(6)), nolt_pkt_data_seq(s.at(0)) + 6);
    // Seven packets are in the ring at offsets 0 to 6, so 7 is the first offset without a packet.
    EXPECT_EQ(nolt_buff_send_pkt_priority_level(s.buf, 7), -1);
    // Everything sent and released, a high-priority message goes straight on.
    rate_sample rs = {};
    // An ACK names the next number expected, so one past snd_curr releases everything sent.
    s.ackUpTo(nolt_seq_incr(s.sk.snd_curr), false, &rs);
    EXPECT_EQ(s.buf->queued + s.buf->hi_queued, 0);
    EXPECT_EQ(s.addPri(100, 'C', ord), 100);
    EXPECT_EQ(s.addPri(100, 'J', hi), 100);
    EXPECT_EQ(s.drain(), "JC");
    // A message sent in pieces keeps its boundary bits and one number.
    EXPECT_EQ(s.addPri(100, 'K', NOLT_MSG_HIGH | NOLT_MSG_BEGIN), 100);
    EXPECT_EQ(s.addPri(100, 'K', NOLT_MSG_HIGH | NOLT_MSG_END), 100);
    nolt_pkt_t *k1 = nolt_buff_send_read_data(s.buf), *k2 = nolt_buff_send_read_data(s.buf);
    EXPECT_EQ(nolt_pkt_data_boundary(k1), NOLT_BOUNDARY_FIRST);
    EXPECT_EQ(nolt_pkt_data_boundary(k2), NOLT_BOUNDARY_LAST);
    EXPECT_EQ(nolt_pkt_data_msgno(k1), nolt_pkt_data_msgno(k2));
}

// A high-priority message goes ahead of all waiting ordinary data wherever
// the last one left the insert point: a released block that the adds have
// since reached, or that growth has moved away from the waiting data.
TEST(NoltSendBuffer, HighPriorityPlacementKeepsTheRing) {
    nolttest::FakeClock clock;
    enum Kind { High, Ordinary, SendAll, AckAll };
    struct Step {
        Kind kind;
        int packets;
        char tag;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string order;
        int blocks;
    };
    // Exactly enough to fill a ring of 32 blocks, so the position of the free block matters in the
    // cases below.
    const std::string a31(31, 'a');
    // The last column follows from the blocks in use. 31 + 4 = 35 and 31 + 2 + 1 = 34 need more
    // than 31, so those rings grow to 64, as does the one with 1 + 30 + 3 = 34. Three packets stay
    // in 32. The final order leaves out H, which was sent before.
    const Case cases[] = {
        {"released insert point is the last free block; the high add grows",
         {{High, 1, 'H'}, {SendAll}, {AckAll}, {Ordinary, 31, 'a'}, {High, 4, 'J'}}, "JJJJ" + a31, 64},
        {"released insert point is the last free block; an ordinary add grows",
         {{High, 1, 'H'}, {SendAll}, {AckAll}, {Ordinary, 31, 'a'}, {Ordinary, 2, 'b'}, {High, 1, 'J'}},
         "J" + a31 + "bb", 64},
        {"ordinary data first after creation", {{Ordinary, 2, 'a'}, {High, 1, 'J'}}, "Jaa", 32},
        {"a sent packet in flight while the high add grows",
         {{High, 1, 'H'}, {SendAll}, {Ordinary, 30, 'a'}, {High, 3, 'J'}}, "JJJ" + std::string(30, 'a'), 64},
    };
    const int ord = NOLT_MSG_BEGIN | NOLT_MSG_END, hi = NOLT_MSG_HIGH | NOLT_MSG_BEGIN | NOLT_MSG_END;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SendBuffer s(2, NOLT_SNDBUF_DATA_PRIORITY);
        rate_sample rs = {};
        for (const Step &step : c.steps) {
            switch (step.kind) {
            case High:
            case Ordinary:
                ASSERT_EQ(s.addPri(step.packets * 100, static_cast<uint8_t>(step.tag), step.kind == High ? hi : ord),
                          step.packets * 100);
                break;
            case SendAll:
                s.drain();
                break;
            case AckAll:
                s.ackUpTo(nolt_seq_incr(s.sk.snd_curr), false, &rs);
                break;
            }
            // Checking after each step, not just at the end, names the step that broke the links;
            // its index is the distance from the first step.
            ASSERT_TRUE(s.ringIntact()) << "after step " << (&step - c.steps.data());
        }
        EXPECT_EQ(s.buf->block_count, c.blocks);
        EXPECT_EQ(s.drain(), c.order);
        EXPECT_TRUE(s.ringIntact());
    }
}

TEST(NoltSendBuffer, RetransmissionReads) {
    nolttest::FakeClock clock;
    SendBuffer s(1, 0);
    for (int i = 0; i < 5; ++i) s.add(100, static_cast<uint8_t>('a' + i));
    s.drain();
    int32_t base = s.sk.snd_una;
    rate_sample rs = {};
    // Both ends of the range belong to it, so this covers two packets. The buffer takes sequence
    // numbers here, while the retransmission read takes an offset from snd_una.
    int32_t range[2] = {base + 2, base + 3};
    nolt_buff_send_sack_range(s.buf, range, &rs);
    EXPECT_EQ(s.sk.sacked_out, 2u);
    EXPECT_EQ(s.sk.delivered, 2u);
    EXPECT_EQ(nolt_buff_send_read_data_retx(s.buf, 2), nullptr);  // SACKed meanwhile
    nolt_pkt_t *p = nolt_buff_send_read_data_retx(s.buf, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nolt_pkt_data_seq(p), base + 1);
    // Resending a packet not yet marked lost marks it first, so the loss and the retransmission
    // are both counted.
    EXPECT_EQ(s.sk.lost_out, 1u);
    EXPECT_EQ(s.sk.retrans_out, 1u);
    EXPECT_EQ(s.sk.lost, 1u);
    p = nolt_buff_send_read_data_retx(s.buf, 1);  // again: counted once
    EXPECT_EQ(s.sk.lost, 1u);
    EXPECT_EQ(s.sk.retrans_out, 1u);
    EXPECT_EQ(nolt_buff_send_read_data_retx(s.buf, 5), nullptr);  // never sent
    // A NAK reporting a packet that is already SACKed changes nothing.
    nolt_buff_send_sack_tag_write_queue(s.buf, base + 2, 2, 0, &rs);
    EXPECT_EQ(s.sk.delivered, 2u);
    // A delivery takes the packet out of lost_out and retrans_out, which describe the packets in
    // flight. The field `lost` is a running total and does not fall.
    nolt_buff_send_sack_tag_write_queue(s.buf, base + 1, 1, 0, &rs);
    EXPECT_EQ(s.sk.delivered, 3u);
    EXPECT_EQ(s.sk.retrans_out, 0u);
    EXPECT_EQ(s.sk.lost_out, 0u);
    // Behind the last ACK number received: nothing to resend.
    s.sk.last_ack_recv = base + 1;
    EXPECT_EQ(nolt_buff_send_read_data_retx(s.buf, 0), nullptr);
}

TEST(NoltSendBuffer, NativeReleaseTakesTheRttOfCleanPackets) {
    nolttest::FakeClock clock(1000000);
    SendBuffer s(1, 0);
    s.add(300, 'a');
    s.drain();  // all three sent at 1000000
    clock.advance(30000);
    rate_sample rs = {};
    s.sk.now = clock.now();
    // Two of the three packets are released, 30000 after they were sent; the third stays queued
    // and counts as outstanding.
    s.ackUpTo(seqAdd(s.sk.snd_una, 2), true, &rs);
    EXPECT_EQ(rs.rtt_us, 30000);
    EXPECT_EQ(s.sk.rtt, 30000u);
    EXPECT_EQ(s.sk.packets_out, 1u);
    EXPECT_EQ(s.buf->queued, 1);
    // A released packet that was ever retransmitted gives no sample.
    ASSERT_NE(nolt_buff_send_read_data_retx(s.buf, 0), nullptr);
    rate_sample rs2 = {};
    s.ackUpTo(seqAdd(s.sk.snd_una, 1), true, &rs2);
    EXPECT_EQ(rs2.rtt_us, 0);
    EXPECT_EQ(s.sk.packets_out, 0u);
    EXPECT_EQ(s.sk.retrans_out, 0u);
    EXPECT_EQ(s.sk.lost_out, 0u);
    EXPECT_EQ(s.sk.delivered, 3u);
}

TEST(NoltSendBuffer, RackMarksOnlyPacketsSentBeforeTheNewestAcked) {
    nolttest::FakeClock clock(1000000);
    SendBuffer s(2, 0);
    // srtt_us holds eight times the smoothed round trip, so this stands for 20000 microseconds.
    s.sk.srtt_us = 8 * 20000;
    s.sk.rtt_min.s[0].v = 20000;
    // Each packet is sent 1000 after the one before. The detection compares send times, so packets
    // sent at the same moment would not show the difference.
    for (int i = 0; i < 6; ++i) {
        s.add(100, 'a');
        nolt_buff_send_read_data(s.buf);
        clock.advance(1000);
    }
    int32_t base = s.sk.snd_una;
    clock.advance(20000);
    s.sk.now = clock.now();
    rate_sample rs = {};
    int32_t range[2] = {base + 3, base + 3};
    nolt_buff_send_sack_range(s.buf, range, &rs);
    EXPECT_EQ(s.sk.rack_advanced, 1);
    EXPECT_EQ(s.sk.rack_end_seq, base + 3);
    // Long after: 0-2 are lost, 4 and 5 (sent after the SACKed one) are not.
    s.sk.now = clock.now() + 1000000;
    int64_t timeout = 0;
    // Packet 3 was sent at 1003000. Those sent before it are long overdue and go on the loss list;
    // later ones prove nothing yet, however old they are. The detection also clears the
    // rack_advanced mark that the SACK set.
    EXPECT_EQ(nolt_rack_detect_loss(s.buf, &timeout), 3);
    EXPECT_EQ(s.sk.rack_advanced, 0);
    EXPECT_EQ(s.loss->length, 3);
    EXPECT_EQ(s.sk.lost_out, 3u);
    EXPECT_EQ(s.sk.lost, 3u);
    for (int i = 4; i < 6; ++i) EXPECT_EQ(s.at(i)->state_flags, 0) << i;
    // Right after the SACK, the reordering window still protects them.
    SendBuffer t(2, 0);
    t.sk.srtt_us = 8 * 20000;
    // The reordering window is a quarter of the minimum round trip: 20000 / 4 = 5000, with
    // reo_steps at 1.
    t.sk.rtt_min.s[0].v = 20000;
    for (int i = 0; i < 3; ++i) t.add(100, 'a');
    t.drain();
    clock.advance(30000);
    t.sk.now = clock.now();
    int32_t r2[2] = {t.sk.snd_una + 2, t.sk.snd_una + 2};
    nolt_buff_send_sack_range(t.buf, r2, &rs);
    timeout = 0;
    // Nothing is lost yet, so the call hands back how long to wait before looking again.
    EXPECT_EQ(nolt_rack_detect_loss(t.buf, &timeout), 0);
    EXPECT_EQ(timeout, 5000);  // RACK RTT 30000 + window 5000 - age 30000
}

TEST(NoltSendBuffer, TimeOutLossMarksOnlyOlderPackets) {
    nolttest::FakeClock clock(1000000);
    SendBuffer s(1, 0);
    for (int i = 0; i < 4; ++i) {
        s.add(100, 'a');
        nolt_buff_send_read_data(s.buf);
        clock.advance(100000);
    }
    // Sent at 1.0, 1.1, 1.2 and 1.3 s; now 1.4 s; age 250 ms.
    EXPECT_EQ(nolt_buff_send_enter_loss_v2(s.buf, clock.now(), 250000), 2);
    EXPECT_EQ(s.sk.lost_out, 2u);
    EXPECT_EQ(s.at(2)->state_flags, 0);
    // The pop takes the lowest number, leaving the second packet as the only one on the list.
    EXPECT_EQ(nolt_sndloss_pop(s.loss), s.sk.snd_una);
    // Lost already: not counted again, but the popped number is queued again.
    EXPECT_EQ(nolt_buff_send_enter_loss_v2(s.buf, clock.now(), 250000), 1);
    EXPECT_EQ(s.sk.lost, 2u);
}

// ---- the seeded run: every counter against the flags ----

struct Config {
    int version;
    int flags;
    // Chooses which of the two release functions ackUpTo() calls.
    bool native;
    // Makes allocations fail in the middle of the run, from step 1500 up to step 3000.
    bool failingPool;
};

class SendBufferRun : public ::testing::TestWithParam<Config> {};

TEST_P(SendBufferRun, CountersFollowTheFlags) {
    const Config cfg = GetParam();
    nolttest::LogCollector log;
    nolttest::FakeClock clock(1000000);
    // Declared outside the inner block, so the buffer and its pool are gone before the live
    // allocations are counted at the end.
    nolttest::CountingAlloc alloc;
    // Both totals outlive the packets they came from, so they cannot be recomputed from the flags
    // in the ring. The run adds to them itself and compares.
    uint64_t expectLost = 0, expectDelivered = 0;
    int refusedAdds = 0;
    {
        // Starting 400 below the top makes the numbers wrap after roughly that many packets.
        SendBuffer s(cfg.version, cfg.flags, NOLT_SEQ_MAX - 400);  // the numbers wrap during the run
        ASSERT_NE(s.buf, nullptr);
        s.sk.srtt_us = 8 * 20000;
        s.sk.rtt_min.s[0].v = 5000;
        // The seed depends on the configuration alone, so a failure comes back at the same step.
        std::mt19937 rng(static_cast<uint32_t>(cfg.version * 10 + cfg.flags + (cfg.native ? 5 : 0)));
        struct Snap {
            int32_t seq;
            uint8_t flags;
        };
        // Copies just the sent packets, oldest first, so the index in the vector is also the
        // offset from snd_una.
        auto snapshot = [&] {
            std::vector<Snap> v;
            nolt_pkt_t *p = s.buf->m_pFirstBlock;
            for (int i = 0; i < s.buf->sent_count; ++i, p = p->next) v.push_back({nolt_pkt_data_seq(p), p->state_flags});
            return v;
        };
        // Recomputes the three in-flight counters from the flags. A failed ASSERT leaves only this
        // lambda, which is why the loop asks HasFatalFailure() after each call.
        auto verify = [&](int step) {
            uint32_t sacked = 0, lost = 0, retrans = 0;
            for (const Snap &x : snapshot()) {
                sacked += (x.flags & NOLT_PKT_SACKED) ? 1 : 0;
                lost += (x.flags & NOLT_PKT_LOST) ? 1 : 0;
                retrans += (x.flags & NOLT_PKT_RETRANS) ? 1 : 0;
            }
            ASSERT_EQ(s.sk.packets_out, static_cast<uint32_t>(s.buf->sent_count)) << step;
            ASSERT_EQ(s.sk.sacked_out, sacked) << step;
            ASSERT_EQ(s.sk.lost_out, lost) << step;
            ASSERT_EQ(s.sk.retrans_out, retrans) << step;
            ASSERT_EQ(s.sk.lost, expectLost) << step;
            ASSERT_EQ(s.sk.delivered, expectDelivered) << step;
            // The queued counts include sent and waiting packets. The waiting ones are counted by
            // walking from the current block to the free one.
            ASSERT_EQ(s.buf->queued + s.buf->hi_queued, s.buf->sent_count + [&] {
                int unsent = 0;
                for (nolt_pkt_t *p = s.buf->m_pCurrBlock; p != s.buf->m_pLastBlock; p = p->next) ++unsent;
                return unsent;
            }()) << step;
            ASSERT_LT(s.sk.packets_out, 1u << 30);
        };
        // Loss events of a detection step, from the flags before and after.
        auto countNewLosses = [&](const std::vector<Snap> &before) {
            // A loss is either a packet newly marked lost or a resent copy found lost, which shows
            // as a cleared retransmission flag. This holds only for steps that release nothing;
            // otherwise the indexes of the two snapshots would not match.
            std::vector<Snap> after = snapshot();
            for (size_t i = 0; i < before.size(); ++i) {
                bool wasLost = before[i].flags & NOLT_PKT_LOST, isLost = after[i].flags & NOLT_PKT_LOST;
                bool retxCleared = (before[i].flags & NOLT_PKT_RETRANS) && !(after[i].flags & NOLT_PKT_RETRANS);
                if ((!wasLost && isLost) || retxCleared) ++expectLost;
            }
        };
        for (int step = 0; step < 4000; ++step) {
            if (cfg.failingPool && step == 1500) alloc.failFromNow();
            if (cfg.failingPool && step == 3000) alloc.stopFailing();
            clock.advance(rng() % 3000);
            s.sk.now = clock.now();
            int op = static_cast<int>(rng() % 9);
            bool failing = cfg.failingPool && step >= 1500 && step < 3000;
            // Without ACKs no blocks come free, so the data has to outgrow the ring while
            // allocations fail. That makes refused adds certain enough to demand them at the end.
            if (failing && op == 2) op = 0;  // data piles up: the ring must grow
            // Taken before the operation, because whether a packet counts as newly delivered or
            // lost depends on the flags it had then.
            std::vector<Snap> before = snapshot();
            rate_sample rs = {};
            switch (op) {
            case 0: {  // user data
                // Lengths from 0 to 449 give messages of up to five packets, the empty one
                // included.
                int len = static_cast<int>(rng() % 450);
                int queuedBefore = s.buf->queued + s.buf->hi_queued;
                int got;
                if (cfg.flags & NOLT_SNDBUF_DATA_PRIORITY) {
                    // The three lowest flag bits in any mix, so messages also begin without an end
                    // and end without a beginning.
                    int flags = static_cast<int>(rng() % 8);
                    got = s.addPri(len > 0 ? len : 1, 'p', flags);
                } else {
                    got = s.add(len, 'p');
                }
                // An empty add returns 0 as well, so only a zero for real data counts as a
                // refusal. Such an add must be all or nothing.
                if (got == 0 && len > 0) {
                    ++refusedAdds;
                    ASSERT_EQ(s.buf->queued + s.buf->hi_queued, queuedBefore) << "a refused add queues nothing";
                }
                break;
            }
            case 1:
                for (int n = static_cast<int>(rng() % 20); n > 0 && nolt_buff_send_read_data(s.buf); --n) {
                }
                break;
            case 2: {  // ACK
                if (s.buf->sent_count == 0) break;
                // The remainder runs from 0 to sent_count, so an ACK that releases nothing and one
                // that releases everything both occur.
                int count = static_cast<int>(rng() % (s.buf->sent_count + 1));
                for (int i = 0; i < count; ++i) {
                    // A packet that was SACKed earlier was counted as delivered then and must not
                    // count again on release.
                    if (!(before[static_cast<size_t>(i)].flags & NOLT_PKT_SACKED)) ++expectDelivered;
                }
                s.ackUpTo(seqAdd(s.sk.snd_una, count), cfg.native, &rs);
                break;
            }
            case 3: {  // SACK ranges
                if (s.buf->sent_count == 0) break;
                int a = static_cast<int>(rng() % s.buf->sent_count), b = a + static_cast<int>(rng() % 5);
                // A range of up to five packets is cut at the last one sent, so it never names a
                // number that was not handed out.
                if (b >= s.buf->sent_count) b = s.buf->sent_count - 1;
                for (int i = a; i <= b; ++i) {
                    if (!(before[static_cast<size_t>(i)].flags & (NOLT_PKT_SACKED | NOLT_PKT_ACKED))) ++expectDelivered;
                }
                int32_t range[2] = {before[static_cast<size_t>(a)].seq, before[static_cast<size_t>(b)].seq};
                nolt_buff_send_sack_range(s.buf, range, &rs);
                break;
            }
            case 4: {  // NAK: one SACKed number
                if (s.buf->sent_count == 0) break;
                int off = static_cast<int>(rng() % s.buf->sent_count);
                if (!(before[static_cast<size_t>(off)].flags & NOLT_PKT_SACKED)) ++expectDelivered;
                nolt_buff_send_sack_tag_write_queue(s.buf, before[static_cast<size_t>(off)].seq, off, s.sk.now, &rs);
                break;
            }
            case 5: {  // retransmissions, from the loss list or anywhere
                for (int n = 0; n < 4; ++n) {
                    // An empty list gives a negative number; a random sent packet is then tried
                    // instead, or -1 if there is none, which the check below skips.
                    int32_t seq = nolt_sndloss_pop(rng() % 2 ? s.high : s.loss);
                    int off = seq >= 0 ? nolt_seq_off(seq, s.sk.snd_una)
                                       : (s.buf->sent_count > 0 ? static_cast<int>(rng() % s.buf->sent_count) : -1);
                    if (off < 0 || off >= s.buf->sent_count) continue;
                    // A fresh snapshot for each try, as an earlier one in this loop may have
                    // marked the same packet lost. Only the first resend of an unmarked packet
                    // adds a loss.
                    std::vector<Snap> b2 = snapshot();
                    if (nolt_buff_send_read_data_retx(s.buf, off) != nullptr &&
                        !(b2[static_cast<size_t>(off)].flags & NOLT_PKT_LOST)) {
                        ++expectLost;
                    }
                }
                break;
            }
            case 6: {
                int64_t timeout = 0;
                nolt_rack_detect_loss(s.buf, &timeout);
                countNewLosses(before);
                break;
            }
            case 7:
                nolt_buff_send_enter_loss_v2(s.buf, s.sk.now, rng() % 40000);
                countNewLosses(before);
                break;
            default:
                // Offsets from sent_count upwards name packets that were never sent. The expected
                // totals stay as they are, so verify() would catch a counter that moved.
                nolt_buff_send_read_data_retx(s.buf, s.buf->sent_count + static_cast<int>(rng() % 3));  // refused
                break;
            }
            verify(step);
            if (HasFatalFailure()) return;
        }
        // Lower limits, so that a run in which hardly anything happened cannot pass.
        EXPECT_GT(expectLost, 20u);
        EXPECT_GT(expectDelivered, 200u);
        // Adds must be refused in the failing configurations and in no other.
        EXPECT_EQ(refusedAdds > 0, cfg.failingPool);
        EXPECT_LT(s.sk.snd_curr, 100000) << "the numbers wrapped";
    }
    EXPECT_FALSE(log.hasAny("0 != self->"));
    EXPECT_FALSE(log.hasAny("+++++ internal +++++"));
    EXPECT_EQ(alloc.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, SendBufferRun,
                         ::testing::Values(Config{1, 0, true, false}, Config{2, 0, false, false},
                                           Config{2, NOLT_SNDBUF_DATA_PRIORITY, false, false},
                                           Config{1, 0, true, true}, Config{2, NOLT_SNDBUF_DATA_PRIORITY, false, true}));

TEST(NoltSendBuffer, CreationFailsCleanly) {
    nolttest::LogCollector log;
    nolt_sockpk_t sk = {};
    // Lets allocation k fail, for each k in turn, so each stage of the creation is cut short once.
    for (int k = 1; k < 80; ++k) {
        nolttest::CountingAlloc alloc(k);
        nolt_buff_pool_t *pool = nolt_buff_pool_init();
        nolt_buff_send_t *buf = nullptr;
        if (pool != nullptr) {
            nolt_buff_send_links_t links = {nullptr, nullptr, &sk, pool, nullptr, nullptr};
            buf = nolt_buff_send_init(&links, kPayload, 0);
            // buf is null when the creation failed, so the release has to accept null. What a
            // failed creation had already taken must be back as well, or live() is not 0.
            nolt_buff_send_release(buf);
            nolt_buff_pool_destroy(pool);
        }
        EXPECT_EQ(alloc.live(), 0) << k;
        // Fewer than k allocations with a finished buffer mean that the failure was never reached,
        // so a larger k would test nothing new.
        if (buf != nullptr && alloc.calls() < k) break;
    }
}

}  // namespace
