// The send buffer's receive-thread side: releases, selective
// acknowledgements and the RACK and time-out loss detection.
#include "ccctrl/nolt_cc_measure.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_buff_send_ring.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"

namespace {

// A packet with either flag has reached the peer, so the loss checks skip it and it is not counted
// as delivered again.
const uint8_t kAckedOrSacked = NOLT_PKT_ACKED | NOLT_PKT_SACKED;
// NOLT_PKT_RETRANS is cleared when a resent packet is settled or lost again, while the EVER flag
// remains. Testing both finds packets resent at any time.
const uint8_t kEverRetransmitted = NOLT_PKT_RETRANS | NOLT_PKT_EVER_RETRANS;

// The flag test makes this repeatable: retrans_out goes down once for each time the flag was set.
void clearRetransmission(nolt_sockpk_t *sk, nolt_pkt_t *pkt) {
    if (pkt->state_flags & NOLT_PKT_RETRANS) {
        pkt->state_flags &= static_cast<uint8_t>(~NOLT_PKT_RETRANS);
        nolt_sockpk_retrans_out_dec(sk);
    }
}

// Same pairing for lost_out. It has to run before release() zeroes state_flags, or the counter
// would keep a packet that is gone.
void clearLost(nolt_sockpk_t *sk, nolt_pkt_t *pkt) {
    if (pkt->state_flags & NOLT_PKT_LOST) {
        pkt->state_flags &= static_cast<uint8_t>(~NOLT_PKT_LOST);
        nolt_sockpk_lost_out_dec(sk);
    }
}

// Marks a packet neither acknowledged nor SACKed as SACKed.
void markSacked(nolt_sockpk_t *sk, nolt_pkt_t *pkt) {
    // Callers test kAckedOrSacked first. A second call for the same packet would count it twice in
    // delivered and sacked_out.
    pkt->state_flags |= NOLT_PKT_SACKED;
    ++sk->delivered;
    ++sk->sacked_out;
}

// Marks a packet lost (counted once) and queues its number; the numbers
// newly queued.
int queueLost(nolt_buff_send_t *buf, nolt_pkt_t *pkt, nolt_sndloss_t *list) {
    nolt_sockpk_t *sk = buf->links.sk;
    if (!(pkt->state_flags & (kAckedOrSacked | NOLT_PKT_LOST))) {
        ++sk->lost_out;
        pkt->state_flags |= NOLT_PKT_LOST;
    }
    // Without a list the packet is still marked and counted as lost, but no number is queued.
    if (list == nullptr) return 0;
    int32_t seq = nolt_pkt_data_seq(pkt);
    return nolt_sndloss_insert(list, seq, seq);
}

// High-priority packets get their own list only on a data-priority buffer that has one. Everything
// else falls back to the ordinary list.
nolt_sndloss_t *lossListFor(const nolt_buff_send_t *buf, const nolt_pkt_t *pkt) {
    if (buf->data_priority && (pkt->class_flag & 1) && buf->links.high_loss != nullptr) return buf->links.high_loss;
    return buf->links.loss;
}

// The limit is sent_count and not the queued total, because packets not handed out yet have no
// sequence number to acknowledge.
bool offsetInRange(nolt_buff_send_t *buf, int offset, const char *function) {
    if (offset >= 0 && offset < buf->sent_count) return true;
    NOLT_LOG_AS(NOLT_LOG_ERROR, function, " %s ----- internal_strerror  ----> offset=%d, count=%d pri_cnt=%d\n",
                nolt_sndbuf_name(buf), offset, buf->queued, buf->hi_queued);
    return false;
}

// Releases `count` packets from m_pFirstBlock. With rttNow the native RTT
// sample is written into the rate sample.
void release(nolt_buff_send_t *buf, int count, rate_sample *rs, const uint64_t *rttNow, const char *function) {
    nolt_lock_guard guard(buf->lock);
    // A count beyond the handed-out packets rejects the whole call, and nothing is released.
    if (count < 0 || count > buf->sent_count) {
        if (rttNow != nullptr) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, function, " %s ----- internal_strerror  ----> offset=%d, count=%d pri_cnt=%d\n",
                        nolt_sndbuf_name(buf), count, buf->queued, buf->hi_queued);
        } else {
            NOLT_LOG_AS(NOLT_LOG_ERROR, function, " %s ----- internal_strerror  ----> offset=%d, count=%d[%d]\n",
                        nolt_sndbuf_name(buf), count, buf->queued, buf->hi_queued);
        }
        return;
    }
    nolt_sockpk_t *sk = buf->links.sk;
    const nolt_pkt_t *newestClean = nullptr;
    bool anyRetransmitted = false;
    for (int i = 0; i < count; ++i) {
        nolt_pkt_t *pkt = buf->m_pFirstBlock;
        // The copy keeps the state from before the two clears below, which the branches and the
        // RTT choice depend on.
        uint8_t flags = pkt->state_flags;
        if (flags & kEverRetransmitted) anyRetransmitted = true;
        clearRetransmission(sk, pkt);
        clearLost(sk, pkt);
        // markSacked() already counted this packet as delivered, so only the outstanding and
        // SACKed counters go down.
        if (flags & NOLT_PKT_SACKED) {
            pkt->state_flags |= NOLT_PKT_ACKED;
            nolt_packets_out_dec(sk);
            nolt_sockpk_sacked_out_dec(sk);
        } else if (!(flags & NOLT_PKT_ACKED)) {
            pkt->state_flags |= NOLT_PKT_ACKED;
            nolt_packets_out_dec(sk);
            ++sk->delivered;
            nolt_rack_advance(sk, flags, nolt_pkt_data_seq(pkt), pkt->send_time);
            // Packets are visited in sending order, so the last one stored here is the newest that
            // was never resent.
            if (!(flags & kEverRetransmitted)) newestClean = pkt;
        } else {
            NOLT_LOG_AS(NOLT_LOG_ERROR, function, " +++++ internal +++++\n");
        }
        nolt_rate_skb_delivered(sk, pkt, rs);
        if (buf->data_priority) {
            // Each class has its own count, so a mixed run has to be settled packet by packet.
            // Without data priority the total is subtracted once after the loop.
            int &queued = (pkt->class_flag & 1) ? buf->hi_queued : buf->queued;
            if (queued > 0) --queued;
        }
        nolt_sndbuf_mark_released(pkt);
        // The block becomes free as soon as m_pFirstBlock passes it, so its flags are cleared
        // along with the released mark. Both the position and the index then advance by one.
        pkt->state_flags = 0;
        buf->m_pFirstBlock = pkt->next;
        nolt_sndbuf_pop_sent(buf);
    }
    if (!buf->data_priority) buf->queued -= count;
    // One resent packet anywhere in the run voids the sample, since the acknowledgement may answer
    // either transmission. The block of newestClean is already free, but the lock is still held,
    // so its send_time cannot have been overwritten.
    if (rttNow != nullptr && newestClean != nullptr && !anyRetransmitted) {
        // A clock reading not past send_time gives 0 instead of wrapping, and updateRtt() ignores
        // 0. Large values are capped to fit the signed field.
        uint64_t rtt = *rttNow > newestClean->send_time ? *rttNow - newestClean->send_time : 0;
        rs->rtt_us = rtt > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(rtt);
    }
}

