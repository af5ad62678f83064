// The transfer manager's answers to the peer's control packets: ACKs
// release the send buffer, NAKs queue retransmissions, and the other
// control types by the table of the receive thread.
#include <stdlib.h>

#include "ccctrl/nolt_cc_measure.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_mtu_discover.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"
#include "core/nolt_united.h"

namespace {

// Turns the peer's control packets into changes of the send side's state. on_ctrl picks the
// handler by packet type; an ACK releases packets from the send buffer and sets the peer's room, a
// NAK marks one packet as received and queues the gap before it for retransmission. Both handlers
// fill the shared rate sample self->rs under self->lock in a fixed order: snapshot the counters,
// apply the acknowledgement, look for losses, then hand the differences to the congestion control.
// They wake the send step after the lock is released. A number that was never sent breaks the
// connection, except for an ACK in FEC mode.
constexpr uint64_t kRttSampleLimitUs = 60000000;

// Copies the word out with memcpy, so the body needs no alignment. There is no bounds check here:
// callers test the body length before they ask for an index.
uint32_t bodyWord(const nolt_pkt_t *pkt, int index) {
    const uint8_t *at = pkt->body + 4 * index;
    uint32_t w;
    __builtin_memcpy(&w, at, 4);
    return w;
}

bool isFec(const nolt_bufmgnt_t *self) { return (self->conn->mode & NOLT_MODE_FEC) != 0; }
// BBRv2 and a test's table take the version-2 (SACK) path.
bool isBbr(const nolt_bufmgnt_t *self) { return self->cc.id != NOLT_CC_NATIVE; }

// The echo sample of a timestamp: |low 32 bits of now - w3| in 32-bit wrap.
uint32_t echoSample(uint64_t now, uint32_t w3) {
    // A zero word means the peer echoed no timestamp, and 0 in turn means "no sample" to the
    // callers.
    if (w3 == 0) return 0;
    uint32_t d = static_cast<uint32_t>(now) - w3;
    // The unsigned difference survives a wrap of the 32-bit clock: now 5 and w3 0xFFFFFFF0 give
    // 21. A w3 that lies 10 ahead of now gives 0xFFFFFFF6, which is turned into 10.
    return d > 0x80000000u ? 0u - d : d;
}

// An echo far outside any real round trip is logged and not used.
uint32_t usableSample(nolt_bufmgnt_t *self, uint32_t s) {
    // The limit is 60 seconds. A sample above it becomes 0 and is not clamped, so it cannot pull
    // the round trip estimate upwards; what passes also fits the signed rtt_us.
    if (s > kRttSampleLimitUs) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_bufmgnt_ack_update_rtt", " nolt_bufmgnt_ack_update_rtt rttus:%llu\n",
                    static_cast<unsigned long long>(s));
        (void)self;
        return 0;
    }
    return s;
}

// The newest number sent (the send thread moves it under the main lock).
int32_t sentNewest(nolt_bufmgnt_t *self) {
    // The lock is held for this read alone, so the send thread may have moved on by the time the
    // caller compares. The handlers take the lock again for their own work after this returns.
    nolt_lock_guard guard(self->lock);
    return self->sk.snd_curr;
}

// An ACK for a number after snd_curr + 1 (or no number at all) acknowledges
// what was never sent: the connection breaks (in FEC mode it is only
// logged). True when the ACK is to be ignored.
bool ackBeyondSent(nolt_bufmgnt_t *self, int32_t ack) {
    int32_t sndCurr = sentNewest(self);
    // An ACK names the next number the peer expects, so one past the newest sent is the highest
    // valid value: with snd_curr 41, 42 acknowledges everything sent and 43 is refused.
    if (ack >= 0 && nolt_seq_cmp(ack, nolt_seq_incr(sndCurr)) <= 0) return false;
    if (isFec(self)) {
        NOLT_LOG(NOLT_LOG_WARN, " %s Inavlid ack seqenuce num ack %d, snd seqno %d\n", nolt_conn_name(self->conn), ack,
                 sndCurr);
    } else {
        NOLT_LOG(NOLT_LOG_ERROR, " %s Inavlid ack seqenuce num ack %d, snd seqno %d\n", nolt_conn_name(self->conn), ack,
                 sndCurr);
        nolt_bufmgnt_mark_broken(self, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR);
    }
    return true;
}

