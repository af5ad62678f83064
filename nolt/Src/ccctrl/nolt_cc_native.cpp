/*
 * Adjusts the congestion window and the packet period at most once per 10 ms, driven by
 * nativeCongAvoid. In slow start the window grows with acknowledged numbers; once it exceeds 16
 * packets, endSlowStart derives a period, and later steps compute the window from delivery rate
 * and RTT and shorten the period according to spare bandwidth. nativeInit must run first, as later
 * steps divide by the period it sets. nativeInAckEvent separately averages loss every 2 seconds.
 */
#include "ccctrl/nolt_cc_native.h"

#include <math.h>

#include "ccctrl/nolt_ccctrl.h"
#include "common/linux/nolt_clock.h"
#include "core/nolt_profile.h"
#include "core/nolt_seq.h"

namespace {

// Smallest increase, in packets per 10 ms interval.
const double kMinIncrease = 0.4;
const uint32_t kSlowStartExitWindow = 16;

nolt_native_cc_t *stateOf(nolt_sockpk_t *sk) { return static_cast<nolt_native_cc_t *>(sk->priv); }

double boundPeriod(double period) { return period < 1 ? 1 : (period > 100000 ? 100000 : period); }

// Leaves slow start: the period from the delivery rate, or from RTT and window.
void endSlowStart(nolt_sockpk_t *sk, nolt_native_cc_t *cc) {
    cc->slow_start = 0;
    if (sk->delivery_rate > 0) {
        cc->period = 1000000.0 / sk->delivery_rate;
    } else {
        // Without a delivery rate, the window is spread over one RTT plus one control interval: an
        // RTT of 10000 us and a window of 20 give 1000 us. The window is above 16 at this point,
        // so the division is sound.
        cc->period = (sk->rtt + static_cast<double>(NOLT_NATIVE_RC_INTERVAL_US)) / cc->window;
    }
    sk->send_period = static_cast<uint32_t>(boundPeriod(cc->period));
}

void nativeInit(nolt_sockpk_t *sk) {
    nolt_native_cc_t *cc = stateOf(sk);
    uint64_t now = nolt_now_us();
    *cc = {};
    cc->slow_start = 1;
    cc->last_ack = sk->snd_curr;
    cc->last_dec_seq = nolt_seq_decr(sk->snd_curr);
    cc->window = nolt_profile()->initial_cwnd_packets;
    cc->period = cc->last_dec_period = 1000.0;
    cc->dec_spacing = 1;
    cc->increase = kMinIncrease;
    sk->send_period = 1000;
    sk->delivery_rate = 0;
    sk->bandwidth = 1;
    cc->last_rc_time = cc->loss_avg_time = now;
    // The counters may already be running, so the first loss average must start from their present
    // values.
    cc->snap_delivered = sk->delivered;
    cc->snap_lost = sk->lost;
    cc->snap_naks = sk->nak_count;
    cc->snap_sent = sk->data_pkts_sent;
}

void nativeRelease(nolt_sockpk_t *) {}

uint32_t nativeSsthresh(nolt_sockpk_t *sk) { return sk->snd_ssthresh; }

// Nothing in the library calls these two; they leave the window as it is.
uint32_t nativeCwndEvent(nolt_sockpk_t *sk, int) { return sk->snd_cwnd; }
uint32_t nativeUndoCwnd(nolt_sockpk_t *sk) { return sk->snd_cwnd; }

// The window in whole packets, within what the field holds (the rates and
// numbers behind it come from the peer).
uint32_t windowPackets(double window) {
    // Written as a negation so that NaN gives 0 as well; converting NaN or an out-of-range double
    // to an integer is undefined.
    if (!(window > 0)) return 0;
    return window >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(window);
}

void nativeCongAvoid(nolt_sockpk_t *sk, int32_t ack, uint32_t) {
    nolt_native_cc_t *cc = stateOf(sk);
    uint64_t now = nolt_now_us();
    if (now < cc->last_rc_time + NOLT_NATIVE_RC_INTERVAL_US) return;
    cc->last_rc_time = now;
    if (cc->slow_start) {
        // An acknowledgement behind the last one counted (reordered, or a
        // peer's bad number) adds nothing: it would shrink the window below 0.
        int32_t advanced = nolt_seq_off(ack, cc->last_ack);
        if (advanced >= 0) {
            // An offset of 0 still adds one packet, and an offset of 5 adds 6.
            cc->window += advanced + 1;
            cc->last_ack = ack;
        }
        sk->snd_cwnd = windowPackets(cc->window);
        if (sk->snd_cwnd <= kSlowStartExitWindow) return;
        endSlowStart(sk, cc);
    } else {
        // Packets delivered during one RTT and one interval, plus 16 so that the window stays open
        // at rate 0. A rate of 10000 and an RTT of 20000 us give 300 + 16 = 316.
        cc->window = sk->delivery_rate / 1000000.0 * (sk->rtt + static_cast<double>(NOLT_NATIVE_RC_INTERVAL_US)) + 16;
        sk->snd_cwnd = windowPackets(cc->window);
    }
    // A set loss flag costs one step: it is cleared and the period is not shortened.
    if (cc->loss) {
        cc->loss = 0;
        return;
    }
    int64_t b = static_cast<int64_t>(sk->bandwidth - 1000000.0 / cc->period);
    // While sending is slower than at last_dec_period, the spare bandwidth counts as at most an
    // eighth of the total. With bandwidth 80000 and period 1000, 79000 becomes 10000.
    if (cc->period > cc->last_dec_period && sk->bandwidth / 8 < b) b = sk->bandwidth / 8;
    cc->increase = nolt_native_increase(b, sk->mss);
    // Adds `increase` packets to each interval: a period of 1000 us is 10 packets, and an increase
    // of 10 makes it 20, so the period becomes 500 us.
    cc->period = cc->period * NOLT_NATIVE_RC_INTERVAL_US / (cc->period * cc->increase + NOLT_NATIVE_RC_INTERVAL_US);
    sk->send_period = 1;
}

void nativeInAckEvent(nolt_sockpk_t *sk, uint32_t) {
    nolt_native_cc_t *cc = stateOf(sk);
    uint64_t now = nolt_now_us();
    if (now < cc->loss_avg_time + NOLT_NATIVE_LOSS_AVG_INTERVAL_US) return;
    uint32_t delivered = sk->delivered - cc->snap_delivered, lost = sk->lost - cc->snap_lost;
    uint32_t naks = sk->nak_count - cc->snap_naks;
    uint64_t sent = sk->data_pkts_sent - cc->snap_sent;
    double lossRate = delivered > 0 ? static_cast<double>(lost) / delivered : 0;
    double nakRate = sent > 0 ? static_cast<double>(naks) / static_cast<double>(sent) : 0;
    // Mean of both ratios in thousandths: 10 lost per 1000 delivered and 2 NAKs per 1000 sent give
    // 6.
    double sample = (lossRate + nakRate) / 2 * 1000;
    cc->loss_avg = (7 * cc->loss_avg + sample) / 8;
    cc->loss_avg_time = now;
    cc->snap_delivered = sk->delivered;
    cc->snap_lost = sk->lost;
    cc->snap_naks = sk->nak_count;
    cc->snap_sent = sk->data_pkts_sent;
}

}  // namespace

double nolt_native_increase(int64_t b, uint32_t mss) {
    if (b <= 0 || mss == 0) return kMinIncrease;
    // Rounds the spare bits per second up to a power of ten. With an mss of 1500, b = 10000 is 120
    // million bits, rounded to 10^9, which gives 1 packet; b = 1000 would give 0.1 and is raised
    // to 0.4.
    double inc = pow(10.0, ceil(log10(static_cast<double>(b) * mss * 8))) * 0.0000015 / mss;
    return inc < kMinIncrease ? kMinIncrease : inc;
}

const nolt_ccctrl_ops_t nolt_native_ops = {
    "NOLT", 0, sizeof(nolt_native_cc_t),
    nativeInit, nativeRelease, nativeSsthresh, nativeCongAvoid, nullptr, nativeCwndEvent,
    nativeInAckEvent, nativeUndoCwnd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