void updateRtt(nolt_buff_send_t *buf, const rate_sample *rs) {
    if (rs->rtt_us > 0) nolt_sockpk_ack_update_rtt(buf->links.sk, static_cast<uint64_t>(rs->rtt_us));
}

}  // namespace

// Releases without taking a native RTT sample: updateRtt() uses what the rate sample holds
// afterwards. It runs once release() has dropped the lock.
void nolt_buff_send_ack_data(nolt_buff_send_t *buf, int count, uint64_t, rate_sample *rs) {
    release(buf, count, rs, nullptr, __func__);
    updateRtt(buf, rs);
}

// Same release, but now lets release() compute the RTT from the send time of the newest packet
// that was never resent.
void nolt_buff_send_ack_data_nolt(nolt_buff_send_t *buf, int count, uint64_t now, rate_sample *rs) {
    release(buf, count, rs, &now, __func__);
    updateRtt(buf, rs);
}

// Marks the packets from range[0] to range[1], both included. They stay in the ring until a
// release passes them, since earlier packets may still be missing.
void nolt_buff_send_sack_range(nolt_buff_send_t *buf, const int32_t range[2], rate_sample *rs) {
    nolt_lock_guard guard(buf->lock);
    nolt_sockpk_t *sk = buf->links.sk;
    nolt_pkt_t *pkt = buf->m_pFirstBlock;
    for (int i = 0; i < buf->sent_count; ++i, pkt = pkt->next) {
        int32_t seq = nolt_pkt_data_seq(pkt);
        // Sequence numbers rise along the ring, so the first one above the range ends the scan.
        // For 105 to 107, packet 104 is skipped and 108 stops the loop.
        if (nolt_seq_cmp(seq, range[1]) > 0) break;
        if (nolt_seq_cmp(seq, range[0]) < 0) continue;
        uint8_t flags = pkt->state_flags;
        clearRetransmission(sk, pkt);
        if (!(flags & kAckedOrSacked)) {
            markSacked(sk, pkt);
            nolt_rack_advance(sk, flags, seq, pkt->send_time);
        }
        clearLost(sk, pkt);
        nolt_rate_skb_delivered(sk, pkt, rs);
    }
}

