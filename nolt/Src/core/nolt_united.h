// The library's process-wide state, its reference-counted start and stop,
// and the connection lookup every flat call goes through.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "core/nolt_internal.h"

struct nolt_id_hash_t;
struct sockaddr;

struct nolt_united_t {
    std::atomic<int> init_count;
    int hash_buckets;               // 65536
    std::atomic<int> default_mss;   // global configuration 2, 1316 at load
    nolt_epoll_united_t *epoll;
    nolt_id_hash_t *socket_hash;
    nolt_idmap_t *hsconn_map;       // (sysfd << 32 | session cid) -> connection, locked
    nolt_iopool_t *iopool;
    nolt_random_t *random;
    nolt_link_priority_t *link_priority;
    nolt_engine_mgnt_t *engine_mgnt;
    nolt_handshake_mgnt_t *handshake_mgnt;
    uint8_t block[96];              // cleared after every first start
    std::atomic<uint8_t> p2p_0rtt_enabled;
    std::atomic<uint8_t> debug_once;
};

extern nolt_united_t nolt_united;

// Start, stop and global configuration run under this lock.
std::mutex &nolt_united_config_lock();

inline bool nolt_united_ready() { return nolt_united.init_count.load() > 0; }

// The internal start (every manager, in order; on failure what was built is
// released in reverse) and stop. 0 or -1.
int nolt_united_start(const nolt_init_config_t *config);
void nolt_united_stop(void);

// Inserts a new connection into the socket hash: 0, or -2011.
int nolt_united_conn_add(int32_t noltfd, nolt_connection_t *conn);
// Removes a noltfd from the hash at once and gives back the hash's use of
// its connection. 0, or -2010 when it is not there.
int nolt_united_conn_unhook(int32_t noltfd);

// Finds a connection and takes a use of it (give it back with
// nolt_connection_put). Null with *err -2010 (unknown), -2006 (broken) or
// -2008 (closed); `function` non-null logs the not-found line under it.
nolt_connection_t *nolt_united_lookup(int32_t noltfd, int *err, const char *function);
// The state of a noltfd as nolt_getsockstatus reports it (8 when unknown).
int nolt_united_state_of(int32_t noltfd);
// That state for every connection of the socket hash at once: counts[state]
// is how many are in it, for states below `count` (all 0 when the library
// is not running).
void nolt_united_state_counts(int *counts, int count);

// An ICMP port unreachable came on system socket `sysfd` for `dest`: every
// connection that sends through that socket to that address counts it
// (nolt_connection_note_refusal); no other. The number that did.
int nolt_united_peer_refused(int sysfd, const struct sockaddr *dest, int destlen);

// The handshake map (key (sysfd << 32) | id).
int nolt_united_hsconn_add(int sysfd, uint32_t session_cid, nolt_connection_t *conn);
nolt_connection_t *nolt_united_hsconn_find(int sysfd, uint32_t id);
nolt_connection_t *nolt_united_hsconn_find_call(int sysfd, uint32_t id, void (*function)(void *conn, void *arg),
                                                void *arg);
void nolt_united_hsconn_remove(int sysfd, uint32_t id);

// 32 random bits of the library's source (the fallback when it fails).
uint32_t nolt_united_random_u32(void);

// The console command interface is absent: both log a warning and fail.
int nolt_console_register_cmd(void);
int nolt_console_unregister_cmd(void);
