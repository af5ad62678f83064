// BBRv2: parameters, the table's slots, and the per-ACK main function with
// its control outputs (pacing rate and congestion window).
#include "ccctrl/nolt_cc_bbr2.h"

#include "ccctrl/nolt_cc_bbr2_model.h"
#include "ccctrl/nolt_cc_measure.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"

using namespace nolt_bbr2;

// A fraction of 256: 76 takes off about 30% and leaves 180/256. nolt_bbr2_init copies these
// globals into the connection's params, so a later change reaches only connections initialised
// after it.
int nolt_bbr2_beta = 76;
int nolt_bbr2_ecn_alpha_gain = 16;
int nolt_bbr2_ecn_alpha_init = 256;
int nolt_bbr2_ecn_factor = 85;
int nolt_bbr2_ecn_thresh = 128;
int nolt_bbr2_ecn_max_rtt_us = 5000;
int nolt_bbr2_ecn_reprobe_gain = 0;
// Also in 1/256: 5 is a loss rate of about 2% of the packets in flight.
int nolt_bbr2_loss_thresh = 5;
int nolt_bbr2_full_loss_cnt = 8;
int nolt_bbr2_full_ecn_cnt = 2;
int nolt_bbr2_inflight_headroom = 38;
int nolt_bbr2_bw_probe_pif_gain = 320;
int nolt_bbr2_bw_probe_reno_gain = 256;
int nolt_bbr2_bw_probe_max_rounds = 63;
int nolt_bbr2_bw_probe_rand_rounds = 2;
int nolt_bbr2_bw_probe_base_us = 2000000;
// Has to stay below 2^20 = 1048576, because clip masks it to 20 bits and a larger value would wrap
// to a small one.
int nolt_bbr2_bw_probe_rand_us = 1000000;
int nolt_bbr2_undo = 1;
int nolt_bbr2_fast_ack_mode = 1;
int nolt_bbr2_fast_path = 1;
int nolt_bbr2_refill_add_inc = 0;