void rackDetect(nolt_bufmgnt_t *self) {
    // Both handlers call this after tagging what was received and before they take the difference
    // in sk.lost, so losses counted here belong to the same rate sample.
    if (self->sk.rack_advanced) nolt_rack_detect_loss(self->sndbuf, nullptr);
}

void congestionCalls(nolt_bufmgnt_t *self) {
    nolt_sockpk_t &sk = self->sk;
    // cong_control takes precedence when both hooks are set, and either may be null. The NAK
    // handler uses this; ACKs go through ackedCongestionControl, which makes an additional
    // cong_avoid call.
    if (self->cc.ops.cong_control != nullptr) {
        self->cc.ops.cong_control(&sk, &self->rs);
    } else if (self->cc.ops.cong_avoid != nullptr) {
        self->cc.ops.cong_avoid(&sk, sk.last_ack_recv, 0);
    }
}

// The SACK records of an ACK's extension. The walk stops at a record that
// cannot be right (a length of 0 would never advance).
void walkExtension(nolt_bufmgnt_t *self, const nolt_pkt_t *pkt) {
    const nolt_connection_t *conn = self->conn;
    uint32_t head;
    __builtin_memcpy(&head, pkt->ext, 4);
    // The upper half of the head word is the total length, head included, which is why the walk
    // starts at offset 4. One SACK record with two ranges takes 8 + 16 = 24 bytes, so the total is
    // 28.
    int total = static_cast<int>(head >> 16);
    // When the profile leaves this off, the walk ends after the first record, whatever its type.
    bool all = nolt_profile()->ack_reads_all_ext_records;
    for (int offset = 4; offset + 4 <= total;) {
        uint32_t word;
        __builtin_memcpy(&word, pkt->ext + offset, 4);
        int length = static_cast<int>(word >> 16), type = static_cast<int>(word & 0xFFFF);
        if (length < 4 || length % 4 != 0 || offset + length > total) {
            NOLT_LOG(NOLT_LOG_WARN, " %s ack extension, bad record type:%d len:%d at %d of %d\n", nolt_conn_name(conn), type,
                     length, offset, total);
            return;
        }
        const uint8_t *words = pkt->ext + offset + 4;
        if (type == NOLT_EXT_SACK) {
            uint32_t n = 0;
            // A record too short for its count word leaves n at 0 and ends in the warning below,
            // because the length is tested again.
            if (length >= 8) __builtin_memcpy(&n, words, 4);
            // The count is bounded before it is multiplied, so a huge n cannot overflow the size
            // test. Three ranges need 8 + 24 = 32 bytes.
            if (length >= 8 && n <= NOLT_EXT_SACK_MAX_RANGES && 8 + 8 * static_cast<int>(n) <= length) {
                for (uint32_t i = 0; i < n; ++i) {
                    int32_t range[2];
                    __builtin_memcpy(range, words + 4 + 8 * i, 8);
                    // A negative or reversed range is skipped alone; the other ranges of the
                    // record still count.
                    if (range[0] < 0 || range[1] < 0 || nolt_seq_cmp(range[0], range[1]) > 0) continue;
                    nolt_buff_send_sack_range(self->sndbuf, range, &self->rs);
                }
            } else {
                NOLT_LOG(NOLT_LOG_WARN, " %s ack extension, bad sack record n:%u len:%d\n", nolt_conn_name(conn), n, length);
            }
        } else if (type == NOLT_EXT_RCV_COUNTERS && length >= 16) {
            // The minimum of 16 bytes is the record's own word plus these three. The values are
            // added to the totals, so they are treated as increments since the last report.
            for (int i = 0; i < 3; ++i) {
                uint32_t v;
                __builtin_memcpy(&v, words + 4 * i, 4);
                self->fec_totals[i] += v;
            }
        } else {
            NOLT_LOG(NOLT_LOG_WARN, " %s ack extension, unkown type:%d\n", nolt_conn_name(conn), type);
        }
        if (!all) return;
        offset += length;
    }
}

}  // namespace

