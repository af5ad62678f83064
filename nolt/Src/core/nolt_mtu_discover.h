// Path-MTU discovery: a connected connection raises the payload size of its
// data packets above the one it started with by sending padded probes
// (control type 11) and waiting for their acknowledgements (type 12).
// Everything runs on the receive thread that owns the connection (its
// timer and its control packets); `actual` is also read by user threads.
//
// On a UDP socket shared by a main connection (srcid 0xFFFFFFFF) and its
// sub-links, only the main connection probes; its result is copied to the
// sub-links in its sub-connection map (under its sub-connection lock).
#pragma once
#include <stdint.h>

#include <atomic>

struct nolt_connection_t;

enum { NOLT_PMTUD_BASE = 0, NOLT_PMTUD_SEARCH = 1, NOLT_PMTUD_COMPLETE = 2, NOLT_PMTUD_DISABLED = 3 };

struct nolt_dplpmtud_t {
    nolt_connection_t *conn;
    uint64_t next_time;
    std::atomic<uint8_t> state;
    uint8_t failed;         // probes sent since the last success or lowering of the maximum
    int probe_size;         // payload bytes of the probe in flight
    uint32_t probe_id;      // starts random; +1 on every success and every lowering
    int maximum;            // 0: the default maximum applies
    int base_size;
    std::atomic<int> actual;  // the largest payload size confirmed so far
};

// probing: state base, else disabled. Null after its log line.
nolt_dplpmtud_t *nolt_dplpmtud_init(nolt_connection_t *conn, bool probing);
void nolt_dplpmtud_free(nolt_dplpmtud_t *self);
// At the start of a connect: the discovery object when option 12 or 13 is
// set, the main connection's sub-connection map, a sub-link's place in its
// main connection's map. 0 or -1004.
int nolt_dplpmtud_enable_opt(nolt_connection_t *conn);
// Connection timer, every tick while connected.
void nolt_dplpmtud_check_mtu_probe(nolt_dplpmtud_t *self, uint64_t now);
void nolt_dplpmtud_exec_search(nolt_dplpmtud_t *self, uint64_t now);
// A type-12 packet: its first body word.
void nolt_dplpmtud_set_actualMSS(nolt_dplpmtud_t *self, uint32_t probe_id);
// 0 with the current payload size; -1 for a null object.
int nolt_dplpmtud_get_actual(const nolt_dplpmtud_t *self, int *out);
// The payload size data should use now, 0 while the base is not taken yet.
int nolt_dplpmtud_payload(const nolt_dplpmtud_t *self);

// Sub-links: join / leave the main connection registered on the same
// system socket. A missing main connection is logged.
void nolt_conn_main_bind_sub(nolt_connection_t *sub, int sysfd);
void nolt_conn_main_unbind_sub(nolt_connection_t *sub, int sysfd);
bool nolt_conn_is_sub_link(const nolt_connection_t *conn);
