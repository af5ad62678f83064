// BBRv2 path model and state machine: bandwidth and RTT estimation, the
// loss bounds, ACK aggregation, STARTUP, DRAIN, the four PROBE_BW phases
// and PROBE_RTT.
#include "ccctrl/nolt_cc_bbr2_model.h"

#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

namespace nolt_bbr2 {

namespace {

// The mode has to be tested too: cycle_idx keeps its last value outside PROBE_BW, and the zero it
// has after init equals UP.
bool inProbeBw(const nolt_bbr2_t *b, int phase) { return b->mode == NOLT_BBR_PROBE_BW && b->cycle_idx == phase; }

// STARTUP, REFILL and UP push for more bandwidth; loss there sets the
// long-term bounds, elsewhere the short-term ones.
bool isProbingBandwidth(const nolt_bbr2_t *b) {
    return b->mode == NOLT_BBR_STARTUP || inProbeBw(b, NOLT_BBR_BW_PROBE_REFILL) || inProbeBw(b, NOLT_BBR_BW_PROBE_UP);
}

// v times gain/256, rounded down and saturated at 32 bits: scaled(100, 320) is 125.
uint32_t scaled(uint32_t v, int gain) { return min32((static_cast<uint64_t>(v) * static_cast<uint32_t>(gain)) >> NOLT_BBR_SCALE, 0xFFFFFFFFu); }
// What is left after a cut by beta: with beta 76, 100 becomes 100 * 180 / 256 = 70.
uint32_t betaCut(const nolt_bbr2_t *b, uint32_t v) { return scaled(v, NOLT_BBR_UNIT - b->params.beta); }

// One bandwidth-delay product, or the window if that is smaller, since the window limits what can
// be in flight.
uint32_t targetInflight(const nolt_sockpk_t *sk) {
    return min32(nolt_bbr2_bdp(sk, bw(state(sk)), NOLT_BBR_UNIT), sk->snd_cwnd);
}

bool hasElapsedInPhase(const nolt_sockpk_t *sk, uint32_t interval_us) {
    return sk->now > state(sk)->cycle_mstamp + interval_us;
}

// The random wait before the next probe: 0..rand_rounds rounds already
// counted, and base + 0..rand_us microseconds.
void pickProbeWait(nolt_bbr2_t *b) {
    // Starting above 0 shortens the wait counted in rounds. The + 1u includes the upper limit and
    // keeps the divisor from being 0.
    b->rounds_since_probe = nolt_united_random_u32() % (b->params.bw_probe_rand_rounds + 1u);
    // With the default parameters this is 2 to 3 seconds.
    b->probe_wait_us = b->params.bw_probe_base_us + nolt_united_random_u32() % (b->params.bw_probe_rand_us + 1u);
}

// Sets how many ACKed packets raise inflight_hi by one, halving the number each time: with a
// window of 100 it goes 100, 50, 25, so the bound grows by about 1, 2, 4 packets per round. The
// cap of 30 keeps the shift and the 5-bit field in range.
void raiseInflightHiSlope(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    uint32_t growth = 1u << b->bw_probe_up_rounds;
    b->bw_probe_up_rounds = b->bw_probe_up_rounds + 1u < 30u ? b->bw_probe_up_rounds + 1u : 30u;
    b->bw_probe_up_cnt = max32(sk->snd_cwnd / growth, 1);
}

// Ends a probe or DRAIN. It draws the next wait and starts its clock, which CRUISE goes on using.
// PROBE_STOPPING with a fresh round lets adaptUpperBounds wait for the probe's last packets before
// it moves the bandwidth filter; bw_probe_samples stays set until then, so late losses still
// count.
void startProbeBwDown(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    resetCongestionSignals(b);
    b->bw_probe_up_cnt = kUnbounded;
    pickProbeWait(b);
    b->cycle_mstamp = sk->now;
    b->ack_phase = NOLT_BBR_ACKS_PROBE_STOPPING;
    startRound(sk);
    b->mode = NOLT_BBR_PROBE_BW;
    b->cycle_idx = NOLT_BBR_BW_PROBE_DOWN;
}

// cycle_mstamp is left alone, because probe_wait_us covers DOWN and CRUISE together.
void startProbeBwCruise(nolt_sockpk_t *sk) { state(sk)->cycle_idx = NOLT_BBR_BW_PROBE_CRUISE; }

void startProbeBwRefill(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    // Dropping the short-term bounds lets bw() return to the filter's maximum, so the pipe is
    // filled at the full estimate before UP.
    resetLowerBounds(b);
    b->bw_probe_up_rounds = 0;
    b->bw_probe_up_acks = 0;
    b->ack_phase = NOLT_BBR_ACKS_REFILLING;
    // REFILL ends at the next round_start, so this makes it last one full round from here.
    startRound(sk);
    b->cycle_idx = NOLT_BBR_BW_PROBE_REFILL;
}

void startProbeBwUp(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    b->ack_phase = NOLT_BBR_ACKS_PROBE_STARTING;
    startRound(sk);
    // UP measures its minimum length of one min_rtt_us from this moment.
    b->cycle_mstamp = sk->now;
    b->cycle_idx = NOLT_BBR_BW_PROBE_UP;
    raiseInflightHiSlope(sk);
}

// Limits the wait in rounds to about the packets in flight, as Reno would need that many rounds to
// regain them at one packet per round. With gain 256, 40 packets give 40 rounds and 100 give the
// maximum of 63. A gain of 0 turns the test off.
bool isRenoCoexistenceProbeTime(const nolt_sockpk_t *sk) {
    const nolt_bbr2_t *b = state(sk);
    if (b->params.bw_probe_reno_gain == 0) return false;
    uint32_t rounds = min32(scaled(targetInflight(sk), b->params.bw_probe_reno_gain), b->params.bw_probe_max_rounds);
    return b->rounds_since_probe >= rounds;
}

// DOWN or CRUISE -> REFILL once the wait (in time or in rounds) is over.
bool checkTimeToProbeBw(nolt_sockpk_t *sk) {
    if (hasElapsedInPhase(sk, state(sk)->probe_wait_us) || isRenoCoexistenceProbeTime(sk)) {
        startProbeBwRefill(sk);
        return true;
    }
    return false;
}

// DOWN may end when the data in flight fits both the headroom below inflight_hi and one
// bandwidth-delay product; the queue of the probe is then taken as drained.
bool checkTimeToCruise(const nolt_sockpk_t *sk, uint32_t inflightPkts, uint32_t bwNow) {
    if (inflightPkts > inflightWithHeadroom(sk)) return false;
    return inflightPkts <= inflight(sk, bwNow, NOLT_BBR_UNIT);
}

bool isInflightTooHigh(const nolt_bbr2_t *b, const rate_sample *rs) {
    if (rs->lost == 0 || rs->tx_in_flight == 0) return false;
    // With loss_thresh 5 and 100 packets in flight the limit is 500 >> 8 = 1, so 2 losses are too
    // many. Below 52 packets it rounds down to 0 and a single loss is enough.
    return rs->lost > scaled(rs->tx_in_flight, b->params.loss_thresh);
}

void handleInflightTooHigh(nolt_sockpk_t *sk, const rate_sample *rs) {
    nolt_bbr2_t *b = state(sk);
    b->bw_probe_samples = 0;  // one reaction per probe
    // The bound becomes what was in flight when the loss arose, but not less than the beta cut of
    // the target: 60 in flight with a target of 100 gives 70. An app-limited sample says too
    // little about the path to set it.
    if (!rs->is_app_limited) b->inflight_hi = max32(rs->tx_in_flight, betaCut(b, targetInflight(sk)));
    b->prev_probe_too_high = 1;
    if (inProbeBw(b, NOLT_BBR_BW_PROBE_UP)) startProbeBwDown(sk);
}

// Grows inflight_hi in UP by 1, 2, 4, ... packets per round while the
// window is full.
void probeInflightHiUpward(nolt_sockpk_t *sk, const rate_sample *rs) {
    nolt_bbr2_t *b = state(sk);
    bool cwndLimited = rs->prior_in_flight >= sk->snd_cwnd;
    // The bound grows only when it is really in use: the flight has to fill the window, and the
    // window has to have reached inflight_hi.
    if (!cwndLimited || sk->snd_cwnd < b->inflight_hi) return;
    b->bw_probe_up_acks += rs->acked_sacked;
    if (b->bw_probe_up_acks >= b->bw_probe_up_cnt) {
        // The remainder is carried over: 60 ACKs at 25 per step raise the bound by 2 and leave 10.
        // bw_probe_up_cnt is at least 1, so the division is defined.
        uint32_t delta = b->bw_probe_up_acks / b->bw_probe_up_cnt;
        b->bw_probe_up_acks -= delta * b->bw_probe_up_cnt;
        // Stops one short of kUnbounded, which would read as no bound at all.
        b->inflight_hi = min32(static_cast<uint64_t>(b->inflight_hi) + delta, kUnbounded - 1);
    }
    if (b->round_start) raiseInflightHiSlope(sk);
}

// The ACK-phase bookkeeping of a probe and the long-term bounds. True when
// a loss above the threshold ended an UP phase.
bool adaptUpperBounds(nolt_sockpk_t *sk, const rate_sample *rs) {
    nolt_bbr2_t *b = state(sk);
    if (b->ack_phase == NOLT_BBR_ACKS_PROBE_STARTING && b->round_start) b->ack_phase = NOLT_BBR_ACKS_PROBE_FEEDBACK;
    if (b->ack_phase == NOLT_BBR_ACKS_PROBE_STOPPING && b->round_start) {
        // The samples of the probe are all in: the max filter moves on.
        b->bw_probe_samples = 0;
        b->ack_phase = NOLT_BBR_ACKS_INIT;
        // bw_hi holds the maxima of the previous and the current cycle. Moving on once per probe
        // forgets an old maximum after two cycles; an app-limited sample must not push out a real
        // one.
        if (b->mode == NOLT_BBR_PROBE_BW && !rs->is_app_limited) {
            b->bw_hi[0] = b->bw_hi[1];
            b->bw_hi[1] = 0;
        }
    }
    if (isInflightTooHigh(b, rs)) {
        // The flag is 0 when no probe is being judged or this one has already had its reaction, so
        // further losses leave the bound as it is.
        if (!b->bw_probe_samples) return false;
        // Has to be read first, because handleInflightTooHigh may move the phase to DOWN.
        bool wasUp = inProbeBw(b, NOLT_BBR_BW_PROBE_UP);
        handleInflightTooHigh(sk, rs);
        return wasUp;
    }
    if (b->inflight_hi == kUnbounded) return false;
    // This much was in flight without excessive loss, so the bound was too low.
    if (rs->tx_in_flight > b->inflight_hi) b->inflight_hi = rs->tx_in_flight;
    if (inProbeBw(b, NOLT_BBR_BW_PROBE_UP)) probeInflightHiUpward(sk, rs);
    return false;
}

// Reacts to loss outside the probing phases, called once per loss round. The first loss seeds the
// bounds from the current maximum and window; each cut takes beta off but stays at or above what
// the round delivered. A bw_lo of 1000 falls to 703, or to 900 if bw_latest is 900.
void adaptLowerBoundsFromCongestion(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    if (isProbingBandwidth(b) || !b->loss_in_round) return;
    if (b->bw_lo == kUnbounded) b->bw_lo = maxBw(b);
    if (b->inflight_lo == kUnbounded) b->inflight_lo = sk->snd_cwnd;
    b->bw_lo = max32(b->bw_latest, betaCut(b, b->bw_lo));
    b->inflight_lo = max32(b->inflight_latest, betaCut(b, b->inflight_lo));
}

// STARTUP's exit on sustained loss needs fast recovery (congestion state
// 3), which this transport never enters; kept for the model's sake.
void checkStartupHighLoss(nolt_sockpk_t *sk, const rate_sample *rs) {
    nolt_bbr2_t *b = state(sk);
    if (b->full_bw_reached || b->mode != NOLT_BBR_STARTUP || (sk->ca_state & 7) != 3) return;
    if (b->loss_events_in_round >= b->params.full_loss_cnt && isInflightTooHigh(b, rs)) {
        b->full_bw_reached = 1;
        b->inflight_hi = max32(nolt_bbr2_bdp(sk, maxBw(b), NOLT_BBR_UNIT), b->inflight_latest);
    }
}

// PROBE_RTT can interrupt STARTUP, so the connection returns there if the full bandwidth was not
// found. Otherwise it passes through DOWN for the new wait, clock and round, and goes straight on
// to CRUISE because the flight is already small.
void exitProbeRtt(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    resetLowerBounds(b);
    if (b->full_bw_reached) {
        startProbeBwDown(sk);
        startProbeBwCruise(sk);
    } else {
        b->mode = NOLT_BBR_STARTUP;
    }
}

void checkProbeRttDone(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    if (b->probe_rtt_done_stamp == 0 || !after(now32(sk), b->probe_rtt_done_stamp)) return;
    b->probe_rtt_min_stamp = now32(sk);  // the next PROBE_RTT is a window away
    // Restores the window saved on entry. setCwnd runs later on the same ACK and still applies the
    // model's bounds.
    sk->snd_cwnd = max32(sk->snd_cwnd, b->prior_cwnd);
    exitProbeRtt(sk);
}

// Holds the small flight for probe_rtt_mode_ms and at least one round. The hold starts when the
// flight has fallen to probeRttCwnd, not on entry, so the time needed to drain does not count.
void handleProbeRtt(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    // Samples of this low-rate period must not lower the bandwidth model.
    uint32_t limited = sk->delivered + inflightNow(sk);
    sk->app_limited = limited != 0 ? limited : 1;
    if (b->probe_rtt_done_stamp == 0 && inflightNow(sk) <= probeRttCwnd(sk)) {
        uint32_t done = now32(sk) + b->params.probe_rtt_mode_ms * 1000u;
        // 0 means that the hold has not started, so a wrapped clock value of 0 is stored as 1.
        b->probe_rtt_done_stamp = done != 0 ? done : 1;
        b->probe_rtt_round_done = 0;
        startRound(sk);
    } else if (b->probe_rtt_done_stamp != 0) {
        if (b->round_start) b->probe_rtt_round_done = 1;
        if (b->probe_rtt_round_done) checkProbeRttDone(sk);
    }
}

}  // namespace

uint32_t maxBw(const nolt_bbr2_t *b) { return max32(b->bw_hi[0], b->bw_hi[1]); }
// kUnbounded in bw_lo leaves the maximum unchanged, so no separate test for a missing bound is
// needed.
uint32_t bw(const nolt_bbr2_t *b) { return min32(maxBw(b), b->bw_lo); }
uint32_t inflightNow(const nolt_sockpk_t *sk) { return nolt_sockpk_in_flight(sk); }

// Packets of one send burst: the pacing rate for 1 ms, at most 64 KB, at
// least 1 packet below 150000 bytes per second and 2 above.
uint32_t sendQuantum(const nolt_sockpk_t *sk) {
    uint64_t bytes = sk->pacing_rate / 1000;
    if (bytes > 65536) bytes = 65536;
    uint32_t floor = sk->pacing_rate < 150000 ? 1 : 2;
    uint32_t packets = static_cast<uint32_t>(bytes / (sk->mss != 0 ? sk->mss : 1));
    return max32(packets, floor);
}

// Leaves room for three send bursts, so that a small bandwidth-delay product does not stall
// sending between ACKs: with a quantum of 10 packets the result is at least 30. UP adds 2 packets
// after the floors so that it can still exceed them.
uint32_t quantizationBudget(const nolt_sockpk_t *sk, uint32_t inflightPkts) {
    const nolt_bbr2_t *b = state(sk);
    if (b->params.cwnd_tso_budget) inflightPkts = max32(inflightPkts, 3 * sendQuantum(sk));
    inflightPkts = max32(inflightPkts, b->params.cwnd_min_target);
    if (inProbeBw(b, NOLT_BBR_BW_PROBE_UP)) inflightPkts = min32(static_cast<uint64_t>(inflightPkts) + 2, kUnbounded);
    return inflightPkts;
}

uint32_t inflight(const nolt_sockpk_t *sk, uint32_t bwNow, int gain) {
    return quantizationBudget(sk, nolt_bbr2_bdp(sk, bwNow, gain));
}

// Keeps part of the long-term bound free. An inflight_hi of 256 with headroom 38 gives 218.
// Without a bound there is nothing to subtract from, and kUnbounded is passed on.
uint32_t inflightWithHeadroom(const nolt_sockpk_t *sk) {
    const nolt_bbr2_t *b = state(sk);
    if (b->inflight_hi == kUnbounded) return kUnbounded;
    uint32_t headroom = max32(scaled(b->inflight_hi, b->params.inflight_headroom), 1);
    uint32_t room = b->inflight_hi > headroom ? b->inflight_hi - headroom : 0;
    return max32(room, b->params.cwnd_min_target);
}

uint32_t probeRttCwnd(const nolt_sockpk_t *sk) {
    const nolt_bbr2_t *b = state(sk);
    return max32(nolt_bbr2_bdp(sk, bw(b), b->params.probe_rtt_cwnd_gain), b->params.cwnd_min_target);
}

// Extra window to keep data flowing while ACKs arrive in bunches, taken from the larger of the two
// window maxima.
uint32_t aggregationCwnd(const nolt_sockpk_t *sk) {
    const nolt_bbr2_t *b = state(sk);
    if (b->params.extra_acked_gain == 0 || !(b->full_bw_reached || b->params.extra_acked_in_startup)) return 0;
    uint32_t extra = max32(b->extra_acked[0], b->extra_acked[1]);
    return scaled(extra, b->params.extra_acked_gain);
}

// The last good window: the current one, unless recovery or PROBE_RTT
// has already cut it.
uint32_t saveCwnd(const nolt_sockpk_t *sk) {
    const nolt_bbr2_t *b = state(sk);
    // Callers have to save before they change mode or prev_ca_state; otherwise an uncut window is
    // compared with an old prior_cwnd, which may be larger.
    if (b->prev_ca_state < 3 && b->mode != NOLT_BBR_PROBE_RTT) return sk->snd_cwnd;
    return max32(b->prior_cwnd, sk->snd_cwnd);
}

void resetCongestionSignals(nolt_bbr2_t *b) {
    b->loss_in_round = 0;
    b->bw_latest = 0;
    b->inflight_latest = 0;
}

void resetLowerBounds(nolt_bbr2_t *b) {
    b->bw_lo = kUnbounded;
    b->inflight_lo = kUnbounded;
}

// The round ends with the first ACK for a packet sent from now on, since such a packet carries a
// prior_delivered of at least this value.
void startRound(nolt_sockpk_t *sk) { state(sk)->next_rtt_delivered = sk->delivered; }

// Keeps the maxima of bandwidth and delivered volume for the loss round and detects its end. This
// round is separate from next_rtt_delivered, which phase changes restart through startRound.
void updateLatestDeliverySignals(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    const rate_sample *rs = ack.rs;
    // Cleared before the early return, so an ACK without a usable sample cannot repeat the end of
    // a round.
    b->loss_round_start = 0;
    if (rs->interval_us <= 0 || rs->acked_sacked == 0) return;  // nothing to learn from
    b->bw_latest = max32(b->bw_latest, ack.sample_bw);
    b->inflight_latest = max32(b->inflight_latest, static_cast<uint32_t>(rs->delivered));
    if (notBefore(rs->prior_delivered, b->loss_round_delivered)) {
        b->loss_round_delivered = sk->delivered;
        b->loss_round_start = 1;
    }
}

void updateCongestionSignals(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    const rate_sample *rs = ack.rs;
    // Packet-timed rounds: a round ends when a packet sent after its start is delivered.
    b->round_start = 0;
    if (rs->prior_mstamp != 0 && notBefore(rs->prior_delivered, b->next_rtt_delivered)) {
        startRound(sk);
        b->round_start = 1;
        // Saturates, because a wrap of the 8-bit field to 0 would restart the wait for a
        // Reno-paced probe.
        if (b->rounds_since_probe < 255) b->rounds_since_probe = b->rounds_since_probe + 1u;
    }
    // An app-limited sample shows what was sent, not what the path can carry, so it counts only
    // when it is no lower than the maximum.
    if (ack.sample_bw != 0 && (ack.sample_bw >= maxBw(b) || !rs->is_app_limited)) {
        b->bw_hi[1] = max32(b->bw_hi[1], ack.sample_bw);
    }
    if (rs->losses > 0) {
        b->loss_in_round = 1;
        if (b->loss_events_in_round < 15) b->loss_events_in_round = b->loss_events_in_round + 1u;
    }
    if (!b->loss_round_start) return;  // once per round trip
    checkStartupHighLoss(sk, rs);
    adaptLowerBoundsFromCongestion(sk);
    // Cleared after the bounds have read them, so each loss round is judged on its own losses.
    b->loss_in_round = 0;
    b->loss_events_in_round = 0;
}

// The data ACKed beyond what the bandwidth explains since the epoch began:
// a max over two windows of extra_acked_win_rtts rounds.
void updateAckAggregation(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    const rate_sample *rs = ack.rs;
    if (b->params.extra_acked_gain == 0 || rs->acked_sacked == 0 || rs->delivered < 0 || rs->interval_us <= 0) return;
    if (b->round_start) {
        b->extra_acked_win_rtts = b->extra_acked_win_rtts < 31 ? b->extra_acked_win_rtts + 1u : 31u;
        if (b->extra_acked_win_rtts >= b->params.extra_acked_win_rtts) {
            b->extra_acked_win_rtts = 0;
            // The older window is emptied and becomes the current one, so a maximum lasts for one
            // to two windows.
            b->extra_acked_win_idx = b->extra_acked_win_idx ? 0 : 1;
            b->extra_acked[b->extra_acked_win_idx] = 0;
        }
    }
    uint64_t epochUs = sk->now > b->ack_epoch_mstamp ? sk->now - b->ack_epoch_mstamp : 0;
    // Packets the bandwidth estimate accounts for: 262144 (1/64 packet per microsecond) over 6400
    // us gives 100. If 130 were counted and 10 more arrive, the excess is 40.
    uint64_t expected = static_cast<uint64_t>((static_cast<unsigned __int128>(bw(b)) * epochUs) >> NOLT_BBR_BW_SCALE);
    const uint32_t kEpochMax = 0xFFFFF;
    // A new epoch starts when ACKs are no longer ahead of the estimate, or before the 20-bit
    // counter would overflow.
    if (b->ack_epoch_acked <= expected || static_cast<uint64_t>(b->ack_epoch_acked) + rs->acked_sacked >= kEpochMax) {
        b->ack_epoch_acked = 0;
        b->ack_epoch_mstamp = sk->now;
        expected = 0;
    }
    b->ack_epoch_acked = min32(static_cast<uint64_t>(b->ack_epoch_acked) + rs->acked_sacked, kEpochMax);
    // Cannot wrap: either the count was above expected or the reset has just set expected to 0.
    uint32_t extra = min32(b->ack_epoch_acked - expected, sk->snd_cwnd);
    if (extra > 0xFFFF) extra = 0xFFFF;
    if (extra > b->extra_acked[b->extra_acked_win_idx]) b->extra_acked[b->extra_acked_win_idx] = static_cast<uint16_t>(extra);
}

// Judges growth once per round. From a full_bw of 1000 the maximum has to reach 1250; otherwise
// the round counts as flat, and full_bw_cnt flat rounds in a row end the search. App-limited
// rounds are skipped, as they say nothing about the path.
void checkStartupDone(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    if (!b->full_bw_reached && b->round_start && !ack.rs->is_app_limited) {
        uint32_t threshold = scaled(b->full_bw, b->params.full_bw_thresh);
        if (maxBw(b) >= threshold) {
            b->full_bw = maxBw(b);  // still growing
            b->full_bw_cnt = 0;
        } else {
            if (b->full_bw_cnt < 3) b->full_bw_cnt = b->full_bw_cnt + 1u;
            b->full_bw_reached = b->full_bw_cnt >= b->params.full_bw_cnt;
        }
    }
    // Separate from the test above because checkStartupHighLoss can set full_bw_reached too.
    if (b->mode == NOLT_BBR_STARTUP && b->full_bw_reached) b->mode = NOLT_BBR_DRAIN;
}

void checkDrain(nolt_sockpk_t *sk) {
    nolt_bbr2_t *b = state(sk);
    if (b->mode == NOLT_BBR_DRAIN && inflightNow(sk) <= inflight(sk, maxBw(b), NOLT_BBR_UNIT)) startProbeBwDown(sk);
}

// Runs the bounds first, in whatever mode follows the search for the full bandwidth, and then the
// phase changes of PROBE_BW. A true result means that loss has just ended UP, so the phase must
// not be judged again on this ACK.
void updateProbeBwCyclePhase(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    if (!b->full_bw_reached) return;
    if (adaptUpperBounds(sk, ack.rs)) return;
    if (b->mode != NOLT_BBR_PROBE_BW) return;
    uint32_t inflightPkts = inflightNow(sk);
    uint32_t bwNow = maxBw(b);
    switch (b->cycle_idx) {
        case NOLT_BBR_BW_PROBE_DOWN:
            // Tested before CRUISE, so an expired wait leads straight from DOWN to REFILL.
            if (checkTimeToProbeBw(sk)) return;
            if (checkTimeToCruise(sk, inflightPkts, bwNow)) startProbeBwCruise(sk);
            break;
        case NOLT_BBR_BW_PROBE_CRUISE:
            checkTimeToProbeBw(sk);
            break;
        case NOLT_BBR_BW_PROBE_REFILL:
            if (b->round_start) {  // one round of refilling, then probe
                // Arms the loss reaction in adaptUpperBounds for the coming probe.
                b->bw_probe_samples = 1;
                startProbeBwUp(sk);
            }
            break;
        case NOLT_BBR_BW_PROBE_UP:
            // UP lasts at least one minimum RTT, and then until the flight shows a queue. With a
            // product of 100 packets and gain 320 the limit is 125 plus the 2 that
            // quantizationBudget adds.
            if (hasElapsedInPhase(sk, b->min_rtt_us) && inflightPkts > inflight(sk, bwNow, b->params.bw_probe_pif_gain)) {
                startProbeBwDown(sk);
            }
            break;
        default:
            NOLT_LOG(NOLT_LOG_ERROR, " BBR invalid cycle index %u\n", static_cast<unsigned>(b->cycle_idx));
            break;
    }
}

// An equal sample renews the PROBE_RTT minimum too, so a steady path does
// not enter PROBE_RTT while its RTT stays at the minimum.
void updateMinRtt(nolt_sockpk_t *sk, Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    uint32_t now = now32(sk);
    // Kept in ack because the stamp may be renewed just below, and checkProbeRtt still has to see
    // the expiry.
    ack.probe_rtt_expired = after(now, b->probe_rtt_min_stamp + b->params.probe_rtt_win_ms * 1000u);
    int32_t rtt = ack.rs->rtt_us;
    if (rtt > 0 && (static_cast<uint32_t>(rtt) <= b->probe_rtt_min_us || ack.probe_rtt_expired)) {
        b->probe_rtt_min_us = static_cast<uint32_t>(rtt);
        b->probe_rtt_min_stamp = now;
    }
    bool minRttExpired = after(now, b->min_rtt_stamp + b->params.min_rtt_win_sec * 1000000u);
    // Two windows are kept: the 5 s one triggers PROBE_RTT, the 10 s one feeds the model. If the
    // RTT rises from 20 to 30 ms, the short minimum follows first, and min_rtt_us stays at 20
    // until its own window ends.
    if (b->probe_rtt_min_us < b->min_rtt_us || minRttExpired) {
        b->min_rtt_us = b->probe_rtt_min_us;
        b->min_rtt_stamp = b->probe_rtt_min_stamp;
    }
}

void checkProbeRtt(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    // Puts off the entry while a message is being sent, if the profile asks for it; a PROBE_RTT
    // already running goes on.
    bool heldByMessage = nolt_profile()->bbr_probe_rtt_waits_message && sk->in_message;
    if (b->mode != NOLT_BBR_PROBE_RTT && ack.probe_rtt_expired && !b->idle_restart && !heldByMessage) {
        // Has to come before the mode change, since saveCwnd treats the window as cut in
        // PROBE_RTT.
        b->prior_cwnd = saveCwnd(sk);
        b->mode = NOLT_BBR_PROBE_RTT;
        b->probe_rtt_done_stamp = 0;
        b->ack_phase = NOLT_BBR_ACKS_PROBE_STOPPING;
        startRound(sk);
    }
    if (b->mode == NOLT_BBR_PROBE_RTT) handleProbeRtt(sk);
    if (ack.rs->delivered > 0) b->idle_restart = 0;
}

// Starts the next loss round from this ACK's own sample. Doing this before updateCongestionSignals
// would hide the finished round's maxima from the lower bounds.
void advanceLatestDeliverySignals(nolt_sockpk_t *sk, const Ack &ack) {
    nolt_bbr2_t *b = state(sk);
    if (!b->loss_round_start) return;
    b->bw_latest = ack.sample_bw;
    b->inflight_latest = ack.rs->delivered > 0 ? static_cast<uint32_t>(ack.rs->delivered) : 0;
}

// Derives both gains from mode and cycle_idx alone, so running it after the transitions is enough
// to keep them in step.
void updateGains(nolt_bbr2_t *b) {
    switch (b->mode) {
        case NOLT_BBR_STARTUP:
            b->pacing_gain = b->params.high_gain;
            b->cwnd_gain = b->params.startup_cwnd_gain;
            break;
        case NOLT_BBR_DRAIN:
            b->pacing_gain = b->params.drain_gain;
            b->cwnd_gain = b->params.startup_cwnd_gain;  // keep the window while the queue drains
            break;
        case NOLT_BBR_PROBE_BW:
            b->pacing_gain = b->params.pacing_gain[b->cycle_idx];
            b->cwnd_gain = b->params.cwnd_gain;
            break;
        case NOLT_BBR_PROBE_RTT:
            b->pacing_gain = NOLT_BBR_UNIT;
            b->cwnd_gain = b->params.probe_rtt_cwnd_gain;
            break;
        default:
            NOLT_LOG(NOLT_LOG_ERROR, " BBR bad mode: %u\n", static_cast<unsigned>(b->mode));
            break;
    }
}

}  // namespace nolt_bbr2