namespace {

const uint32_t kHighGain = 739;
// Indexed by cycle_idx: 320 sends at 1.25 times the estimated bandwidth, 192 at 0.75 times.
const uint32_t kPacingGainCycle[8] = {320, 192, 256, 256, 256, 256, 256, 256};  // UP, DOWN, CRUISE, REFILL, ...
const uint32_t kRttWithoutSample = 1000;                                       // us

// Keeps the low bits and drops the rest; it does not saturate. 300 in 8 bits becomes 44 and 256
// becomes 0, so a parameter has to fit its field in nolt_bbr2_params_t.
uint32_t clip(int value, int bits) { return static_cast<uint32_t>(value) & ((1u << bits) - 1); }

void copyParams(nolt_bbr2_params_t &p) {
    const nolt_profile_t *profile = nolt_profile();
    p.high_gain = kHighGain;
    // 88/256 is about 0.34, roughly the inverse of high_gain, so DRAIN empties the queue that
    // STARTUP built.
    p.drain_gain = 88;
    p.cwnd_gain = 512;
    p.startup_cwnd_gain = kHighGain;
    for (int i = 0; i < 8; ++i) p.pacing_gain[i] = static_cast<uint16_t>(kPacingGainCycle[i] < 1023 ? kPacingGainCycle[i] : 1023);
    p.cwnd_min_target = 7;
    p.min_rtt_win_sec = 10;
    p.probe_rtt_mode_ms = 40;
    p.probe_rtt_win_ms = 5000 < p.min_rtt_win_sec * 1000 ? 5000 : p.min_rtt_win_sec * 1000;
    p.probe_rtt_cwnd_gain = clip(profile->bbr_probe_rtt_cwnd_gain, 8);
    // 320/256: a round counts as growth when the bandwidth reaches 1.25 times the last mark.
    p.full_bw_thresh = 320;
    p.full_bw_cnt = 3;
    p.cwnd_tso_budget = 1;
    p.drain_to_target = 1;
    p.precise_ece_ack = 0;
    p.extra_acked_in_startup = 1;
    p.usage_based_cwnd = 0;
    p.extra_acked_gain = clip(profile->bbr_extra_acked_gain, 11);
    p.extra_acked_win_rtts = 5;
    p.tso_rtt_shift = 9;
    p.fast_path = clip(nolt_bbr2_fast_path, 1);
    p.refill_add_inc = clip(nolt_bbr2_refill_add_inc, 2);
    p.beta = clip(nolt_bbr2_beta, 8);
    p.ecn_alpha_gain = clip(nolt_bbr2_ecn_alpha_gain, 8);
    p.ecn_alpha_init = clip(nolt_bbr2_ecn_alpha_init, 9);
    p.ecn_factor = clip(nolt_bbr2_ecn_factor, 8);
    p.ecn_thresh = clip(nolt_bbr2_ecn_thresh, 8);
    p.ecn_max_rtt_us = clip(nolt_bbr2_ecn_max_rtt_us, 19);
    p.ecn_reprobe_gain = clip(nolt_bbr2_ecn_reprobe_gain, 9);
    p.loss_thresh = clip(nolt_bbr2_loss_thresh, 8);
    p.full_loss_cnt = clip(nolt_bbr2_full_loss_cnt, 4);
    p.full_ecn_cnt = clip(nolt_bbr2_full_ecn_cnt, 2);
    p.inflight_headroom = clip(nolt_bbr2_inflight_headroom, 8);
    p.bw_probe_pif_gain = clip(nolt_bbr2_bw_probe_pif_gain, 9);
    p.bw_probe_reno_gain = clip(nolt_bbr2_bw_probe_reno_gain, 9);
    p.bw_probe_max_rounds = clip(nolt_bbr2_bw_probe_max_rounds, 8);
    p.bw_probe_rand_rounds = clip(nolt_bbr2_bw_probe_rand_rounds, 4);
    p.bw_probe_base_us = clip(nolt_bbr2_bw_probe_base_us, 26);
    p.bw_probe_rand_us = clip(nolt_bbr2_bw_probe_rand_us, 20);
    p.undo = clip(nolt_bbr2_undo, 1);
    p.fast_ack_mode = clip(nolt_bbr2_fast_ack_mode, 2);
}

// Bytes per second for a bandwidth and gain, 1% below the model.
uint64_t rateBytesPerSec(const nolt_sockpk_t *sk, uint64_t bwNow, uint32_t gain) {
    // 128 bits hold the product before the shifts. 990000 is 99% of the microseconds in a second:
    // one packet per microsecond (bwNow = 2^24) with an mss of 1000 and gain 256 gives 990000000.
    unsigned __int128 rate = static_cast<unsigned __int128>(bwNow) * sk->mss;
    rate = (rate * gain) >> NOLT_BBR_SCALE;
    rate = (rate * 990000u) >> NOLT_BBR_BW_SCALE;
    return rate > ~0ull ? ~0ull : static_cast<uint64_t>(rate);
}

// Before the model has a bandwidth: the initial window over the smoothed
// RTT (1 ms without a sample) at STARTUP's gain.
void initPacingRateFromRtt(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    uint32_t rttUs = kRttWithoutSample;
    if (sk->srtt_us != 0) {
        // srtt_us holds eight times the RTT. The floor of 1 keeps the division below away from
        // zero.
        rttUs = max32(sk->srtt_us >> 3, 1);
        b->has_seen_rtt = 1;
    }
    // Ten packets over 1000 us give (10 << 24) / 1000 = 167772, or 0.01 packets per microsecond.
    uint64_t bwInit = (static_cast<uint64_t>(sk->snd_cwnd) << NOLT_BBR_BW_SCALE) / rttUs;
    uint64_t rate = rateBytesPerSec(sk, bwInit, b->params.high_gain);
    sk->pacing_rate = rate != 0 ? rate : 1;
}

// Until full_bw_reached the model's rate may raise the pacing rate but not lower it, so a low
// early sample does not slow STARTUP; afterwards it applies both ways. The first RTT replaces the
// guess made at init once, which has_seen_rtt records.
void setPacingRate(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    if (!b->has_seen_rtt && sk->srtt_us != 0) initPacingRateFromRtt(sk);
    uint64_t rate = rateBytesPerSec(sk, bw(b), b->pacing_gain);
    if (b->full_bw_reached || rate > sk->pacing_rate) sk->pacing_rate = rate;
}

// Recovery: the time-out's cut is made by set_state; leaving recovery (the
// state's low three bits fall below 3) restores the last good window. Fast
// recovery (3) keeps packet conservation for one round.
uint32_t modulateCwndForRecovery(nolt_sockpk_t *sk, const rate_sample *rs, uint32_t cwnd) {
    nolt_bbr2_t *b = state(sk);
    uint32_t ca = sk->ca_state & 7;
    if (ca == 3 && b->prev_ca_state != 3) {
        // saveCwnd reads prev_ca_state, so it has to run before the assignment at the end of this
        // function; after it, the window would count as already cut.
        b->prior_cwnd = saveCwnd(sk);
        cwnd = inflightNow(sk) + max32(rs->acked_sacked, 1);
        b->packet_conservation = 1;
        // The new round makes round_start mark the end of one round of packet conservation on a
        // later ACK.
        startRound(sk);
    } else if (ca == 3) {
        // The comparison stops the unsigned subtraction from wrapping.
        if (rs->losses > 0) cwnd = cwnd > static_cast<uint32_t>(rs->losses) ? cwnd - rs->losses : 1;
        if (b->round_start) b->packet_conservation = 0;
        if (b->packet_conservation) cwnd = max32(cwnd, inflightNow(sk) + rs->acked_sacked);
    } else if (ca < 3 && b->prev_ca_state >= 3) {
        b->packet_conservation = 0;
        cwnd = max32(cwnd, b->prior_cwnd);
    }
    b->prev_ca_state = ca;
    return cwnd;
}

// Caps the window by phase: UP, DOWN and REFILL may use all of inflight_hi, CRUISE and PROBE_RTT
// leave headroom below it, and STARTUP and DRAIN have just the short-term bound inflight_lo. The
// cap is never below cwnd_min_target, but a window already smaller is not raised.
uint32_t boundCwndForModel(const nolt_sockpk_t *sk, uint32_t cwnd) {
    const nolt_bbr2_t *b = state(sk);
    uint32_t cap = kUnbounded;
    if (b->mode == NOLT_BBR_PROBE_BW && b->cycle_idx != NOLT_BBR_BW_PROBE_CRUISE) {
        cap = b->inflight_hi;
    } else if (b->mode == NOLT_BBR_PROBE_RTT || b->mode == NOLT_BBR_PROBE_BW) {
        cap = inflightWithHeadroom(sk);
    }
    cap = max32(min32(cap, b->inflight_lo), b->params.cwnd_min_target);
    return min32(cwnd, cap);
}

// Moves the window towards the gain times the bandwidth-delay product plus the ACK aggregation
// allowance. It uses cwnd_gain, so updateGains has to run first. The limits after the growth step
// are applied in order and each can only lower the result.
void setCwnd(nolt_sockpk_t *sk, const rate_sample *rs) {
    nolt_bbr2_t *b = state(sk);
    uint32_t acked = rs->acked_sacked;
    uint64_t target = static_cast<uint64_t>(nolt_bbr2_bdp(sk, bw(b), b->cwnd_gain)) + aggregationCwnd(sk);
    uint32_t maxInflight = quantizationBudget(sk, min32(target, kUnbounded));
    uint32_t cwnd = modulateCwndForRecovery(sk, rs, sk->snd_cwnd);
    if (!b->packet_conservation) {
        if (b->full_bw_reached) {
            // Growth is one packet per ACKed packet, but a drop is immediate: with 100 packets, 2
            // ACKed and a maxInflight of 90, the window becomes 90.
            cwnd = min32(static_cast<uint64_t>(cwnd) + acked, maxInflight);
        } else if (cwnd < maxInflight || sk->delivered < b->init_cwnd) {
            cwnd = min32(static_cast<uint64_t>(cwnd) + acked, kUnbounded);
        }
        cwnd = max32(cwnd, b->params.cwnd_min_target);
    }
    if (b->mode == NOLT_BBR_PROBE_RTT) cwnd = min32(cwnd, probeRttCwnd(sk));
    cwnd = boundCwndForModel(sk, cwnd);
    // Applied last, so a clamp can take the window below cwnd_min_target; 0 means no clamp.
    if (sk->snd_cwnd_clamp != 0) cwnd = min32(cwnd, sk->snd_cwnd_clamp);
    sk->snd_cwnd = cwnd;
}

// Returns 0 when the sample has no usable delivery or interval; updateCongestionSignals leaves
// such a sample out of the max filter.
uint32_t sampleBandwidth(const rate_sample *rs) {
    if (rs->delivered <= 0 || rs->interval_us <= 0) return 0;
    uint64_t v = (static_cast<uint64_t>(rs->delivered) << NOLT_BBR_BW_SCALE) / static_cast<uint32_t>(rs->interval_us);
    return min32(v, 0xFFFFFFFFu);
}

}  // namespace

