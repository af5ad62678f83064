// BBRv2 internals shared by the slots (nolt_cc_bbr2.cpp) and the path
// model with its state machine (nolt_cc_bbr2_model.cpp).
#pragma once
#include <stdint.h>

#include "ccctrl/nolt_cc_bbr2.h"

namespace nolt_bbr2 {

constexpr uint32_t kUnbounded = ~0u;          // bw_lo, inflight_lo, inflight_hi without a bound
constexpr uint32_t kRttUnknown = 0x7FFFFFFF;  // the minimum filter before any sample

// What one ACK or NAK brings to the model.
struct Ack {
    const rate_sample *rs;
    uint32_t sample_bw;      // delivery rate of the sample, 0 when it has none
    bool probe_rtt_expired;  // the PROBE_RTT minimum is older than its window
};

inline nolt_bbr2_t *state(const nolt_sockpk_t *sk) { return static_cast<nolt_bbr2_t *>(sk->priv); }
inline uint32_t now32(const nolt_sockpk_t *sk) { return static_cast<uint32_t>(sk->now); }
// a is later than b on the 32-bit clock or counter.
inline bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool notBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
inline uint32_t min32(uint64_t a, uint64_t b) {
    uint64_t m = a < b ? a : b;
    return m > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
}
inline uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

uint32_t maxBw(const nolt_bbr2_t *b);
uint32_t bw(const nolt_bbr2_t *b);
uint32_t inflightNow(const nolt_sockpk_t *sk);
uint32_t sendQuantum(const nolt_sockpk_t *sk);
uint32_t quantizationBudget(const nolt_sockpk_t *sk, uint32_t inflight);
uint32_t inflight(const nolt_sockpk_t *sk, uint32_t bw, int gain);
uint32_t inflightWithHeadroom(const nolt_sockpk_t *sk);
uint32_t probeRttCwnd(const nolt_sockpk_t *sk);
uint32_t aggregationCwnd(const nolt_sockpk_t *sk);
uint32_t saveCwnd(const nolt_sockpk_t *sk);

void resetCongestionSignals(nolt_bbr2_t *b);
void resetLowerBounds(nolt_bbr2_t *b);
void startRound(nolt_sockpk_t *sk);

// The per-ACK model and state steps, in the order the main function runs them.
void updateLatestDeliverySignals(nolt_sockpk_t *sk, const Ack &ack);
void updateCongestionSignals(nolt_sockpk_t *sk, const Ack &ack);
void updateAckAggregation(nolt_sockpk_t *sk, const Ack &ack);
void checkStartupDone(nolt_sockpk_t *sk, const Ack &ack);
void checkDrain(nolt_sockpk_t *sk);
void updateProbeBwCyclePhase(nolt_sockpk_t *sk, const Ack &ack);
void updateMinRtt(nolt_sockpk_t *sk, Ack &ack);
void checkProbeRtt(nolt_sockpk_t *sk, const Ack &ack);
void advanceLatestDeliverySignals(nolt_sockpk_t *sk, const Ack &ack);
void updateGains(nolt_bbr2_t *b);

}  // namespace nolt_bbr2