// Adds the inclusive range first..last to the loss lists and adds the number of entries to
// *queued, which the caller must have initialised. With a single list the range goes in as a
// whole; with a high-priority list each number is sorted by its packet's priority. The NAK handler
// calls it with self->lock held.
void nolt_bufmgnt_loss_insert(nolt_bufmgnt_t *self, int32_t first, int32_t last, int *queued) {
    if (self->high_loss == nullptr) {
        *queued += nolt_sndloss_insert(self->snd_loss, first, last);
        return;
    }
    // Only numbers between the oldest unacknowledged and the newest sent can
    // be lost. The callers' comparisons wrap at a quarter of the number
    // space, so a peer's range can pass them and still reach far beyond
    // what was sent; walking it number by number would hold this thread.
    int32_t span = nolt_seq_off(self->sk.snd_curr, self->sk.snd_una);
    // Offsets count from snd_una. With snd_una 100 and snd_curr 109 the span is 9: the range
    // 103..105 becomes 3..5 and passes, 103..120 ends at 20 and is ignored. When everything sent
    // is acknowledged the span is -1 and no range passes.
    int32_t from = nolt_seq_off(first, self->sk.snd_una);
    int32_t to = nolt_seq_off(last, self->sk.snd_una);
    if (span < 0 || from < 0 || to < from || to > span) {
        NOLT_LOG(NOLT_LOG_WARN, " %s loss range (%d, %d) outside the sent numbers (%d, %d), ignored\n",
                 nolt_conn_name(self->conn), first, last, self->sk.snd_una, self->sk.snd_curr);
        return;
    }
    int count = to - from + 1;
    for (int i = 0; i < count; ++i) {
        // The sum is made in 64 bits and then masked, so a range that crosses NOLT_SEQ_MAX
        // continues at 0 without signed overflow.
        int32_t seq = static_cast<int32_t>((static_cast<int64_t>(first) + i) & NOLT_SEQ_MAX);
        // The send buffer is addressed by distance from snd_una, so snd_una must match the
        // buffer's first packet here.
        int level = nolt_buff_send_pkt_priority_level(self->sndbuf, nolt_seq_off(seq, self->sk.snd_una));
        *queued += nolt_sndloss_insert(level == 1 ? self->high_loss : self->snd_loss, seq, seq);
    }
}

// Asks whether the next number to be sent lies inside the peer's window. With last_ack_recv 100
// and snd_curr 104 the next number is 105, at offset 5: a window of 6 has room, one of 5 has none.
// The cast keeps the comparison signed.
bool nolt_bufmgnt_peer_has_room(const nolt_bufmgnt_t *self) {
    const nolt_sockpk_t &sk = self->sk;
    return nolt_seq_off(nolt_seq_incr(sk.snd_curr), sk.last_ack_recv) < static_cast<int64_t>(sk.flow_window);
}

namespace {
void ackedCongestionControl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, int32_t ack, uint32_t deliveredBefore,
                            uint32_t lostBefore);
}  // namespace

