// The native rate control ("NOLT"): a rate-based control that sets the
// interval between packets and a congestion window from the peer's
// reported rates. Rates in packets per second, periods in microseconds.
#pragma once
#include <stdint.h>

#include "ccctrl/nolt_sockpk.h"

enum { NOLT_NATIVE_RC_INTERVAL_US = 10000, NOLT_NATIVE_LOSS_AVG_INTERVAL_US = 2000000 };

struct nolt_native_cc_t {
    uint64_t last_rc_time;
    uint8_t slow_start;
    int32_t last_ack;
    uint8_t loss;
    int32_t last_dec_seq;
    double window;
    double last_dec_period;
    double period;
    int nak_count;
    int dec_spacing;
    int avg_nak_count;
    int dec_count;
    double increase;
    // Loss-rate average (bookkeeping only).
    double loss_avg;
    uint64_t loss_avg_time;
    uint32_t snap_delivered;
    uint32_t snap_lost;
    uint32_t snap_naks;
    uint64_t snap_sent;
};

// The rate increase for a spare bandwidth of b packets per second.
double nolt_native_increase(int64_t b, uint32_t mss);
