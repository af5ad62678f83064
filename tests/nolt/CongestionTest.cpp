// The congestion-control frame, the native control and the shared
// measurement functions (RTT estimator, minimum filter, RACK, rate sampling).
#include <gtest/gtest.h>

#include <string.h>

#include "NoltCountingAlloc.h"
#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "ccctrl/nolt_cc_measure.h"
#include "ccctrl/nolt_cc_native.h"
#include "ccctrl/nolt_ccctrl.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"

namespace {

TEST(NoltRttEstimator, FirstAndLaterSamples) {
    nolttest::FakeClock clock;
    struct Case {
        uint64_t sample;
        uint32_t srtt, rttvar, rto;
    };
    for (const Case &c : {Case{50, 400, 200, 250}, Case{1000, 8000, 2000, 3000}}) {
        nolt_sockpk_t sk = {};
        nolt_sockpk_ack_update_rtt(&sk, c.sample);
        EXPECT_EQ(sk.srtt_us, c.srtt);
        EXPECT_EQ(sk.rttvar_us, c.rttvar);
        EXPECT_EQ(sk.rto, c.rto);
        EXPECT_EQ(sk.rtt, c.sample);
    }
    // Later samples: the Linux arithmetic, variance decaying once snd_una
    // passed the number the round began with.
    nolt_sockpk_t sk = {};
    sk.snd_curr = 100;
    nolt_sockpk_ack_update_rtt(&sk, 1000);
    nolt_sockpk_ack_update_rtt(&sk, 2000);
    EXPECT_EQ(sk.srtt_us, 9000u);   // 8000 + (2000 - 1000)
    EXPECT_EQ(sk.mdev_us, 2000u + 1000 - 500);
    EXPECT_EQ(sk.rttvar_us, 2500u);
    sk.snd_una = 101;
    sk.snd_curr = 200;
    nolt_sockpk_ack_update_rtt(&sk, 1125);
    EXPECT_EQ(sk.rtt_seq, 200);
    EXPECT_EQ(sk.mdev_max_us, static_cast<uint32_t>(NOLT_RTO_MIN_VAR_US));
    EXPECT_EQ(sk.rtt, sk.srtt_us / 8);
    nolt_sockpk_ack_update_rtt(&sk, 0);  // no sample
    EXPECT_EQ(sk.rtt, sk.srtt_us / 8);
}

TEST(NoltRttMin, WindowExpiresAcrossTheClockWrap) {
    const uint64_t t0 = (5ull << 32) - 100000;
    nolttest::FakeClock clock(t0);
    nolt_sockpk_t sk = {};
    nolt_rtt_min_reset(&sk, 0);
    nolt_rtt_min_update(&sk, 5000);
    clock.set(t0 + 100000);  // low 32 bits wrapped to 0
    nolt_rtt_min_update(&sk, 8000);
    clock.set(t0 + 200000);
    nolt_rtt_min_update(&sk, 9000);
    EXPECT_EQ(nolt_rtt_min(&sk), 5000u);
    clock.set(t0 + 310000);
    nolt_rtt_min_update(&sk, 9500);
    EXPECT_EQ(nolt_rtt_min(&sk), 8000u);  // the 5000 is older than 300 ms
    nolt_rtt_min_update(&sk, 0);           // counts as 10
    EXPECT_EQ(nolt_rtt_min(&sk), 10u);
}

// ---- frame ----

struct Seen {
    uint32_t cwnd, period;
    int inits, releases;
} g_seen;

void probeInit(nolt_sockpk_t *sk) {
    g_seen.cwnd = sk->snd_cwnd;
    g_seen.period = sk->send_period;
    ++g_seen.inits;
}
void probeRelease(nolt_sockpk_t *) { ++g_seen.releases; }
const nolt_ccctrl_ops_t kProbeOps = {"probe", 0, 64, probeInit, probeRelease, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(NoltCcFrame, SelectionAndReset) {
    nolttest::FakeClock clock;
    const uint32_t initial = static_cast<uint32_t>(nolt_profile()->initial_cwnd_packets);
    EXPECT_EQ(initial, nolt_profile()->is_pellix_build ? 256u : 16u);
    for (int id : {0, 1, 2, 7, static_cast<int>(NOLT_CC_TEST)}) {
        nolt_sockpk_t sk = {};
        sk.snd_cwnd = 5;
        nolt_ccctrl_t ctl = {};
        ASSERT_EQ(nolt_ccctrl_init(&ctl, &sk, id), 0);
        EXPECT_EQ(ctl.id, NOLT_CC_NATIVE) << id;  // the test id too, while nothing registered it
        EXPECT_STREQ(ctl.ops.name, "NOLT");
        EXPECT_EQ(ctl.ops.owner, &ctl);
        EXPECT_EQ(sk.snd_cwnd, initial);
        EXPECT_EQ(sk.send_period, 1000u);
        EXPECT_EQ(sk.pacing_shift, 10u);
        EXPECT_EQ(sk.reo_steps, 1);
        EXPECT_EQ(sk.bandwidth, 1u);
        EXPECT_EQ(nolt_rtt_min(&sk), 0x7FFFFFFFu);
        auto *cc = static_cast<nolt_native_cc_t *>(sk.priv);
        EXPECT_EQ(cc->window, static_cast<double>(initial));
        EXPECT_EQ(cc->last_dec_seq, 0x7FFFFFFF);  // snd_curr 0
        nolt_ccctrl_exit(&ctl);
        EXPECT_EQ(sk.priv, nullptr);
    }
    {
        nolt_sockpk_t sk = {};
        nolt_ccctrl_t ctl = {};
        ASSERT_EQ(nolt_ccctrl_init(&ctl, &sk, NOLT_CC_BBR2), 0);
        EXPECT_EQ(ctl.id, NOLT_CC_BBR2);
        EXPECT_STREQ(ctl.ops.name, "BBRv2");
        EXPECT_EQ(ctl.ops.owner, &ctl);
        nolt_ccctrl_exit(&ctl);
    }
    EXPECT_EQ(nolt_ccctrl_choose(2), NOLT_CC_BBR2);
    EXPECT_EQ(nolt_ccctrl_choose(1), NOLT_CC_NATIVE);
    nolt_ccctrl_pin(NOLT_CC_NATIVE);
    EXPECT_EQ(nolt_ccctrl_choose(2), NOLT_CC_NATIVE);
    nolt_ccctrl_pin(0);
    nolt_ccctrl_register_test(&kProbeOps);
    g_seen = {};
    nolt_sockpk_t sk = {};
    nolt_ccctrl_t ctl = {};
    ASSERT_EQ(nolt_ccctrl_init(&ctl, &sk, NOLT_CC_TEST), 0);
    EXPECT_EQ(ctl.id, NOLT_CC_TEST);
    EXPECT_EQ(g_seen.inits, 1);
    EXPECT_EQ(g_seen.cwnd, initial);  // the shared reset ran before the table's init
    EXPECT_EQ(g_seen.period, 1000u);
    nolt_ccctrl_exit(&ctl);
    EXPECT_EQ(g_seen.releases, 1);
    ASSERT_EQ(nolt_ccctrl_init(&ctl, &sk, 2), 0);
    EXPECT_EQ(ctl.id, NOLT_CC_NATIVE);
    nolt_ccctrl_exit(&ctl);
    nolt_ccctrl_register_test(nullptr);

    nolttest::LogCollector log;
    nolttest::CountingAlloc alloc(1);
    EXPECT_EQ(nolt_ccctrl_init(&ctl, &sk, 1), -1);
    EXPECT_EQ(alloc.live(), 0);
    EXPECT_TRUE(log.hasAny(" nolt_ccctrl_init malloc error"));
}

// ---- native control ----

class NativeCc : public ::testing::Test {
protected:
    void SetUp() override {
        sk.mss = 1316;
        sk.snd_curr = 99;
        ASSERT_EQ(nolt_ccctrl_init(&ctl, &sk, 1), 0);
        cc = static_cast<nolt_native_cc_t *>(sk.priv);
    }
    void TearDown() override { nolt_ccctrl_exit(&ctl); }
    void step(int32_t ack) {
        clock.advance(NOLT_NATIVE_RC_INTERVAL_US);
        ctl.ops.cong_avoid(&sk, ack, 0);
    }

    nolttest::FakeClock clock;
    nolt_sockpk_t sk = {};
    nolt_ccctrl_t ctl = {};
    nolt_native_cc_t *cc = nullptr;
};

TEST_F(NativeCc, SlowStartThenRateSteps) {
    const bool md = !nolt_profile()->is_pellix_build;
    ctl.ops.cong_avoid(&sk, 100, 0);  // before 10 ms: nothing
    EXPECT_EQ(cc->last_ack, 99);
    if (md) {
        step(99);  // window 16 + 1 = 17 > 16: slow start ends with the RTT rule
        EXPECT_EQ(sk.snd_cwnd, 17u);
    } else {
        step(99);
        EXPECT_EQ(sk.snd_cwnd, 257u);
    }
    EXPECT_EQ(cc->slow_start, 0);
    EXPECT_EQ(sk.send_period, 1u);  // the first step outside slow start already ran
    sk.delivery_rate = 10000;
    sk.rtt = 20000;
    step(200);
    EXPECT_EQ(sk.snd_cwnd, 316u);
    EXPECT_EQ(sk.send_period, 1u);
    EXPECT_GE(cc->increase, 0.4);
}

TEST_F(NativeCc, SlowStartGrowsWithTheAckedNumbers) {
    if (nolt_profile()->is_pellix_build) GTEST_SKIP() << "the larger initial window leaves slow start at once";
    sk.snd_curr = 0;
    cc->window = 10;  // below the exit test
    cc->last_ack = 0;
    step(2);  // seqlen(0, 2) = 3
    EXPECT_EQ(sk.snd_cwnd, 13u);
    EXPECT_EQ(cc->slow_start, 1);
    sk.delivery_rate = 500;
    step(5);  // 13 + 4 = 17: slow start ends, period from the delivery rate
    EXPECT_EQ(cc->slow_start, 0);
    EXPECT_EQ(sk.snd_cwnd, 17u);
}

// The numbers and rates come from the peer: an acknowledgement behind the
// last one counted leaves the slow-start window, and no rate takes the
// window past what the field holds.
TEST_F(NativeCc, PeerNumbersNeitherShrinkNorOverflowTheWindow) {
    if (nolt_profile()->is_pellix_build) GTEST_SKIP() << "the larger initial window leaves slow start at once";
    cc->window = 10;
    cc->last_ack = 50;
    step(20);  // behind: nothing counted
    EXPECT_EQ(sk.snd_cwnd, 10u);
    EXPECT_EQ(cc->last_ack, 50);
    step(50 + 0x40000001);  // 0x3FFFFFFF behind in the 31-bit space
    EXPECT_EQ(sk.snd_cwnd, 10u);
    step(52);  // 10 + 3
    EXPECT_EQ(sk.snd_cwnd, 13u);
    EXPECT_EQ(cc->slow_start, 1);
    sk.delivery_rate = 0xFFFFFFFFu;
    sk.rtt = 60000000;
    step(56);  // 17: slow start ends, and the rate rule asks for ~2.6e11 packets
    EXPECT_EQ(cc->slow_start, 0);
    step(60);
    EXPECT_EQ(sk.snd_cwnd, 0xFFFFFFFFu);
}

TEST(NativeIncrease, Vectors) {
    EXPECT_DOUBLE_EQ(nolt_native_increase(1000, 1316), 0.4);  // 10^8 x 1.5e-6 / 1316 is about 0.11
    EXPECT_DOUBLE_EQ(nolt_native_increase(0, 1316), 0.4);
    EXPECT_DOUBLE_EQ(nolt_native_increase(-5, 1316), 0.4);
    EXPECT_NEAR(nolt_native_increase(100000, 1316), 1e10 * 0.0000015 / 1316, 1e-9);
}

// ---- RACK and rate sampling ----

TEST(NoltRack, AdvanceKeepsTheNewestSentPacket) {
    nolt_sockpk_t sk = {};
    nolt_rtt_min_reset(&sk, 0);
    sk.rtt_min.s[0].v = 5000;
    sk.srtt_us = 8 * 30000;
    sk.reo_steps = 1;
    EXPECT_EQ(nolt_rack_reo_wnd(&sk), 1250u);  // min(5000 / 4, 30000)
    sk.now = 100000;
    nolt_rack_advance(&sk, 0, 10, 60000);
    EXPECT_EQ(sk.rack_mstamp, 60000u);
    EXPECT_EQ(sk.rack_rtt_us, 40000u);
    nolt_rack_advance(&sk, 0, 8, 50000);  // sent earlier: RTT taken, the newest stays
    EXPECT_EQ(sk.rack_end_seq, 10);
    EXPECT_EQ(sk.rack_rtt_us, 50000u);
    nolt_rack_advance(&sk, 0, 11, 60000);  // same time, later number
    EXPECT_EQ(sk.rack_end_seq, 11);
    sk.rack_advanced = 0;
    nolt_rack_advance(&sk, NOLT_PKT_EVER_RETRANS, 12, 98000);  // 2000 < min RTT: ambiguous
    EXPECT_EQ(sk.rack_advanced, 0);
    EXPECT_EQ(sk.rack_end_seq, 11);
}

TEST(NoltRateSample, ScriptedSendAndAck) {
    nolt_sockpk_t sk = {};
    nolt_rtt_min_reset(&sk, 0);
    sk.rtt_min.s[0].v = 1000;
    sk.snd_cwnd = 100;
    nolt_pkt_t pkts[4] = {};
    // Four packets sent 1000 apart from t = 10000.
    for (int i = 0; i < 4; ++i) {
        pkts[i].send_time = 10000 + 1000 * i;
        nolt_rate_skb_sent(&sk, &pkts[i]);
        ++sk.packets_out;
    }
    EXPECT_EQ(sk.first_tx_mstamp, 10000u);
    EXPECT_EQ(pkts[3].rate_delivered_mstamp, 10000u);
    // The first two are acknowledged at 50000.
    rate_sample rs = {};
    sk.now = 50000;
    for (int i = 0; i < 2; ++i) {
        pkts[i].state_flags |= NOLT_PKT_ACKED;
        ++sk.delivered;
        --sk.packets_out;
        nolt_rate_skb_delivered(&sk, &pkts[i], &rs);
    }
    EXPECT_EQ(pkts[0].rate_delivered_mstamp, 0u);
    nolt_rate_gen(&sk, 2, 0, &rs);
    EXPECT_EQ(rs.delivered, 2);
    EXPECT_EQ(rs.interval_us, 40000);  // max(send 1000, ack 50000 - 10000)
    EXPECT_EQ(rs.snd_interval_us, 1000u);
    EXPECT_EQ(nolt_rate_sample_bw(&rs), 50u);
    EXPECT_EQ(sk.rate_delivered, 2u);
    EXPECT_EQ(sk.delivered_mstamp, 50000u);
    // The next two: the sample starts at the delivery of the first ACK.
    rate_sample rs2 = {};
    sk.now = 90000;
    for (int i = 2; i < 4; ++i) {
        pkts[i].state_flags |= NOLT_PKT_ACKED;
        ++sk.delivered;
        nolt_rate_skb_delivered(&sk, &pkts[i], &rs2);
    }
    nolt_rate_gen(&sk, 2, 0, &rs2);
    EXPECT_EQ(rs2.delivered, 4);
    EXPECT_EQ(rs2.interval_us, 80000);
    // An interval below the minimum RTT gives an invalid sample.
    sk.rtt_min.s[0].v = 100000;
    rate_sample rs3 = {};
    nolt_pkt_t late = {};
    late.send_time = 89000;
    nolt_rate_skb_sent(&sk, &late);
    late.state_flags |= NOLT_PKT_ACKED;
    ++sk.delivered;
    nolt_rate_skb_delivered(&sk, &late, &rs3);
    nolt_rate_gen(&sk, 1, 0, &rs3);
    EXPECT_EQ(rs3.interval_us, -1);
    EXPECT_EQ(nolt_rate_sample_bw(&rs3), 0u);
    // Without a start the sample is invalid.
    rate_sample none = {};
    nolt_rate_gen(&sk, 0, 0, &none);
    EXPECT_EQ(none.delivered, -1);
    EXPECT_EQ(none.interval_us, -1);
}

TEST(NoltRateSample, ApplicationLimited) {
    nolt_sockpk_t sk = {};
    sk.snd_cwnd = 10;
    sk.delivered = 40;
    sk.packets_out = 3;
    nolt_rate_check_app_limited(&sk, false);  // unsent data waits
    EXPECT_EQ(sk.app_limited, 0u);
    nolt_rate_check_app_limited(&sk, true);
    EXPECT_EQ(sk.app_limited, 43u);
    sk.delivered = 44;
    rate_sample rs = {};
    nolt_rate_gen(&sk, 0, 0, &rs);
    EXPECT_EQ(sk.app_limited, 0u);  // delivered passed it
    nolt_sockpk_t empty = {};
    empty.snd_cwnd = 1;
    nolt_rate_check_app_limited(&empty, true);
    EXPECT_EQ(empty.app_limited, 1u);
}

TEST(NoltSockpk, CountersStopAtZero) {
    nolttest::LogCollector log;
    nolt_sockpk_t sk = {};
    sk.packets_out = 1;
    nolt_packets_out_dec(&sk);
    nolt_packets_out_dec(&sk);
    nolt_sockpk_lost_out_dec(&sk);
    EXPECT_EQ(sk.packets_out, 0u);
    EXPECT_EQ(sk.lost_out, 0u);
    const bool lines = nolt_profile()->has_assert_lines;
    EXPECT_EQ(log.has(1, " --- internal_strerror_assert --- nolt_packets_out_dec 0 != self->packets_out \n"), lines);
    EXPECT_EQ(log.has(1, " --- internal_strerror_assert --- nolt_sockpk_lost_out_dec 0 != self->lost_out \n"), lines);
}

}  // namespace