// Handles two forms of ACK. The short one, a header and one word, only moves last_ack_recv and
// shrinks the window. The full one is answered with an ACK2, may release packets and carries the
// peer's room. Must be entered without self->lock, which it takes itself.
void nolt_bufmgnt_on_ack(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    nolt_connection_t *conn = self->conn;
    nolt_sockpk_t &sk = self->sk;
    const nolt_profile_t *profile = nolt_profile();
    uint64_t now = nolt_now_us();
    sk.now = now;
    // Done before any validation, so even an ACK that is ignored below counts as a sign of life
    // and resets the backoff.
    self->last_response = now;
    self->backoff = 1;
    int bodyLen = nolt_pkt_body_len(pkt);
    if (pkt->len == NOLT_HDR_LEN + 4 && bodyLen >= 4) {
        int32_t ack = static_cast<int32_t>(bodyWord(pkt, 0));
        // A negative number does not break the connection in the short form; it is dropped by the
        // test under the lock.
        if (ack >= 0 && ackBeyondSent(self, ack)) return;
        nolt_lock_guard guard(self->lock);
        if (ack < 0 || nolt_seq_cmp(ack, sk.last_ack_recv) < 0) return;
        // The end of the room stays fixed: last_ack_recv 100 with window 64 and ack 110 gives
        // window 54, and the end remains 164. That opens no new room, so this path does not wake
        // the send step. snd_una stays behind too, and the packets are released by a later full
        // ACK.
        int32_t d = nolt_seq_off(ack, sk.last_ack_recv);
        // Never below 0: a wrapped window would open the sender wide. The
        // room still ends where the last full ACK put it.
        sk.flow_window = static_cast<uint32_t>(d) >= sk.flow_window ? 0 : sk.flow_window - static_cast<uint32_t>(d);
        sk.last_ack_recv = ack;
        return;
    }
    // The full form needs words 0 to 3; word 3 is the peer's room.
    if (bodyLen < 16) {
        NOLT_LOG(NOLT_LOG_WARN, " %s recv ack too short, len:%d\n", nolt_conn_name(conn), pkt->len);
        return;
    }
    int32_t ackSeq = static_cast<int32_t>(pkt->hdr[2]);
    uint64_t interval = profile->ack2_interval_min_us;
    if (profile->ack2_interval_from_rtt) {
        // A quarter of the round trip, held between the profile's two limits.
        interval = sk.rtt / 4;
        if (interval < profile->ack2_interval_min_us) interval = profile->ack2_interval_min_us;
        if (interval > profile->ack2_interval_max_us) interval = profile->ack2_interval_max_us;
    }
    // ACK2s are spaced by the interval, but a repeated ACK number is answered at once. This comes
    // before the check of the acknowledged number, so an ACK refused there has still been
    // answered.
    if (now > self->last_ack2_time + interval || ackSeq == sk.last_ack2_seq) {
        uint32_t w2 = static_cast<uint32_t>(ackSeq);
        nolt_bufmgnt_send_ctrl(self, NOLT_PKT_TYPE_ACK2, &w2, nullptr, 0);
        sk.last_ack2_seq = ackSeq;
        self->last_ack2_time = now;
    }
    int32_t ack = static_cast<int32_t>(bodyWord(pkt, 0));
    if (ackBeyondSent(self, ack)) return;
    uint32_t lostBefore, deliveredBefore;
    bool roomOnly = false;  // the ACK acknowledged nothing new: a window update at most
    {
        nolt_lock_guard guard(self->lock);
        // Judged before this ACK changes the counters or releases packets, as are the snapshots
        // and the in-flight count below; taken later, they would already include its effect.
        nolt_rate_check_app_limited(&sk, nolt_bufmgnt_nothing_to_send(self));
        lostBefore = sk.lost;
        deliveredBefore = sk.delivered;
        self->rs = rate_sample{};
        self->rs.prior_in_flight = nolt_sockpk_in_flight(&sk);
        // An equal number is accepted because a window update repeats the last ACK with a new
        // room. An older, reordered ACK must not bring back an outdated window.
        if (nolt_seq_cmp(ack, sk.last_ack_recv) >= 0) {
            sk.last_ack_recv = ack;
            uint32_t window = bodyWord(pkt, 3);
            sk.flow_window = window < sk.recv_window ? window : sk.recv_window;
        }
        bool sack = pkt->version == 2 && pkt->ext != nullptr;
        // Counted from snd_una and not from last_ack_recv, since short ACKs may have moved the
        // latter ahead without releasing anything. With snd_una 100 and ack 105 the offset is 5:
        // packets 100 to 104 are released.
        int offset = nolt_seq_off(ack, sk.snd_una);
        roomOnly = offset <= 0 && !sack;
        if (!roomOnly) {
            // The version-2 path measures the round trip from the echoed timestamp. The native
            // path starts at 0, leaves the sample to the release call below, and then applies the
            // same limit to it.
            self->rs.rtt_us = isBbr(self) ? static_cast<int32_t>(usableSample(self, echoSample(now, pkt->hdr[3]))) : 0;
            if (offset > 0) {
                if (isBbr(self)) {
                    nolt_buff_send_ack_data(self->sndbuf, offset, now, &self->rs);
                } else {
                    nolt_buff_send_ack_data_nolt(self->sndbuf, offset, now, &self->rs);
                    if (self->rs.rtt_us > 0 && static_cast<uint32_t>(self->rs.rtt_us) > kRttSampleLimitUs) self->rs.rtt_us = 0;
                }
                // Moved only after the release, whose offset was counted from the old value.
                sk.snd_una = ack;
                // The number ack itself is still outstanding, so the lists are cleared up to ack -
                // 1 and a queued retransmission of ack survives.
                nolt_sndloss_remove_upto(self->snd_loss, nolt_seq_decr(ack));
                if (self->high_loss != nullptr) nolt_sndloss_remove_upto(self->high_loss, nolt_seq_decr(ack));
            }
            if (sack) walkExtension(self, pkt);
            rackDetect(self);
            ackedCongestionControl(self, pkt, ack, deliveredBefore, lostBefore);
        }
    }
    // The send step looks again: the window moved, or the room may have
    // grown (the peer's reader read on).
    nolt_iodispatch_schedule_now(conn->dispatcher, conn);
    // Nothing was released from the send buffer, so there is no new space to report to a writer.
    if (roomOnly) return;
    if (nolt_bufmgnt_writable(self)) nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
    nolt_bufmgnt_room_check(self);
}

