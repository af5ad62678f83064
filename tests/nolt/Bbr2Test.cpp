// BBRv2 driven through the frame with scripted rate samples: the values
// init sets per profile, the pacing-rate vectors, the minimum-RTT windows,
// the probe-wait draws, the loss reaction in UP, PROBE_RTT held back by a
// half-sent message, and the time-out step.
#include <gtest/gtest.h>

#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "ccctrl/nolt_cc_bbr2.h"
#include "ccctrl/nolt_cc_measure.h"
#include "ccctrl/nolt_ccctrl.h"
#include "common/generic/nolt_random.h"
#include "core/nolt_profile.h"

namespace {

const uint32_t kMss = 1316;
const uint64_t kT0 = 50000000;

// The pacing rate of a bandwidth in packets/us << 24 at a gain.
uint64_t expectedRate(uint64_t bw, uint64_t gain) { return ((bw * kMss * gain) >> 8) * 990000 >> 24; }

class Bbr2 : public ::testing::Test {
protected:
    void SetUp() override {
        sk.mss = kMss;
        sk.snd_cwnd_clamp = 100000;
        ASSERT_EQ(nolt_ccctrl_init(&ctl, &sk, NOLT_CC_BBR2), 0);
        b = static_cast<nolt_bbr2_t *>(sk.priv);
    }
    void TearDown() override { nolt_ccctrl_exit(&ctl); }

    // One ACK a round after the last: `n` packets delivered over `rttUs`,
    // with that RTT sample (0: none).
    void ack(uint32_t n, int32_t rttUs = 40000, uint64_t stepUs = 40000) {
        clock.advance(stepUs);
        sk.now = clock.now();
        rate_sample rs{};
        rs.prior_mstamp = sk.now - static_cast<uint64_t>(rttUs > 0 ? rttUs : 40000);
        rs.prior_delivered = sk.delivered;
        sk.delivered += n;
        rs.delivered = static_cast<int32_t>(n);
        rs.interval_us = rttUs > 0 ? rttUs : 40000;
        rs.acked_sacked = n;
        rs.rtt_us = rttUs;
        rs.prior_in_flight = nolt_sockpk_in_flight(&sk);
        rs.tx_in_flight = txInFlight;
        rs.lost = lost;
        ctl.ops.cong_control(&sk, &rs);
    }
    bool in(int mode, int phase = -1) const {
        return b->mode == static_cast<unsigned>(mode) && (phase < 0 || b->cycle_idx == static_cast<unsigned>(phase));
    }
    // ACKs of `n` packets until the mode (and phase) is reached, at most `limit`.
    bool ackUntil(int mode, int phase, uint32_t n, int limit = 1000) {
        for (int i = 0; i < limit && !in(mode, phase); ++i) ack(n);
        return in(mode, phase);
    }
    // STARTUP doubling to 64 packets a round, then three rounds without
    // growth: the pipe is full. With nothing in flight DRAIN ends at once.
    void fillPipe() {
        for (uint32_t n = 2; n <= 64; n *= 2) ack(n);
        EXPECT_TRUE(in(NOLT_BBR_STARTUP));
        for (int i = 0; i < 3; ++i) ack(64);
        EXPECT_EQ(b->full_bw_reached, 1u);
    }

