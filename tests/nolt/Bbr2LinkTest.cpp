// BBRv2 on a simulated bottleneck (20 Mbit/s, 40 ms RTT, drop-tail queue
// of four BDP): the mode trace, the share of the capacity delivered, the
// queue, PROBE_RTT's timing and window, and a time-out in the middle of a
// transfer. Simulated time throughout (the fake clock), never wall clock.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "NoltLogCollector.h"
#include "NoltMemoryLink.h"
#include "ccctrl/nolt_cc_bbr2.h"
#include "core/nolt_profile.h"

namespace {

using nolttest::LinkImpairment;
using nolttest::MemoryLink;

const uint64_t kRate = 20000000;  // bits per second
const uint64_t kOneWayUs = 20000;
const uint32_t kMss = 1316, kPayload = 1300;
const size_t kBdp = static_cast<size_t>(kRate / 8 / kMss * 2 * kOneWayUs / 1000000);  // 75 packets

enum Slot { kStartup, kDrain, kUp, kDown, kCruise, kRefill, kProbeRtt };
const char *const kSlotNames[] = {"STARTUP", "DRAIN", "UP", "DOWN", "CRUISE", "REFILL", "PROBE_RTT"};

int slotOf(const nolt_bbr2_t *b) {
    switch (b->mode) {
        case NOLT_BBR_STARTUP: return kStartup;
        case NOLT_BBR_DRAIN: return kDrain;
        case NOLT_BBR_PROBE_RTT: return kProbeRtt;
        default: return kUp + static_cast<int>(b->cycle_idx);
    }
}

struct Change {
    uint64_t at;  // simulated microseconds since the start
    int slot;
};

// A sender that always has one-packet messages queued (so no send call is
// ever half sent) and a reader that takes everything.
struct BulkRun {
    explicit BulkRun(const LinkImpairment &imp) : link(imp, 2) {}

    nolt_bbr2_t *bbr() { return static_cast<nolt_bbr2_t *>(link.a.bm->sk.priv); }
    void step() {
        static const std::vector<char> kMessage(kPayload, 'b');
        while (nolt_bufmgnt_user_send(link.a.bm, kMessage.data(), static_cast<int>(kMessage.size()), 8) > 0) {
        }
        link.step();
        char buf[65536];
        int n;
        while ((n = nolt_bufmgnt_user_recv(link.b.bm, buf, sizeof(buf), 0)) > 0) received += static_cast<uint64_t>(n);
    }
    uint64_t elapsed() const { return link.m_clock.now() - start; }

