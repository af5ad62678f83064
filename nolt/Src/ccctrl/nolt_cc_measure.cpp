/*
 * Turns send and ACK events into the RTT, reordering and delivery-rate figures that a congestion
 * control reads from nolt_sockpk_t. For a rate, nolt_rate_skb_sent stores the connection's
 * counters in the packet, nolt_rate_skb_delivered copies the snapshot of the latest-sent delivered
 * packet into a zeroed rate_sample, and nolt_rate_gen closes the sample, so they must run in that
 * order. The caller sets sk->now and raises sk->delivered before nolt_rate_gen. RTT samples go
 * through the windowed minimum first, then the smoothed estimator.
 */
#include "ccctrl/nolt_cc_measure.h"

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_pkt.h"
#include "core/nolt_seq.h"

namespace {

bool after32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

void minmaxReset(nolt_minmax_t *m, uint32_t t, uint32_t v) {
    m->s[0] = m->s[1] = m->s[2] = {t, v};
}

// The running minimum over `win` (Linux win_minmax).
uint32_t minmaxRunningMin(nolt_minmax_t *m, uint32_t win, uint32_t t, uint32_t meas) {
    nolt_minmax_sample_t val = {t, meas};
    // A new minimum makes the older samples useless, and a third sample outside the window means
    // all three are stale; both restart the filter. The unsigned time difference stays right when
    // the 32-bit clock wraps.
    if (val.v <= m->s[0].v || val.t - m->s[2].t > win) {
        minmaxReset(m, t, meas);
        return m->s[0].v;
    }
    if (val.v <= m->s[1].v) {
        m->s[2] = m->s[1] = val;
    } else if (val.v <= m->s[2].v) {
        m->s[2] = val;
    }
    uint32_t dt = val.t - m->s[0].t;
    // The best sample has expired, so the others move up. The second may have expired too, hence
    // the second shift; the third cannot have, because the first test would have reset the filter.
    if (dt > win) {
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = val;
        if (val.t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        m->s[2] = m->s[1] = val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = val;
    }
    return m->s[0].v;
}

}  // namespace

void nolt_sockpk_counter_dec(uint32_t *counter, const char *function, const char *condition) {
    if (*counter == 0) {
        nolt_assert_line(function, condition);
        return;
    }
    --*counter;
}

void nolt_rtt_estimator(nolt_sockpk_t *sk, int64_t m) {
    uint32_t srtt = sk->srtt_us;
    if (srtt != 0) {
        // srtt_us holds the average times 8 and mdev_us the deviation times 4, so adding the raw
        // error applies gains of 1/8 and 1/4. With srtt_us 8000 and mdev_us 400, a sample of 1800
        // gives an error of 800, srtt_us 8800 (1100 us) and mdev_us 1100 (275 us).
        m -= srtt >> 3;
        srtt = static_cast<uint32_t>(srtt + m);
        if (m < 0) {
            m = -m;
            m -= sk->mdev_us >> 2;
            // When the RTT falls, a growing deviation counts at only an eighth of the usual gain,
            // so an improvement does not inflate the RTO.
            if (m > 0) m >>= 3;
        } else {
            m -= sk->mdev_us >> 2;
        }
        sk->mdev_us = static_cast<uint32_t>(sk->mdev_us + m);
        if (sk->mdev_us > sk->mdev_max_us) {
            sk->mdev_max_us = sk->mdev_us;
            if (sk->mdev_max_us > sk->rttvar_us) sk->rttvar_us = sk->mdev_max_us;
        }
        // Runs about once per round trip, when snd_una passes the number noted last time.
        // rttvar_us rises at once above but falls here by only a quarter of the gap to the round's
        // largest deviation.
        if (nolt_seq_cmp(sk->snd_una, sk->rtt_seq) > 0) {
            if (sk->mdev_max_us < sk->rttvar_us) sk->rttvar_us -= (sk->rttvar_us - sk->mdev_max_us) >> 2;
            sk->rtt_seq = sk->snd_curr;
            sk->mdev_max_us = NOLT_RTO_MIN_VAR_US;
        }
    } else {
        // The first sample sets the deviation to half the RTT: 1000 us gives srtt_us 8000, mdev_us
        // 2000 and an RTO of 1000 + 2000 = 3000 us.
        srtt = static_cast<uint32_t>(m << 3);
        sk->mdev_us = static_cast<uint32_t>(m << 1);
        sk->rttvar_us = sk->mdev_us > NOLT_RTO_MIN_VAR_US ? sk->mdev_us : static_cast<uint32_t>(NOLT_RTO_MIN_VAR_US);
        sk->mdev_max_us = sk->rttvar_us;
        sk->rtt_seq = sk->snd_curr;
    }
    // 0 marks an estimator without samples, so a measured value is kept at 1 or more.
    sk->srtt_us = srtt > 1 ? srtt : 1;
}

void nolt_rtt_min_reset(nolt_sockpk_t *sk, uint32_t t) { minmaxReset(&sk->rtt_min, t, 0x7FFFFFFF); }

void nolt_rtt_min_update(nolt_sockpk_t *sk, uint32_t sample_us) {
    uint32_t now = static_cast<uint32_t>(nolt_now_us());
    minmaxRunningMin(&sk->rtt_min, NOLT_MINRTT_WINDOW_US, now, sample_us != 0 ? sample_us : 10);
}

void nolt_sockpk_ack_update_rtt(nolt_sockpk_t *sk, uint64_t s) {
    if (s == 0) return;
    if (s > 60000000) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_bufmgnt_ack_update_rtt", " nolt_bufmgnt_ack_update_rtt rttus:%llu\n",
                    static_cast<unsigned long long>(s));
        nolt_assert_line("nolt_bufmgnt_ack_update_rtt", "0");
    }
    uint32_t sample = s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
    nolt_rtt_min_update(sk, sample);
    nolt_rtt_estimator(sk, static_cast<int64_t>(s));
    sk->rtt = sk->srtt_us >> 3;
    sk->rtt_var = sk->mdev_us >> 2;
    uint64_t rto = static_cast<uint64_t>(sk->srtt_us >> 3) + sk->rttvar_us;
    sk->rto = rto > 120000000 ? 120000000 : static_cast<uint32_t>(rto);
}