    nolttest::FakeClock clock{kT0};
    nolt_sockpk_t sk = {};
    nolt_ccctrl_t ctl = {};
    nolt_bbr2_t *b = nullptr;
    uint32_t txInFlight = 0, lost = 0;
};

TEST_F(Bbr2, InitValuesPerProfile) {
    const nolt_profile_t *p = nolt_profile();
    const uint32_t initial = static_cast<uint32_t>(p->initial_cwnd_packets);
    EXPECT_STREQ(ctl.ops.name, "BBRv2");
    EXPECT_EQ(ctl.ops.priv_size, sizeof(nolt_bbr2_t));
    EXPECT_EQ(sk.snd_cwnd, initial);
    EXPECT_EQ(b->init_cwnd, initial < 127 ? initial : 127u);
    EXPECT_EQ(sk.snd_ssthresh, 0x7FFFFFFFu);
    EXPECT_EQ(sk.fast_ack_mode, 1);
    EXPECT_EQ(b->mode, static_cast<unsigned>(NOLT_BBR_STARTUP));
    EXPECT_EQ(b->pacing_gain, 739u);
    EXPECT_EQ(b->cwnd_gain, 739u);
    EXPECT_EQ(b->min_rtt_us, 0x7FFFFFFFu);  // the frame's filter before any sample
    EXPECT_EQ(b->probe_rtt_min_us, 0x7FFFFFFFu);
    EXPECT_EQ(b->min_rtt_stamp, static_cast<uint32_t>(kT0));
    EXPECT_EQ(b->bw_lo, ~0u);
    EXPECT_EQ(b->inflight_lo, ~0u);
    EXPECT_EQ(b->inflight_hi, ~0u);
    EXPECT_EQ(b->bw_probe_up_cnt, ~0u);
    EXPECT_EQ(b->loss_round_delivered, 1u);
    EXPECT_EQ(b->ecn_alpha, 256u);
    EXPECT_EQ(b->initialized, 1u);
    // The profile's parameters.
    EXPECT_EQ(b->params.extra_acked_gain, p->is_pellix_build ? 256u : 192u);
    EXPECT_EQ(b->params.probe_rtt_cwnd_gain, p->is_pellix_build ? 128u : 204u);
    EXPECT_EQ(p->bbr_probe_rtt_waits_message, !p->is_pellix_build);
    // The fixed ones.
    EXPECT_EQ(b->params.cwnd_min_target, 7u);
    EXPECT_EQ(b->params.probe_rtt_mode_ms, 40u);
    EXPECT_EQ(b->params.probe_rtt_win_ms, 5000u);
    EXPECT_EQ(b->params.beta, 76u);
    EXPECT_EQ(b->params.inflight_headroom, 38u);
    EXPECT_EQ(b->params.loss_thresh, 5u);
    const uint16_t cycle[8] = {320, 192, 256, 256, 256, 256, 256, 256};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b->params.pacing_gain[i], cycle[i]) << i;
    EXPECT_EQ(ctl.ops.sndbuf_expand(&sk), 3u);
    EXPECT_EQ(ctl.ops.min_tso_segs(&sk), sk.pacing_rate < 150000 ? 1u : 2u);
}

TEST_F(Bbr2, InitialPacingRateFromTheWindowAndSmoothedRtt) {
    const uint64_t initial = static_cast<uint64_t>(nolt_profile()->initial_cwnd_packets);
    // No RTT sample yet: 1000 us.
    EXPECT_EQ(sk.pacing_rate, expectedRate((initial << 24) / 1000, 739));
    if (initial == 16) {
        EXPECT_EQ(sk.pacing_rate, expectedRate(16ull * (1 << 24) / 1000, 739));
    }
    struct Case {
        uint32_t srtt;
        uint64_t rttUs;
    };
    for (const Case &c : {Case{0, 1000}, Case{8, 1}, Case{4, 1}, Case{8000, 1000}, Case{400, 50}}) {
        nolt_sockpk_t s = {};
        s.mss = kMss;
        s.srtt_us = c.srtt;
        nolt_ccctrl_t cc = {};
        ASSERT_EQ(nolt_ccctrl_init(&cc, &s, NOLT_CC_BBR2), 0);
        EXPECT_EQ(s.pacing_rate, expectedRate((initial << 24) / c.rttUs, 739)) << c.srtt;
        EXPECT_EQ(static_cast<nolt_bbr2_t *>(s.priv)->has_seen_rtt, c.srtt != 0 ? 1u : 0u);
        nolt_ccctrl_exit(&cc);
    }
}

TEST_F(Bbr2, SendPeriodIsOneAfterAnyAckOrNak) {
    EXPECT_EQ(sk.send_period, 1000u);  // the frame's reset
    rate_sample empty{};
    empty.delivered = -1;
    empty.interval_us = -1;
    sk.now = clock.now();
    ctl.ops.cong_control(&sk, &empty);  // a NAK that delivered nothing
    EXPECT_EQ(sk.send_period, 1u);
    sk.send_period = 1000;
    ack(10);
    EXPECT_EQ(sk.send_period, 1u);
}

TEST_F(Bbr2, TooLargeWindowAtInitIsLoggedAndInitGoesOn) {
    nolttest::LogCollector log;
    nolt_bbr2_t state{};
    nolt_sockpk_t s = {};
    s.priv = &state;
    s.mss = kMss;
    s.snd_cwnd = 0x100000;
    nolt_bbr2_init(&s);
    EXPECT_TRUE(log.hasAny(" init snd_cwnd too large:1048576"));
    EXPECT_EQ(state.init_cwnd, 127u);
    EXPECT_EQ(state.initialized, 1u);
}

