// BBRv2: the model-based congestion control of version-2 connections.
// Bandwidth is in packets per microsecond scaled by 2^24, gains in 1/256,
// volumes in packets of the shared state's MSS, times in microseconds of
// the library clock.
#pragma once
#include <stdint.h>

#include "ccctrl/nolt_ccctrl.h"

enum {
    NOLT_BBR_SCALE = 8,
    NOLT_BBR_UNIT = 1 << NOLT_BBR_SCALE,
    NOLT_BBR_BW_SCALE = 24,
};

// Modes (3 bits) and the phases of PROBE_BW (cycle_idx, 3 bits).
enum nolt_bbr2_mode { NOLT_BBR_STARTUP = 0, NOLT_BBR_DRAIN = 1, NOLT_BBR_PROBE_BW = 2, NOLT_BBR_PROBE_RTT = 3 };
enum nolt_bbr2_phase { NOLT_BBR_BW_PROBE_UP = 0, NOLT_BBR_BW_PROBE_DOWN = 1, NOLT_BBR_BW_PROBE_CRUISE = 2,
                       NOLT_BBR_BW_PROBE_REFILL = 3 };
// Where the ACKs stand relative to a bandwidth probe (ack_phase, 3 bits).
enum nolt_bbr2_ack_phase { NOLT_BBR_ACKS_INIT = 0, NOLT_BBR_ACKS_REFILLING = 1, NOLT_BBR_ACKS_PROBE_STARTING = 2,
                           NOLT_BBR_ACKS_PROBE_FEEDBACK = 3, NOLT_BBR_ACKS_PROBE_STOPPING = 4 };

// The parameters each connection copies at init, clipped to these widths.
struct nolt_bbr2_params_t {
    uint32_t high_gain : 11, drain_gain : 10, cwnd_gain : 11;
    uint32_t cwnd_min_target : 4, min_rtt_win_sec : 5, probe_rtt_mode_ms : 9, full_bw_cnt : 3, cwnd_tso_budget : 1,
        unused_a : 6, drain_to_target : 1, precise_ece_ack : 1, extra_acked_in_startup : 1, fast_path : 1;
    uint32_t probe_rtt_win_ms : 14, refill_add_inc : 2, probe_rtt_cwnd_gain : 8, bw_probe_max_rounds : 8;
    uint32_t full_bw_thresh : 10, startup_cwnd_gain : 11, bw_probe_pif_gain : 9, usage_based_cwnd : 1, undo : 1;
    uint16_t pacing_gain[8];  // 10 bits used each
    uint32_t extra_acked_gain : 11, extra_acked_win_rtts : 5, tso_rtt_shift : 4, bw_probe_rand_rounds : 4,
        full_loss_cnt : 4, full_ecn_cnt : 2, fast_ack_mode : 2;
    uint32_t beta : 8, ecn_alpha_gain : 8, ecn_factor : 8, ecn_thresh : 8;
    uint32_t ecn_alpha_init : 9, ecn_reprobe_gain : 9, bw_probe_reno_gain : 9, unused_b : 5;
    uint32_t ecn_max_rtt_us : 19, unused_c : 5, loss_thresh : 8;
    uint32_t bw_probe_base_us : 26, unused_d : 6;
    uint32_t bw_probe_rand_us : 20, inflight_headroom : 8, unused_e : 4;
};

// The private state of one connection.
struct nolt_bbr2_t {
    uint32_t min_rtt_us;            // minimum RTT of the model
    uint32_t min_rtt_stamp;         // low 32 bits of the clock when it was taken
    uint32_t probe_rtt_done_stamp;  // end of PROBE_RTT's hold, 0: not started
    uint32_t probe_rtt_min_us;      // minimum RTT of the PROBE_RTT window
    uint32_t probe_rtt_min_stamp;
    uint32_t next_rtt_delivered;    // `delivered` that ends the current round
    uint32_t prior_rcv_nxt;
    uint64_t cycle_mstamp;          // start of the current PROBE_BW phase
    uint32_t mode : 3, prev_ca_state : 3, packet_conservation : 1, round_start : 1, ce_state : 1,
        bw_probe_up_rounds : 5, try_fast_path : 1, unused_a : 11, idle_restart : 1, probe_rtt_round_done : 1,
        cycle_idx : 3, has_seen_rtt : 1;
    uint32_t pacing_gain : 11, cwnd_gain : 11, full_bw_reached : 1, full_bw_cnt : 2, init_cwnd : 7;
    uint32_t prior_cwnd;            // the last good cwnd, restored after recovery and PROBE_RTT
    uint32_t full_bw;               // the bandwidth STARTUP last grew to