namespace {

// The congestion control's turn for an ACK that acknowledged something; under
// the main lock, in the same hold as the acknowledgement it weighs, so the
// send step woken after it sees the window this ACK makes.
void ackedCongestionControl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, int32_t ack, uint32_t deliveredBefore,
                            uint32_t lostBefore) {
    nolt_sockpk_t &sk = self->sk;
    // Unsigned subtraction gives the right count even if the counter wrapped since the snapshot.
    uint32_t delivered = sk.delivered - deliveredBefore;
    nolt_rate_gen(&sk, delivered, sk.lost - lostBefore, &self->rs);
    self->delivered_total += delivered;
    if (self->cc.id == NOLT_CC_NATIVE) {
        if (pkt->len >= 40) {
            uint32_t w4 = bodyWord(pkt, 4), w5 = bodyWord(pkt, 5);
            // The peer's figures are smoothed with seven parts old to one part new: 1600 reported
            // against a stored 800 gives (1600 + 5600) / 8 = 900. Zero or negative means nothing
            // was reported, as in ACKs the receiver sends between its rate reports.
            uint64_t b = static_cast<int32_t>(w4) > 0 ? (w4 + 7ull * sk.delivery_rate) >> 3 : 0;
            uint64_t a = static_cast<int32_t>(w5) > 0 ? (w5 + 7ull * sk.bandwidth) >> 3 : 0;
            uint64_t c = 0;
            if (self->rs.delivered > 0 && self->rs.interval_us > 0) {
                // The rate measured here, in packets per second: 50 delivered in 10000
                // microseconds give 5000. The larger of this and the smoothed report is stored.
                c = static_cast<uint64_t>(self->rs.delivered) * 1000000u / static_cast<uint64_t>(self->rs.interval_us);
            }
            if (b > c) c = b;
            // With neither a report nor a measurement both stored rates keep their values.
            if (c > 0) {
                if (c > 0xFFFFFFFFu) c = 0xFFFFFFFFu;
                sk.delivery_rate = static_cast<uint32_t>(c);
                // The bandwidth is never stored below the delivery rate.
                uint64_t bw = a > c ? a : c;
                sk.bandwidth = static_cast<uint32_t>(bw > 0xFFFFFFFFu ? 0xFFFFFFFFu : bw);
            }
        }
        if (self->cc.ops.in_ack_event != nullptr) self->cc.ops.in_ack_event(&sk, 0);
    }
    // Runs whether or not cong_control is set. A control that has cong_avoid alone is called a
    // second time below, with 0 as the last argument.
    if (self->cc.ops.cong_avoid != nullptr) self->cc.ops.cong_avoid(&sk, ack, sk.last_ack_recv);
    if (self->cc.ops.cong_control != nullptr) {
        self->cc.ops.cong_control(&sk, &self->rs);
    } else if (self->cc.ops.cong_avoid != nullptr) {
        self->cc.ops.cong_avoid(&sk, sk.last_ack_recv, 0);
    }
}

}  // namespace