    MemoryLink link;
    uint64_t start = link.m_clock.now();
    uint64_t received = 0;
};

LinkImpairment bottleneck() {
    LinkImpairment imp;
    imp.delayUs = kOneWayUs;
    imp.bottleneckBitsPerSec = kRate;
    imp.queuePackets = 4 * kBdp;
    imp.sndbufPackets = 1024;
    return imp;
}

TEST(Bbr2Bottleneck, ModesThroughputQueueAndProbeRtt) {
    nolttest::LogCollector logs;
    BulkRun run(bottleneck());
    ASSERT_TRUE(run.link.ok);
    ASSERT_EQ(run.link.a.bm->cc.id, NOLT_CC_BBR2);
    const nolt_profile_t *profile = nolt_profile();
    std::vector<Change> trace{{0, slotOf(run.bbr())}};
    uint64_t firstProbeBwAt = 0, receivedThen = 0, dropsThen = 0;
    uint32_t lastMinStamp = run.bbr()->probe_rtt_min_stamp;
    uint64_t lastMinStampAt = 0;
    uint64_t probeRttEnteredAt = 0;
    int probeRtts = 0;
    const uint64_t kRunUs = 16000000;
    while (run.elapsed() < kRunUs) {
        run.step();
        nolt_bbr2_t *b = run.bbr();
        uint64_t now = run.elapsed();
        int slot = slotOf(b);
        if (slot != trace.back().slot) {
            int was = trace.back().slot;
            trace.push_back({now, slot});
            if (slot == kProbeRtt) {
                // At most about 5 s after the PROBE_RTT minimum was last renewed.
                EXPECT_LE(now - lastMinStampAt, 5000000u + 2 * kOneWayUs * 4) << now;
                probeRttEnteredAt = now;
                ++probeRtts;
            }
            if (was == kProbeRtt) {
                EXPECT_GE(now - probeRttEnteredAt, 40000u) << now;
            }
            if (slot >= kUp && slot <= kRefill && firstProbeBwAt == 0) {
                firstProbeBwAt = now;
                receivedThen = run.received;
                dropsThen = run.link.toB.drops;
            }
        }
        if (slot == kProbeRtt && b->probe_rtt_done_stamp != 0) {
            uint32_t hold = nolt_bbr2_bdp(&run.link.a.bm->sk, nolt_bbr2_bw(&run.link.a.bm->sk), b->params.probe_rtt_cwnd_gain);
            EXPECT_EQ(run.link.a.bm->sk.snd_cwnd, std::max(hold, 7u)) << now;
        }
        if (b->probe_rtt_min_stamp != lastMinStamp) {
            lastMinStamp = b->probe_rtt_min_stamp;
            lastMinStampAt = now;
        }
    }
    std::string text;
    uint64_t drainUs = 0;
    int afterDrain = -1;
    for (size_t i = 0; i < trace.size(); ++i) {
        char item[64];
        snprintf(item, sizeof(item), "%s%s@%.3f", i ? " " : "", kSlotNames[trace[i].slot], trace[i].at / 1e6);
        text += item;
        if (trace[i].slot == kDrain && i + 1 < trace.size()) {
            drainUs = trace[i + 1].at - trace[i].at;
            afterDrain = trace[i + 1].slot;
        }
    }
    double share = 0;
    if (firstProbeBwAt != 0) {
        double capacity = kRate / 8.0 * kPayload / kMss * static_cast<double>(kRunUs - firstProbeBwAt) / 1e6;
        share = static_cast<double>(run.received - receivedThen) / capacity;
    }
    printf("[ trace    ] %s profile: %s\n", profile->is_pellix_build ? "older" : "stand-alone", text.c_str());
    printf("[ trace    ] DRAIN lasted %.3f s and ended in %s; %d PROBE_RTT; from the first PROBE_BW %.1f%% of the "
           "capacity; queue peak %zu of %zu; drops before the first PROBE_BW %llu, after %llu\n",
           drainUs / 1e6, afterDrain >= 0 ? kSlotNames[afterDrain] : "-", probeRtts, share * 100,
           run.link.toB.maxQueued, 4 * kBdp, static_cast<unsigned long long>(dropsThen),
           static_cast<unsigned long long>(run.link.toB.drops - dropsThen));
    RecordProperty("mode_trace", text);

    ASSERT_GE(trace.size(), 3u) << text;
    EXPECT_EQ(trace[0].slot, kStartup) << text;
    EXPECT_EQ(trace[1].slot, kDrain) << text;
    EXPECT_TRUE(afterDrain == kDown || afterDrain == kCruise || afterDrain == kProbeRtt) << text;
    ASSERT_NE(firstProbeBwAt, 0u) << text;
    bool seen[7] = {};
    for (const Change &c : trace) {
        if (c.at >= firstProbeBwAt) seen[c.slot] = true;
    }
    EXPECT_TRUE(seen[kUp] && seen[kDown] && seen[kCruise] && seen[kRefill]) << text;
    EXPECT_GE(probeRtts, 2) << text;
    EXPECT_GE(share, 0.90) << text;
    // From the first PROBE_BW on the queue never overflows (the older
    // profile's initial window of 256 may overflow it in STARTUP).
    EXPECT_EQ(run.link.toB.drops, dropsThen) << text;
}

// Under random loss with a send buffer that cannot hold STARTUP's window
// (2 BDP, as the default buffer is on a 100 Mbit/s path of 50 ms), the
// buffer is mostly packets waiting behind lost ones while nothing is
// unsent. Those samples measure the path, not the application: STARTUP ends
// a few rounds after the bandwidth stops growing (about 8 round trips here),
// for every seed of the loss pattern.
TEST(Bbr2Bottleneck, LeavesStartupUnderLossWithAFullSendBuffer) {
    nolttest::LogCollector logs;
    const uint64_t rate = 100000000, oneWayUs = 25000;
    const size_t bdp = static_cast<size_t>(rate / 8 / kMss * 2 * oneWayUs / 1000000);  // 475 packets
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        LinkImpairment imp;
        imp.delayUs = oneWayUs;
        imp.bottleneckBitsPerSec = rate;
        imp.queuePackets = 4 * bdp;
        imp.packetsPerStep = 16;
        imp.loss = 0.01;
        imp.seed = seed;
        imp.sndbufPackets = static_cast<int>(2 * bdp);
        BulkRun run(imp);
        ASSERT_TRUE(run.link.ok);
        std::string text = kSlotNames[slotOf(run.bbr())];
        uint64_t startupEndedAt = 0;
        while (run.elapsed() < 5000000 && startupEndedAt == 0) {
            run.step();
            int slot = slotOf(run.bbr());
            if (slot == kStartup) continue;
            startupEndedAt = run.elapsed();
            char item[48];
            snprintf(item, sizeof(item), " %s@%.3f", kSlotNames[slot], startupEndedAt / 1e6);
            text += item;
        }
        printf("[ trace    ] seed %u: %s\n", seed, text.c_str());
        EXPECT_NE(startupEndedAt, 0u) << "seed " << seed << ": " << text;
        EXPECT_LT(startupEndedAt, 14 * 2 * oneWayUs) << "seed " << seed << ": " << text;
    }
}

// A stretch where nothing gets through: the retransmission time-out runs
// set_state(4) and its window cut, and the transfer goes on to the end.
TEST(Bbr2Bottleneck, TimeOutInTheMiddleOfATransfer) {
    nolttest::LogCollector logs;
    BulkRun run(bottleneck());
    ASSERT_TRUE(run.link.ok);
    while (run.elapsed() < 2000000) run.step();
    uint64_t before = run.received;
    ASSERT_GT(before, 0u);
    run.link.dropNext(1 << 30);
    while (run.link.a.bm->sk.ca_state != NOLT_CA_LOSS && run.elapsed() < 4000000) run.step();
    EXPECT_EQ(run.link.a.bm->sk.ca_state, NOLT_CA_LOSS);
    EXPECT_EQ(run.bbr()->prev_ca_state, static_cast<unsigned>(NOLT_CA_LOSS));
    EXPECT_LE(run.link.a.bm->sk.snd_cwnd, nolt_sockpk_in_flight(&run.link.a.bm->sk) + 1);
    EXPECT_GT(run.bbr()->prior_cwnd, 7u);
    run.link.dropNext(0);
    uint64_t resumed = run.received;
    while (run.elapsed() < 8000000) run.step();
    EXPECT_GT(run.received - resumed, 2000000u);  // goes on: megabytes more within 4 s
    EXPECT_EQ(run.link.a.conn.state.load(), NOLT_STATUS_CONNECTED);
}

}  // namespace