TEST_F(Bbr2, MinimumRttWindows) {
    const uint32_t t0 = static_cast<uint32_t>(kT0);
    ack(5, 40000, 0);
    EXPECT_EQ(b->min_rtt_us, 40000u);
    EXPECT_EQ(b->probe_rtt_min_us, 40000u);
    // An equal sample renews the PROBE_RTT minimum's stamp, not the model's.
    ack(5, 40000, 3000000);
    EXPECT_EQ(b->probe_rtt_min_stamp, t0 + 3000000);
    EXPECT_EQ(b->min_rtt_stamp, t0);
    // A higher sample replaces the PROBE_RTT minimum only after 5 s.
    ack(5, 45000, 5000000);  // exactly 5 s after the stamp
    EXPECT_EQ(b->probe_rtt_min_us, 40000u);
    ack(5, 45000, 1);
    EXPECT_EQ(b->probe_rtt_min_us, 45000u);
    EXPECT_EQ(b->min_rtt_us, 40000u);  // the model keeps its minimum for 10 s
    // The model's minimum expires 10 s after its stamp (t0 + 3 s stamp was
    // not taken: the model's stamp is still t0).
    clock.set(kT0 + 10000000);
    ack(5, 0, 0);
    EXPECT_EQ(b->min_rtt_us, 40000u);
    ack(5, 0, 1);
    EXPECT_EQ(b->min_rtt_us, 45000u);
    EXPECT_EQ(b->min_rtt_stamp, b->probe_rtt_min_stamp);
}

TEST_F(Bbr2, ProbeWaitDrawsStayInTheirRanges) {
    bool seen[3] = {false, false, false};
    uint32_t lo = ~0u, hi = 0;
    for (int round = 0; round < 2; ++round) {
        nolt_random_force_failure(round == 1);  // the fallback value keeps the ranges
        nolttest::LogCollector quiet;
        for (int i = 0; i < 300; ++i) {
            nolt_bbr2_pick_probe_wait(&sk);
            ASSERT_LE(b->rounds_since_probe, 2u);
            seen[b->rounds_since_probe] = true;
            ASSERT_GE(b->probe_wait_us, 2000000u);
            ASSERT_LE(b->probe_wait_us, 3000000u);
            lo = std::min(lo, b->probe_wait_us);
            hi = std::max(hi, b->probe_wait_us);
        }
    }
    nolt_random_force_failure(false);
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
    EXPECT_LT(lo, 2200000u);
    EXPECT_GT(hi, 2800000u);
}

// STARTUP to DRAIN after three rounds without growth, DRAIN to PROBE_BW
// once nothing is in flight, then DOWN, CRUISE, REFILL and UP.
TEST_F(Bbr2, ScriptedPathReachesEachProbeBwPhase) {
    for (uint32_t n = 2; n <= 64; n *= 2) ack(n);
    ack(64);
    ack(64);
    EXPECT_TRUE(in(NOLT_BBR_STARTUP));
    EXPECT_EQ(b->full_bw_reached, 0u);
    ack(64);
    EXPECT_EQ(b->full_bw_reached, 1u);
    EXPECT_TRUE(in(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_CRUISE));  // nothing in flight: drained at once
    EXPECT_EQ(nolt_bbr2_max_bw(&sk), (64u << 24) / 40000);
    ASSERT_TRUE(ackUntil(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_REFILL, 64, 200));
    ack(64);
    EXPECT_TRUE(in(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_UP));
    EXPECT_EQ(b->bw_probe_samples, 1u);
    EXPECT_EQ(b->pacing_gain, 320u);
    EXPECT_EQ(b->cwnd_gain, 512u);
}

// A loss above 5/256 of what was in flight, reported in UP, sets
// inflight_hi from the packet's tx_in_flight and ends the probe; one below
// the threshold leaves the bound open.
TEST_F(Bbr2, LossInUpSetsInflightHiOnlyAboveTheThreshold) {
    struct Case {
        uint32_t lost;
        bool tooHigh;
    };
    for (const Case &c : {Case{1, false}, Case{3, true}}) {
        nolt_ccctrl_exit(&ctl);
        SetUp();
        txInFlight = 0;
        lost = 0;
        fillPipe();
        ASSERT_TRUE(ackUntil(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_UP, 64, 200));
        txInFlight = 120;  // 120 x 5 / 256 = 2.3
        lost = c.lost;
        ack(64);
        if (c.tooHigh) {
            // max(tx_in_flight, min(BDP, cwnd) x (256 - 76) / 256)
            EXPECT_EQ(b->inflight_hi, 120u) << c.lost;
            EXPECT_TRUE(in(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_DOWN));
            EXPECT_EQ(b->bw_probe_samples, 0u);
        } else {
            EXPECT_EQ(b->inflight_hi, ~0u) << c.lost;
            EXPECT_TRUE(in(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_UP));
        }
    }
}