// A NAK names two numbers x and y: y has arrived and what lies strictly between them is missing.
// (10, 14) marks 14 as received and queues 11 to 13; (13, 14) reports 14 alone and queues nothing.
// Takes self->lock itself, like the ACK handler.
void nolt_bufmgnt_on_nak(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    nolt_connection_t *conn = self->conn;
    nolt_sockpk_t &sk = self->sk;
    uint64_t now = nolt_now_us();
    sk.now = now;
    self->last_response = now;
    self->backoff = 1;
    if (nolt_pkt_body_len(pkt) < 8) {
        NOLT_LOG(NOLT_LOG_WARN, " %s recv nak too short, len:%d\n", nolt_conn_name(conn), pkt->len);
        return;
    }
    int32_t x = static_cast<int32_t>(bodyWord(pkt, 0)), y = static_cast<int32_t>(bodyWord(pkt, 1));
    int32_t sndCurr = sentNewest(self);
    // Checked before any state of the send buffer is touched. Unlike an impossible ACK, this
    // breaks the connection in FEC mode as well.
    if (x < 0 || y < 0 || nolt_seq_cmp(x, y) > 0 || nolt_seq_cmp(y, sndCurr) > 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s [NAK] inavlid seqno range last_rcv_seqno/curr_seqno(%d,%d), snd_curr_seqno:%d\n",
                 nolt_conn_name(conn), x, y, sndCurr);
        nolt_bufmgnt_mark_broken(self, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR);
        return;
    }
    uint32_t lostBefore, deliveredBefore;
    {
        nolt_lock_guard guard(self->lock);
        self->rs = rate_sample{};
        lostBefore = sk.lost;
        deliveredBefore = sk.delivered;
        self->rs.prior_in_flight = nolt_sockpk_in_flight(&sk);
        // A y below last_ack_recv is already covered by a cumulative ACK and gives no sample.
        if (nolt_seq_cmp(y, sk.last_ack_recv) >= 0) {
            self->rs.rtt_us = isBbr(self) ? static_cast<int32_t>(usableSample(self, echoSample(now, pkt->hdr[3]))) : 0;
            nolt_buff_send_sack_tag_write_queue(self->sndbuf, y, nolt_seq_off(y, sk.snd_una), now, &self->rs);
        }
        // The missing range starts after x. Equal x and y pass the first check but leave first
        // greater than last, which ends as invalid below.
        int32_t first = nolt_seq_incr(x);
        int queued = 0;
        bool invalid = false;
        if (first != y) {
            int32_t last = nolt_seq_decr(y);
            if (first == last) {
                if (nolt_seq_cmp(first, sk.last_ack_recv) >= 0) {
                    if (nolt_seq_cmp(first, sk.snd_curr) > 0) {
                        invalid = true;
                    } else {
                        nolt_bufmgnt_loss_insert(self, first, first, &queued);
                    }
                }
            } else if (nolt_seq_cmp(first, last) > 0 || nolt_seq_cmp(last, sk.snd_curr) > 0) {
                invalid = true;
            } else if (nolt_seq_cmp(first, sk.last_ack_recv) < 0) {
                // The part already acknowledged is cut off: with last_ack_recv 12, a NAK (9, 15)
                // would mean 10 to 14 but queues 12 to 14. If the whole range is older, nothing is
                // queued.
                if (nolt_seq_cmp(last, sk.last_ack_recv) >= 0) {
                    nolt_bufmgnt_loss_insert(self, sk.last_ack_recv, last, &queued);
                }
            } else {
                nolt_bufmgnt_loss_insert(self, first, last, &queued);
            }
        }
        if (invalid) {
            NOLT_LOG(NOLT_LOG_ERROR,
                     " %s [NAK] inavlid losslist seqno, num:%d lossno0 %d lossno1 %d, SndLastAck %d, SndCurrSeqNo %d\n",
                     nolt_conn_name(conn), queued, x, y, sk.last_ack_recv, sk.snd_curr);
            nolt_bufmgnt_mark_broken(self, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR);
            return;
        }
        if (queued > 0) {
            nolt_bufmgnt_high_link_active(self);
            self->stats.nak_losses += static_cast<uint32_t>(queued);
        }
        if (sk.sacked_out > 0) sk.ca_state = NOLT_CA_NAK_SACKED;
        ++sk.nak_count;
        rackDetect(self);
        // The congestion control works on the state the send thread reads.
        if (self->cc.ops.in_ack_event != nullptr) self->cc.ops.in_ack_event(&sk, 0);
        // Taken after the tagging and the loss detection, so the sample covers this NAK's full
        // effect.
        uint32_t delivered = sk.delivered - deliveredBefore;
        nolt_rate_gen(&sk, delivered, sk.lost - lostBefore, &self->rs);
        congestionCalls(self);
        self->delivered_total += delivered;
    }
    nolt_iodispatch_schedule_now(conn->dispatcher, conn);
}