// Rounds up, so a tiny product still allows 1 packet. A bandwidth of 262144 (1/64 packet per
// microsecond) and 6400 us give 100 packets, or 125 at gain 320. The 128-bit product does not
// overflow, and the result saturates at 32 bits.
uint32_t nolt_bbr2_bdp(const nolt_sockpk_t *sk, uint32_t bwNow, int gain) {
    const nolt_bbr2_t *b = nolt_bbr2::state(sk);
    if (b->min_rtt_us >= nolt_bbr2::kRttUnknown) return b->init_cwnd;  // no RTT sample yet
    unsigned __int128 w = static_cast<unsigned __int128>(bwNow) * b->min_rtt_us;
    unsigned __int128 packets = (((w * static_cast<uint32_t>(gain)) >> NOLT_BBR_SCALE) + (1u << NOLT_BBR_BW_SCALE) - 1) >>
                                NOLT_BBR_BW_SCALE;
    return packets > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(packets);
}

void nolt_bbr2_pick_probe_wait(nolt_sockpk_t *sk) { nolt_bbr2::pickProbeWait(nolt_bbr2::state(sk)); }
uint32_t nolt_bbr2_max_bw(const nolt_sockpk_t *sk) { return nolt_bbr2::maxBw(nolt_bbr2::state(sk)); }
uint32_t nolt_bbr2_bw(const nolt_sockpk_t *sk) { return nolt_bbr2::bw(nolt_bbr2::state(sk)); }
