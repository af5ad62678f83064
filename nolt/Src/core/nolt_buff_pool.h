// A connection's pool of packet objects: freed packets are kept (at most
// 101) and handed out again, so the data path allocates nothing once warm.
#pragma once
#include "core/nolt_pkt.h"

struct nolt_mutex_t;

struct nolt_buff_pool_t {
    nolt_pkt_t *first;  // circular doubly linked through pool_prev / pool_next
    int count;
    int hdr_version;    // what new packets take
    nolt_mutex_t *lock;
};

enum { NOLT_POOL_KEEP_LIMIT = 100 };  // a recycle into a list above this frees the packet

nolt_buff_pool_t *nolt_buff_pool_init(void);
// The first free packet, cleared (whole object with full_clear, else the
// descriptor and the first 28 wire bytes), or a new one; null when none
// can be allocated.
nolt_pkt_t *nolt_buff_pool_apply_pkt(nolt_buff_pool_t *pool, int full_clear);
// The first free packet as it is, or null; never allocates.
nolt_pkt_t *nolt_buff_pool_take(nolt_buff_pool_t *pool);
void nolt_buff_pool_recycle(nolt_buff_pool_t *pool, nolt_pkt_t *pkt);
void nolt_buff_pool_set_version(nolt_buff_pool_t *pool, int hdr_version);
void nolt_buff_pool_destroy(nolt_buff_pool_t *pool);
