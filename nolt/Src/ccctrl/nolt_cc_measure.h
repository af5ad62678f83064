// Measurements every congestion control relies on: the smoothed RTT
// estimator, the windowed minimum RTT, RACK state and delivery-rate
// sampling, after the published Linux TCP code (minimum RTO variance
// 200 us; minimum window 300 ms of the clock's low 32 bits).
#pragma once
#include <stdint.h>

#include "ccctrl/nolt_sockpk.h"

struct nolt_pkt_t;

enum { NOLT_RTO_MIN_VAR_US = 200, NOLT_MINRTT_WINDOW_US = 300000 };

void nolt_rtt_estimator(nolt_sockpk_t *sk, int64_t sample_us);
void nolt_rtt_min_update(nolt_sockpk_t *sk, uint32_t sample_us);
inline uint32_t nolt_rtt_min(const nolt_sockpk_t *sk) { return sk->rtt_min.s[0].v; }
// The sender's RTT update of an ACK or NAK sample: minimum filter,
// estimator, then RTT, variance and RTO (at most 120 s). 0 does nothing.
void nolt_sockpk_ack_update_rtt(nolt_sockpk_t *sk, uint64_t sample_us);
// Resets the filter: three samples {time, 0x7FFFFFFF}.
void nolt_rtt_min_reset(nolt_sockpk_t *sk, uint32_t t);

uint32_t nolt_rack_reo_wnd(const nolt_sockpk_t *sk);
void nolt_rack_advance(nolt_sockpk_t *sk, uint8_t state_flags, int32_t seq, uint64_t send_time);
// True when a packet sent at t1 with number seq1 left after the one of (t2, seq2).
bool nolt_rack_sent_after(uint64_t t1, uint64_t t2, int32_t seq1, int32_t seq2);

void nolt_rate_skb_sent(nolt_sockpk_t *sk, nolt_pkt_t *pkt);
void nolt_rate_skb_delivered(nolt_sockpk_t *sk, nolt_pkt_t *pkt, rate_sample *rs);
void nolt_rate_gen(nolt_sockpk_t *sk, uint32_t delivered, uint32_t lost, rate_sample *rs);
// Marks the samples from now on application-limited when the sender has
// nothing to send: nothing unsent and no lost packet waiting (a buffer full
// of packets behind lost ones is not the application's limit).
void nolt_rate_check_app_limited(nolt_sockpk_t *sk, bool nothing_to_send);
uint64_t nolt_rate_sample_bw(const rate_sample *rs);