void nolt_bbr2_init(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    *b = nolt_bbr2_t{};
    // The parameters have to be in place before ecn_alpha, updateGains and initPacingRateFromRtt
    // read them.
    copyParams(b->params);
    if (sk->snd_cwnd > 0xFFFFF) NOLT_LOG(NOLT_LOG_ERROR, " init snd_cwnd too large:%d\n", static_cast<int>(sk->snd_cwnd));
    uint64_t now = nolt_now_us();
    // init_cwnd is a 7-bit field, so larger windows are stored as 127 instead of wrapping.
    b->init_cwnd = sk->snd_cwnd < 127 ? sk->snd_cwnd : 127;
    sk->snd_ssthresh = 0x7FFFFFFF;
    b->min_rtt_us = nolt_rtt_min(sk);
    b->probe_rtt_min_us = b->min_rtt_us;
    b->min_rtt_stamp = static_cast<uint32_t>(now);
    b->probe_rtt_min_stamp = b->min_rtt_stamp;
    b->mode = NOLT_BBR_STARTUP;
    b->bw_lo = kUnbounded;
    b->inflight_lo = kUnbounded;
    b->inflight_hi = kUnbounded;
    b->bw_probe_up_cnt = kUnbounded;
    b->ecn_alpha = b->params.ecn_alpha_init;
    // The extra 1 means that packets sent before the next delivery do not end the first loss
    // round.
    b->loss_round_delivered = sk->delivered + 1;
    b->ack_epoch_mstamp = now;
    b->cycle_mstamp = now;
    updateGains(b);
    initPacingRateFromRtt(sk);
    sk->fast_ack_mode = b->params.fast_ack_mode;
    b->initialized = 1;
}