void nolt_buff_send_sack_tag_write_queue(nolt_buff_send_t *buf, int32_t seq, int offset, uint64_t,
                                         rate_sample *rs) {
    {
        nolt_lock_guard guard(buf->lock);
        // A bad offset leaves the function altogether, so the RTT update at the end is skipped
        // too.
        if (!offsetInRange(buf, offset, __func__)) return;
        nolt_pkt_t *pkt = nolt_sndbuf_at(buf, offset);
        nolt_sockpk_t *sk = buf->links.sk;
        uint8_t flags = pkt->state_flags;
        // The offset and the number must name the same packet. On a mismatch, or when the packet
        // was already acknowledged, no counter changes.
        if (nolt_pkt_data_seq(pkt) == seq && !(flags & kAckedOrSacked)) {
            nolt_rack_advance(sk, flags, seq, pkt->send_time);
            clearRetransmission(sk, pkt);
            clearLost(sk, pkt);
            markSacked(sk, pkt);
            nolt_rate_skb_delivered(sk, pkt, rs);
        }
    }
    // Outside the inner block, so the buffer's lock is already released here.
    updateRtt(buf, rs);
}

// Queues each packet that is overdue compared with the newest delivery and returns how many
// numbers were newly queued. For packets not yet overdue, *reo_timeout is raised to the longest
// remaining wait, so the caller must initialise it.
int nolt_rack_detect_loss(nolt_buff_send_t *buf, int64_t *reo_timeout) {
    nolt_lock_guard guard(buf->lock);
    nolt_sockpk_t *sk = buf->links.sk;
    sk->rack_advanced = 0;
    int64_t reoWnd = nolt_rack_reo_wnd(sk);
    int queued = 0;
    nolt_pkt_t *pkt = buf->m_pFirstBlock;
    for (int i = 0; i < buf->sent_count; ++i, pkt = pkt->next) {
        uint8_t flags = pkt->state_flags;
        int32_t seq = nolt_pkt_data_seq(pkt);
        if (flags & kAckedOrSacked) continue;
        if (nolt_seq_cmp(seq, sk->last_ack_recv) < 0) continue;
        if (nolt_seq_cmp(seq, sk->snd_curr) > 1) break;
        // A packet not sent before the latest delivered one cannot be judged yet. The scan ends
        // there, except that a high-priority packet is only stepped over.
        if (!nolt_rack_sent_after(sk->rack_mstamp, pkt->send_time, sk->rack_end_seq, seq)) {
            if (buf->data_priority && (pkt->class_flag & 1)) continue;
            break;
        }
        int64_t age = static_cast<int64_t>(sk->now - pkt->send_time);
        // With an RTT of 40000, a window of 10000 and an age of 45000, 5000 remain and the packet
        // waits. At an age of 52000 the result is -2000 and it counts as lost.
        int64_t remaining = static_cast<int64_t>(sk->rack_rtt_us) + reoWnd - age;
        if (remaining > 0) {
            if (reo_timeout != nullptr && remaining > *reo_timeout) *reo_timeout = remaining;
            continue;
        }
        // A packet already lost and not resent since is not counted again. If it was resent, this
        // is a new loss of the retransmission and counts once more.
        if (!((flags & NOLT_PKT_LOST) && !(flags & NOLT_PKT_RETRANS))) ++sk->lost;
        // Lets nolt_buff_send_read_data_retx set the flag and count retrans_out again at the next
        // retransmission.
        clearRetransmission(sk, pkt);
        queued += queueLost(buf, pkt, lossListFor(buf, pkt));
    }
    return queued;
}

int nolt_buff_send_enter_loss_v2(nolt_buff_send_t *buf, uint64_t now, uint64_t age) {
    nolt_lock_guard guard(buf->lock);
    nolt_sockpk_t *sk = buf->links.sk;
    int queued = 0;
    nolt_pkt_t *pkt = buf->m_pFirstBlock;
    for (int i = 0; i < buf->sent_count; ++i, pkt = pkt->next) {
        if (nolt_seq_cmp(nolt_pkt_data_seq(pkt), sk->last_ack_recv) < 0) continue;
        if (pkt->state_flags & kAckedOrSacked) continue;
        // Only packets strictly older than age are taken. Sent at 1000 with age 500, a packet is
        // skipped at 1500 and queued at 1501.
        if (pkt->send_time + age >= now) continue;
        // Must come before queueLost(), which sets the flag tested here.
        if (!(pkt->state_flags & NOLT_PKT_LOST)) ++sk->lost;
        queued += queueLost(buf, pkt, buf->links.loss);
    }
    return queued;
}

// Returns 1 for a high-priority packet, 0 for an ordinary one and -1 for a bad offset. Unlike the
// acknowledgement calls it accepts packets not handed out yet, which nolt_sndbuf_at() reaches by
// walking.
int nolt_buff_send_pkt_priority_level(nolt_buff_send_t *buf, int offset) {
    nolt_lock_guard guard(buf->lock);
    if (offset < 0 || offset >= buf->queued + buf->hi_queued) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s ----- internal_strerror  ----> offset=%d, count=%d[%d]\n",
                 nolt_sndbuf_name(buf), offset, buf->queued, buf->hi_queued);
        return -1;
    }
    return nolt_sndbuf_at(buf, offset)->class_flag & 1;
}