    // ACK aggregation.
    uint64_t ack_epoch_mstamp;
    uint16_t extra_acked[2];        // max filter over two windows of extra_acked_win_rtts rounds
    uint32_t ack_epoch_acked : 20, extra_acked_win_rtts : 5, extra_acked_win_idx : 1, unused_c : 6;

    // Loss and bounds.
    uint32_t loss_round_delivered;  // `delivered` that ends the current loss round
    uint32_t undo_bw_lo, undo_inflight_lo, undo_inflight_hi;
    uint32_t bw_latest;             // max bandwidth of the latest round
    uint32_t bw_lo;                 // short-term bound, ~0: none
    uint32_t bw_hi[2];              // max bandwidth of the previous and the current probe cycle
    uint32_t inflight_latest;       // max delivered of the latest round
    uint32_t inflight_lo;           // short-term bound, ~0: none
    uint32_t inflight_hi;           // long-term bound, ~0: none
    uint32_t bw_probe_up_cnt;       // ACKed packets per inflight_hi increment in UP
    uint32_t bw_probe_up_acks;
    uint32_t probe_wait_us;         // wait in DOWN/CRUISE before the next probe
    uint32_t ecn_eligible : 1, ecn_alpha : 9, bw_probe_samples : 1, prev_probe_too_high : 1,
        stopped_risky_probe : 1, rounds_since_probe : 8, loss_round_start : 1, loss_in_round : 1,
        ecn_in_round : 1, ack_phase : 3, loss_events_in_round : 4, initialized : 1;
    uint32_t alpha_last_delivered;
    uint32_t alpha_last_delivered_ce;
    nolt_bbr2_params_t params;
};

extern const nolt_ccctrl_ops_t nolt_bbr2_ops;

// Module-wide parameters, each clipped to its field when init copies it.
extern int nolt_bbr2_beta, nolt_bbr2_ecn_alpha_gain, nolt_bbr2_ecn_alpha_init, nolt_bbr2_ecn_factor,
    nolt_bbr2_ecn_thresh, nolt_bbr2_ecn_max_rtt_us, nolt_bbr2_ecn_reprobe_gain, nolt_bbr2_loss_thresh,
    nolt_bbr2_full_loss_cnt, nolt_bbr2_full_ecn_cnt, nolt_bbr2_inflight_headroom, nolt_bbr2_bw_probe_pif_gain,
    nolt_bbr2_bw_probe_reno_gain, nolt_bbr2_bw_probe_max_rounds, nolt_bbr2_bw_probe_rand_rounds,
    nolt_bbr2_bw_probe_base_us, nolt_bbr2_bw_probe_rand_us, nolt_bbr2_undo, nolt_bbr2_fast_ack_mode,
    nolt_bbr2_fast_path, nolt_bbr2_refill_add_inc;

// The slots, for tests and the table.
void nolt_bbr2_init(nolt_sockpk_t *sk);
void nolt_bbr2_main(nolt_sockpk_t *sk, const rate_sample *rs);
void nolt_bbr2_set_state(nolt_sockpk_t *sk, uint8_t new_state);
uint32_t nolt_bbr2_ssthresh(nolt_sockpk_t *sk);
uint32_t nolt_bbr2_cwnd_event(nolt_sockpk_t *sk, int event);
uint32_t nolt_bbr2_undo_cwnd(nolt_sockpk_t *sk);
uint32_t nolt_bbr2_min_tso_segs(nolt_sockpk_t *sk);
uint32_t nolt_bbr2_sndbuf_expand(nolt_sockpk_t *sk);

// Model read-outs (tests, benchmark traces).
uint32_t nolt_bbr2_max_bw(const nolt_sockpk_t *sk);
uint32_t nolt_bbr2_bw(const nolt_sockpk_t *sk);
// Packets for gain x the bandwidth-delay product (initial window without an RTT).
uint32_t nolt_bbr2_bdp(const nolt_sockpk_t *sk, uint32_t bw, int gain);
// Draws the wait before the next bandwidth probe (what entering DOWN does).
void nolt_bbr2_pick_probe_wait(nolt_sockpk_t *sk);