// The order matters. The first two steps set loss_round_start and round_start, which the later
// ones read; updateMinRtt sets ack.probe_rtt_expired for checkProbeRtt;
// advanceLatestDeliverySignals restarts the per-round maxima after the lower bounds have used
// them. Gains follow the mode and phase changes, and the pacing rate and window follow the gains.
void nolt_bbr2_main(nolt_sockpk_t *sk, const rate_sample *rs) {
    Ack ack{rs, sampleBandwidth(rs), false};
    updateLatestDeliverySignals(sk, ack);
    updateCongestionSignals(sk, ack);
    updateAckAggregation(sk, ack);
    checkStartupDone(sk, ack);
    checkDrain(sk);
    updateProbeBwCyclePhase(sk, ack);
    updateMinRtt(sk, ack);
    checkProbeRtt(sk, ack);
    advanceLatestDeliverySignals(sk, ack);
    updateGains(state(sk));
    setPacingRate(sk);
    setCwnd(sk, rs);
    // Pacing is computed for the model only: the window alone limits sending.
    if (sk->pacing_rate != 0) sk->send_period = 1;
}

// A retransmission time-out: keep the last good window, then let one
// packet more than is in flight go.
void nolt_bbr2_set_state(nolt_sockpk_t *sk, uint8_t new_state) {
    nolt_bbr2_t *b = state(sk);
    if ((new_state & 7) != NOLT_CA_LOSS) return;
    // Save before cutting: saveCwnd reads snd_cwnd and prev_ca_state, and both change below.
    b->prior_cwnd = saveCwnd(sk);
    sk->snd_cwnd = inflightNow(sk) + 1;
    b->prev_ca_state = NOLT_CA_LOSS;
}

// Slots the frame never calls.
uint32_t nolt_bbr2_ssthresh(nolt_sockpk_t *sk) { return sk->snd_ssthresh; }
uint32_t nolt_bbr2_cwnd_event(nolt_sockpk_t *sk, int) { return sk->snd_cwnd; }
uint32_t nolt_bbr2_undo_cwnd(nolt_sockpk_t *sk) { return sk->snd_cwnd; }
// Uses the same 150000 bytes per second limit as the floor in sendQuantum.
uint32_t nolt_bbr2_min_tso_segs(nolt_sockpk_t *sk) { return sk->pacing_rate < 150000 ? 1 : 2; }
uint32_t nolt_bbr2_sndbuf_expand(nolt_sockpk_t *) { return 3; }

// Filled by position, so the entries have to keep the field order of nolt_ccctrl_ops_t.
const nolt_ccctrl_ops_t nolt_bbr2_ops = {
    "BBRv2",
    0,
    sizeof(nolt_bbr2_t),
    nolt_bbr2_init,
    nullptr,  // release
    nolt_bbr2_ssthresh,
    nullptr,  // cong_avoid
    nolt_bbr2_set_state,
    nolt_bbr2_cwnd_event,
    nullptr,  // in_ack_event
    nolt_bbr2_undo_cwnd,
    nullptr,  // pkts_acked
    nolt_bbr2_min_tso_segs,
    nolt_bbr2_sndbuf_expand,
    nolt_bbr2_main,
    nullptr,
    nullptr,
};