// Loss outside a probe cuts the short-term bounds once per round:
// max(latest, value x 180 / 256).
TEST_F(Bbr2, LossInCruiseCutsTheLowerBounds) {
    fillPipe();
    ASSERT_TRUE(in(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_CRUISE));
    ack(10);  // the latest round delivers less than the model holds
    uint32_t maxBw = nolt_bbr2_max_bw(&sk);
    uint32_t cwnd = sk.snd_cwnd;
    rate_sample rs{};
    clock.advance(10000);
    sk.now = clock.now();
    rs.prior_mstamp = sk.now - 40000;
    rs.prior_delivered = sk.delivered;
    sk.delivered += 20;
    rs.delivered = 20;
    rs.interval_us = 40000;
    rs.acked_sacked = 20;
    rs.losses = 2;
    rs.rtt_us = 40000;
    ctl.ops.cong_control(&sk, &rs);
    EXPECT_EQ(b->bw_lo, std::max((20u << 24) / 40000, static_cast<uint32_t>((uint64_t{maxBw} * 180) >> 8)));
    EXPECT_LT(b->bw_lo, maxBw);
    EXPECT_EQ(nolt_bbr2_bw(&sk), b->bw_lo);
    EXPECT_EQ(b->inflight_lo, std::max(20u, static_cast<uint32_t>((uint64_t{cwnd} * 180) >> 8)));
    EXPECT_LE(sk.snd_cwnd, b->inflight_lo);
}

// PROBE_RTT: entered once the PROBE_RTT minimum is 5 s old, holds the
// window at max(gain x BDP, 7) for 40 ms and a round, then returns. The
// stand-alone profile holds it back while a send call is half sent.
TEST_F(Bbr2, ProbeRttAndTheHalfSentMessage) {
    const bool waits = nolt_profile()->bbr_probe_rtt_waits_message;
    fillPipe();
    sk.in_message = 1;
    // Rising samples above the minimum: its stamp ages (an equal one would
    // renew it).
    int32_t rtt = 41000;
    for (int i = 0; i < 130 && !in(NOLT_BBR_PROBE_RTT); ++i) ack(64, ++rtt);
    EXPECT_EQ(in(NOLT_BBR_PROBE_RTT), !waits);
    if (waits) {
        EXPECT_GT(static_cast<int32_t>(static_cast<uint32_t>(clock.now()) - b->min_rtt_stamp), 5000000);
        sk.in_message = 0;
        for (int i = 0; i < 130 && !in(NOLT_BBR_PROBE_RTT); ++i) ack(64, ++rtt);
        ASSERT_TRUE(in(NOLT_BBR_PROBE_RTT));
    }
    auto hold = [&] { return std::max(nolt_bbr2_bdp(&sk, nolt_bbr2_bw(&sk), b->params.probe_rtt_cwnd_gain), 7u); };
    EXPECT_LT(hold(), nolt_bbr2_bdp(&sk, nolt_bbr2_bw(&sk), NOLT_BBR_UNIT));
    EXPECT_EQ(sk.snd_cwnd, hold());
    EXPECT_NE(sk.app_limited, 0u);  // its low-rate samples do not lower the model
    uint64_t entered = clock.now();
    for (int i = 0; i < 10 && in(NOLT_BBR_PROBE_RTT); ++i) {
        ack(8, 40000, 10000);
        if (in(NOLT_BBR_PROBE_RTT)) {
            EXPECT_EQ(sk.snd_cwnd, hold());
        }
    }
    EXPECT_TRUE(in(NOLT_BBR_PROBE_BW, NOLT_BBR_BW_PROBE_CRUISE));
    EXPECT_GE(clock.now() - entered, 40000u);
    EXPECT_EQ(b->probe_rtt_min_stamp, static_cast<uint32_t>(clock.now()));
}

// A time-out keeps the window as the last good one and lets one packet
// more than is in flight go; leaving loss recovery restores it.
TEST_F(Bbr2, TimeOutCutsToInflightPlusOneAndRecoveryEndRestores) {
    fillPipe();
    sk.packets_out = 30;
    sk.lost_out = 10;
    uint32_t before = sk.snd_cwnd;
    ctl.ops.set_state(&sk, NOLT_CA_LOSS);
    sk.ca_state = NOLT_CA_LOSS;
    EXPECT_EQ(sk.snd_cwnd, 21u);
    EXPECT_EQ(b->prior_cwnd, before);
    EXPECT_EQ(b->prev_ca_state, static_cast<unsigned>(NOLT_CA_LOSS));
    ack(4);
    EXPECT_EQ(sk.snd_cwnd, 25u);  // grows by what is acknowledged
    sk.ca_state = NOLT_CA_NAK_SACKED;  // low three bits 0: recovery is over
    ack(4);
    EXPECT_EQ(b->prev_ca_state, 0u);
    EXPECT_GE(sk.snd_cwnd, before);
}

}  // namespace
