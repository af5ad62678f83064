/*
 * Recycles packet objects through a circular list guarded by the pool's lock. Packets are taken
 * from the front and returned at the back; when the list is empty, nolt_buff_pool_apply_pkt
 * allocates instead. A packet handed out is unlinked and belongs to the caller until it is
 * recycled or freed. The heap calls for packets and the clearing are done outside the lock to keep
 * it short.
 */
#include "core/nolt_buff_pool.h"

#include <errno.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"

namespace {

// The caller must hold the lock, or be the pool's last user as in nolt_buff_pool_destroy.
nolt_pkt_t *unlinkFirst(nolt_buff_pool_t *pool) {
    nolt_pkt_t *pkt = pool->first;
    if (pkt == nullptr) return nullptr;
    // A packet that is its own neighbour is the only one, so the list becomes empty.
    if (pkt->pool_next == pkt) {
        pool->first = nullptr;
    } else {
        pkt->pool_prev->pool_next = pkt->pool_next;
        pkt->pool_next->pool_prev = pkt->pool_prev;
        pool->first = pkt->pool_next;
    }
    pkt->pool_prev = pkt->pool_next = nullptr;
    --pool->count;
    return pkt;
}

void appendLast(nolt_buff_pool_t *pool, nolt_pkt_t *pkt) {
    if (pool->first == nullptr) {
        pkt->pool_prev = pkt->pool_next = pkt;
        pool->first = pkt;
    } else {
        // In a circular list the last packet is the one before the first, so no tail pointer is
        // needed.
        nolt_pkt_t *last = pool->first->pool_prev;
        pkt->pool_prev = last;
        pkt->pool_next = pool->first;
        last->pool_next = pkt;
        pool->first->pool_prev = pkt;
    }
    ++pool->count;
}

}  // namespace

nolt_buff_pool_t *nolt_buff_pool_init(void) {
    auto *pool = nolt_calloc_one<nolt_buff_pool_t>();
    if (pool == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d, %s", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    pool->hdr_version = 1;
    pool->lock = nolt_mutex_create();
    if (pool->lock == nullptr) {
        nolt_free(pool);
        return nullptr;
    }
    return pool;
}

nolt_pkt_t *nolt_buff_pool_apply_pkt(nolt_buff_pool_t *pool, int full_clear) {
    nolt_pkt_t *pkt;
    int count, version;
    {
        nolt_lock_guard guard(pool->lock);
        pkt = unlinkFirst(pool);
        // Count and version are copied under the lock because both are used after it is released.
        count = pool->count;
        version = pool->hdr_version;
    }
    if (pkt == nullptr) {
        pkt = static_cast<nolt_pkt_t *>(nolt_malloc(sizeof(nolt_pkt_t)));
        if (pkt == nullptr) {
            char reason[128];
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_rcvbuf_apply_buf curr:%d, malloc error %d, %s\n", count,
                     nolt_wsa_from_errno(ENOMEM), nolt_error_text(ENOMEM, reason, sizeof(reason)));
            return nullptr;
        }
        // Fresh memory has undefined contents, so the whole object is cleared whatever the caller
        // asked for.
        full_clear = 1;
    }
    // Clearing comes before nolt_pkt_reset, which would otherwise have its settings wiped.
    if (full_clear) memset(pkt, 0, sizeof(*pkt));
    nolt_pkt_reset(pkt);
    if (!full_clear) memset(pkt->buf, 0, 28);
    pkt->version = static_cast<uint8_t>(version);
    return pkt;
}

nolt_pkt_t *nolt_buff_pool_take(nolt_buff_pool_t *pool) {
    nolt_lock_guard guard(pool->lock);
    return unlinkFirst(pool);
}

void nolt_buff_pool_recycle(nolt_buff_pool_t *pool, nolt_pkt_t *pkt) {
    if (pkt == nullptr) return;
    {
        nolt_lock_guard guard(pool->lock);
        // Checked before appending, so a list of 100 still accepts one more and holds 101; the
        // next packet is freed.
        if (pool->count <= NOLT_POOL_KEEP_LIMIT) {
            appendLast(pool, pkt);
            return;
        }
    }
    nolt_free(pkt);
}

void nolt_buff_pool_set_version(nolt_buff_pool_t *pool, int hdr_version) {
    nolt_lock_guard guard(pool->lock);
    pool->hdr_version = hdr_version;
}

// Frees only the packets in the list. Those handed out must be dealt with by their holders, and
// nobody may use the pool any more.
void nolt_buff_pool_destroy(nolt_buff_pool_t *pool) {
    if (pool == nullptr) return;
    while (nolt_pkt_t *pkt = unlinkFirst(pool)) nolt_free(pkt);
    nolt_mutex_destroy(pool->lock);
    nolt_free(pool);
}
