// The packet windows: arrival intervals and probe-pair intervals with a
// median filter, giving the receive speed and the bandwidth estimate that
// ACKs report. Receive thread only.
#pragma once
#include <stdint.h>

struct nolt_pktwnd_t {
    int arrival_size;  // 17 in use
    int *arrival;      // intervals, 1000000 at creation
    int *arrival_scratch;
    int arrival_index;
    int probe_size;    // 65 in use
    int *probe;        // intervals, 1000 at creation
    int *probe_scratch;
    int probe_index;
    uint64_t last_arrival;  // 0 until the first packet
    uint64_t probe_start;
};

nolt_pktwnd_t *nolt_pktwnd_init(int arrival_size, int probe_size);
nolt_pktwnd_t *nolt_pktwnd_init_def(void);
void nolt_pktwnd_on_arrival(nolt_pktwnd_t *wnd, uint64_t now);
// A packet whose number ends in binary 0000 opens a probe pair (probe1),
// one ending in 0001 closes it (probe2).
void nolt_pktwnd_probe1(nolt_pktwnd_t *wnd, uint64_t now);
void nolt_pktwnd_probe2(nolt_pktwnd_t *wnd, uint64_t now);
// Packets per second, or 0.
int nolt_pktwnd_recv_speed(nolt_pktwnd_t *wnd);
int nolt_pktwnd_bandwidth(nolt_pktwnd_t *wnd);
// The element at index (n - 1) / 2 of the sorted values, found by
// partitioning `values` in place; -1 for null or n < 1.
int nolt_median_value(int *values, int n);
void nolt_pktwnd_destroy(nolt_pktwnd_t *wnd);