// The reordering window is reo_steps quarters of the minimum RTT, at most one smoothed RTT. A
// minimum of 8000 us with one step gives 2000 us; while srtt_us is 0 the result is 0.
uint32_t nolt_rack_reo_wnd(const nolt_sockpk_t *sk) {
    uint64_t byMin = static_cast<uint64_t>(nolt_rtt_min(sk) >> 2) * sk->reo_steps;
    uint32_t bySrtt = sk->srtt_us >> 3;
    return byMin < bySrtt ? static_cast<uint32_t>(byMin) : bySrtt;
}

bool nolt_rack_sent_after(uint64_t t1, uint64_t t2, int32_t seq1, int32_t seq2) {
    return t1 > t2 || (t1 == t2 && nolt_seq_cmp(seq1, seq2) > 0);
}

void nolt_rack_advance(nolt_sockpk_t *sk, uint8_t state_flags, int32_t seq, uint64_t send_time) {
    uint64_t rtt = sk->now > send_time ? sk->now - send_time : 0;
    // A retransmitted packet acknowledged faster than the minimum RTT was probably acknowledged
    // for its earlier copy, so its send time proves nothing.
    if ((state_flags & (NOLT_PKT_RETRANS | NOLT_PKT_EVER_RETRANS)) && rtt < nolt_rtt_min(sk)) return;
    sk->rack_advanced = 1;
    sk->rack_rtt_us = rtt > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rtt);
    if (nolt_rack_sent_after(send_time, sk->rack_mstamp, seq, sk->rack_end_seq)) {
        sk->rack_mstamp = send_time;
        sk->rack_end_seq = seq;
    }
}

void nolt_rate_skb_sent(nolt_sockpk_t *sk, nolt_pkt_t *pkt) {
    // With nothing outstanding, both intervals start at this packet; otherwise idle time would
    // lower the measured rate. This needs the call to come before the packet is counted in
    // packets_out.
    if (sk->packets_out == 0) {
        sk->first_tx_mstamp = pkt->send_time;
        sk->delivered_mstamp = pkt->send_time;
    }
    pkt->rate_first_tx_mstamp = sk->first_tx_mstamp;
    pkt->rate_delivered_mstamp = sk->delivered_mstamp;
    pkt->rate_delivered = sk->delivered;
    pkt->rate_delivered_ce = sk->delivered_ce & 0xFFFFF;
    pkt->rate_app_limited = sk->app_limited != 0 ? 1 : 0;
    // A first transmission is counted in packets_out right after this; a
    // retransmission already is (retrans_out).
    pkt->rate_tx_in_flight = nolt_sockpk_in_flight(sk) + ((pkt->state_flags & NOLT_PKT_RETRANS) ? 0 : 1);
    pkt->rate_lost = sk->lost;
}

