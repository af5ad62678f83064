// The congestion-control frame: an operations table per algorithm, copied
// into each connection's control object, and the shared-state reset.
#pragma once
#include <stdint.h>

#include "ccctrl/nolt_sockpk.h"

struct nolt_ccctrl_t;

struct nolt_ccctrl_ops_t {
    const char *name;
    uint32_t reserved;   // 0
    uint32_t priv_size;  // bytes of the algorithm's private state
    void (*init)(nolt_sockpk_t *sk);
    void (*release)(nolt_sockpk_t *sk);
    uint32_t (*ssthresh)(nolt_sockpk_t *sk);
    void (*cong_avoid)(nolt_sockpk_t *sk, int32_t ack, uint32_t acked);
    void (*set_state)(nolt_sockpk_t *sk, uint8_t new_state);
    uint32_t (*cwnd_event)(nolt_sockpk_t *sk, int event);
    void (*in_ack_event)(nolt_sockpk_t *sk, uint32_t flags);
    uint32_t (*undo_cwnd)(nolt_sockpk_t *sk);
    void (*pkts_acked)(nolt_sockpk_t *sk, const rate_sample *rs);
    uint32_t (*min_tso_segs)(nolt_sockpk_t *sk);
    uint32_t (*sndbuf_expand)(nolt_sockpk_t *sk);
    void (*cong_control)(nolt_sockpk_t *sk, const rate_sample *rs);
    void *spare;
    nolt_ccctrl_t *owner;  // set in the copy: the control object itself
};

// NOLT_CC_TEST is never chosen by a connection on its own: a test (or a
// benchmark) pins it, with the table it registered for it.
enum { NOLT_CC_NATIVE = 1, NOLT_CC_BBR2 = 3, NOLT_CC_TEST = 126 };

struct nolt_ccctrl_t {
    int id;  // NOLT_CC_NATIVE, NOLT_CC_BBR2 or NOLT_CC_TEST
    nolt_ccctrl_ops_t ops;
    nolt_sockpk_t *sk;
};

// Id 3 picks BBRv2, NOLT_CC_TEST the registered test table (the native one
// while none is); any other id the native table, stored as id 1. 0, or -1
// when the private block cannot be allocated.
int nolt_ccctrl_init(nolt_ccctrl_t *ctl, nolt_sockpk_t *sk, int id);
void nolt_ccctrl_exit(nolt_ccctrl_t *ctl);

// The id a connection's transfer manager asks for: the pinned one when
// set, else BBRv2 for header version 2 and the native control otherwise.
int nolt_ccctrl_choose(int hdr_version);
// Pins the id every new connection gets (0 ends the pin). Internal only,
// for tests and benchmarks: nothing is exported for it.
void nolt_ccctrl_pin(int id);
// Registers the table NOLT_CC_TEST selects; null selects the native one.
void nolt_ccctrl_register_test(const nolt_ccctrl_ops_t *ops);

extern const nolt_ccctrl_ops_t nolt_native_ops;