// Updates last_recv for each control packet it accepts, while last_response moves only for ACKs
// and NAKs. Packets that come before the buffers exist are ignored. The packet is not recycled
// here, so it stays with the caller.
void nolt_bufmgnt_on_ctrl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    if (self == nullptr || self->rcvbuf == nullptr || self->sndbuf == nullptr) return;
    nolt_connection_t *conn = self->conn;
    self->last_recv = nolt_now_us();
    ++self->stats.ctrl_received;
    int type = nolt_pkt_ctrl_type(pkt);
    switch (type) {
        case NOLT_PKT_TYPE_KEEPALIVE:
            // A keepalive also serves as the peer's question for room: the window is sent again if
            // it has grown since it was last advertised.
            nolt_bufmgnt_window_probed(self);
            break;
        case NOLT_PKT_TYPE_ACK:
            nolt_bufmgnt_on_ack(self, pkt);
            if (nolt_bufmgnt_writable(self)) nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
            break;
        case NOLT_PKT_TYPE_NAK:
            nolt_bufmgnt_on_nak(self, pkt);
            break;
        case NOLT_PKT_TYPE_CTRL: {
            nolt_lock_guard guard(self->lock);  // the send thread paces by it
            uint64_t p = self->sk.send_period;
            // Slows sending by an eighth, rounded up: a period of 100 becomes 907 / 8 = 113. The
            // rounding lets even a period of 1 grow, to 2, and the 64-bit product cannot overflow.
            self->sk.send_period = static_cast<uint32_t>((p * 9 + 7) / 8);
            break;
        }
        case NOLT_PKT_TYPE_SHUTDOWN:
            NOLT_LOG(NOLT_LOG_WARN, " %s recv ctrl message, shut down, len:%d\n", nolt_conn_name(conn), pkt->len);
            // The exchange lets only the first shutdown packet start the ending. The flag must be
            // set before the connection's state is examined, because a concurrent close does the
            // two in the opposite order.
            if (self->peer_shutdown.exchange(1) == 0) nolt_bufmgnt_end_after_shutdown(self);
            nolt_link_priority_erase(nolt_united.link_priority, conn);
            break;
        case NOLT_PKT_TYPE_ACK2:
            nolt_bufmgnt_on_ack2(self, pkt);
            break;
        case NOLT_PKT_TYPE_DROP:
            NOLT_LOG(NOLT_LOG_WARN, " %s recv ctrl message, drop req, len:%d\n", nolt_conn_name(conn), pkt->len);
            break;
        case NOLT_PKT_TYPE_PEER:
            NOLT_LOG(NOLT_LOG_WARN, " %s recv ctrl message, peer err, len:%d\n", nolt_conn_name(conn), pkt->len);
            break;
        case NOLT_PKT_TYPE_PING: {
            // The answer repeats the first word of the ping and is otherwise zero; a ping without
            // a body gets all zeros.
            uint32_t body[17] = {};
            if (nolt_pkt_body_len(pkt) >= 4) body[0] = bodyWord(pkt, 0);
            nolt_pkt_t *answer = nolt_buff_pool_apply_pkt(self->pool, 0);
            // With no packet left in the pool the ping goes unanswered and the connection carries
            // on.
            if (answer == nullptr) break;
            answer->version = 2;
            nolt_pkt_set_ctrl(answer, conn->peer_id, NOLT_PKT_TYPE_PONG, 0, 0);
            if (nolt_pkt_ctrl_serialize(answer, body, sizeof(body), 2) != 0) {
                // On failure the answer must go back to the pool here, as nolt_bufmgnt_finish_ctrl
                // is not reached.
                nolt_buff_pool_recycle(self->pool, answer);
                break;
            }
            nolt_bufmgnt_finish_ctrl(self, answer, NOLT_PKT_TYPE_PONG);
            break;
        }
        case NOLT_PKT_TYPE_PONG:
            // The word echoed by the peer goes to MTU discovery, if the connection has it; a pong
            // without a body is ignored.
            if (conn->pmtud != nullptr && nolt_pkt_body_len(pkt) >= 4) {
                nolt_dplpmtud_set_actualMSS(conn->pmtud, bodyWord(pkt, 0));
            }
            break;
        case NOLT_PKT_TYPE_RESERVE:
            NOLT_LOG(NOLT_LOG_WARN, " %s recv ctrl message, reserved, len:%d\n", nolt_conn_name(conn), pkt->len);
            break;
        default:
            // An unknown type is logged and otherwise ignored; the connection stays up.
            NOLT_LOG(NOLT_LOG_ERROR, " %s recv unkown ctrl msg %d\n", nolt_conn_name(conn), type);
            break;
    }
}