void nolt_rate_skb_delivered(nolt_sockpk_t *sk, nolt_pkt_t *pkt, rate_sample *rs) {
    // A zero stamp means the packet was already counted, for example by a SACK before the
    // cumulative ACK.
    if (pkt->rate_delivered_mstamp == 0) return;
    if (rs->prior_mstamp == 0 || sk->first_tx_mstamp < pkt->send_time) {
        rs->prior_delivered = pkt->rate_delivered;
        rs->prior_delivered_ce = pkt->rate_delivered_ce;
        rs->prior_mstamp = pkt->rate_delivered_mstamp;
        rs->is_app_limited = pkt->rate_app_limited;
        rs->is_retrans = (pkt->state_flags & (NOLT_PKT_RETRANS | NOLT_PKT_EVER_RETRANS)) != 0;
        rs->tx_in_flight = pkt->rate_tx_in_flight;
        rs->lost = sk->lost - pkt->rate_lost;
        // The send time of the chosen packet becomes the start of the next send interval, and also
        // the mark that a later-sent packet must beat to replace this snapshot.
        sk->first_tx_mstamp = pkt->send_time;
        uint64_t interval = pkt->send_time > pkt->rate_first_tx_mstamp ? pkt->send_time - pkt->rate_first_tx_mstamp : 0;
        rs->interval_us = interval > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(interval);
    }
    if (pkt->state_flags & NOLT_PKT_ACKED) pkt->rate_delivered_mstamp = 0;
}

void nolt_rate_gen(nolt_sockpk_t *sk, uint32_t delivered, uint32_t lost, rate_sample *rs) {
    if (sk->app_limited != 0 && after32(sk->delivered, sk->app_limited)) sk->app_limited = 0;
    if (delivered != 0) sk->delivered_mstamp = sk->now;
    rs->acked_sacked = delivered;
    rs->losses = static_cast<int32_t>(lost);
    if (rs->prior_mstamp == 0) {
        rs->delivered = -1;
        rs->interval_us = -1;
        return;
    }
    rs->delivered = static_cast<int32_t>(sk->delivered - rs->prior_delivered);
    uint32_t sndUs = rs->interval_us > 0 ? static_cast<uint32_t>(rs->interval_us) : 0;
    uint64_t ack = sk->now > rs->prior_mstamp ? sk->now - rs->prior_mstamp : 0;
    uint32_t ackUs = ack > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ack);
    // The longer interval wins, so ACKs arriving in a bunch cannot exaggerate the rate: 10 packets
    // sent over 2000 us and acknowledged within 500 us count as 5000 packets per second, not
    // 20000.
    rs->interval_us = static_cast<int32_t>(sndUs > ackUs ? sndUs : ackUs);
    rs->snd_interval_us = sndUs;
    rs->rcv_interval_us = ackUs;
    // An interval below the minimum RTT is not plausible and is marked invalid, so
    // nolt_rate_sample_bw returns 0 for it.
    if (static_cast<uint32_t>(rs->interval_us) < nolt_rtt_min(sk)) {
        rs->interval_us = -1;
        return;
    }
    // Compares the two rates by cross-multiplying, without division. An application-limited sample
    // may replace the stored rate only if it is not lower, since it shows what was offered rather
    // than what the path can carry.
    if (!rs->is_app_limited || static_cast<uint64_t>(rs->delivered) * sk->rate_interval_us >=
                                   static_cast<uint64_t>(sk->rate_delivered) * static_cast<uint32_t>(rs->interval_us)) {
        sk->rate_delivered = static_cast<uint32_t>(rs->delivered);
        sk->rate_interval_us = static_cast<uint32_t>(rs->interval_us);
        sk->rate_app_limited = rs->is_app_limited;
    }
}

void nolt_rate_check_app_limited(nolt_sockpk_t *sk, bool nothing_to_send) {
    uint32_t inFlight = nolt_sockpk_in_flight(sk);
    if (nothing_to_send && inFlight < sk->snd_cwnd && sk->retrans_out >= sk->lost_out) {
        // The mark lies at the end of what is in flight: 500 delivered and 20 in flight give 520,
        // and nolt_rate_gen clears it once delivered reaches 521. 0 means not limited, so a sum
        // that wraps to 0 is stored as 1.
        uint32_t v = sk->delivered + inFlight;
        sk->app_limited = v != 0 ? v : 1;
    }
}

uint64_t nolt_rate_sample_bw(const rate_sample *rs) {
    if (rs->delivered <= 0 || rs->interval_us <= 0) return 0;
    return static_cast<uint64_t>(rs->delivered) * 1000000u / static_cast<uint64_t>(rs->interval_us);
}
