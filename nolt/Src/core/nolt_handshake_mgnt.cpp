/*
 * Each 0-RTT token moves from absent to live, when nolt_handshake_ortt_add ties it to a
 * connection, and to spent, when nolt_handshake_ortt_remove_impl cuts that tie.
 * nolt_handshake_ortt_check sorts a repeated request by these stages, and nolt_handshake_ortt_find
 * turns a live token into a held connection. Expired records have no timer: they go when check or
 * add meets their token, or when a full map is swept for room. These functions take the manager
 * from nolt_united, fail when it is null and touch the map only under its lock.
 */
#include "core/nolt_handshake_mgnt.h"

#include <errno.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_united.h"

namespace {

void freeRecord(void *value) { nolt_free(value); }

nolt_handshake_ortt_record_t *recordOf(nolt_handshake_mgnt_t *self, uint64_t token) {
    nolt_idmap_node_t *node = nolt_idmap_find(self->records, token);
    return node != nullptr ? static_cast<nolt_handshake_ortt_record_t *>(node->value) : nullptr;
}

// A live record does not expire. One spent at 5,000,000 us still counts as spent at 65,000,000 and
// is expired from 65,000,001 on.
bool expired(const nolt_handshake_ortt_record_t *r, uint64_t now) {
    return r->conn == nullptr && r->spent_at + NOLT_ORTT_SPENT_LIFETIME_US < now;
}

// A spent record past its 60 s counts as absent. Under the lock.
nolt_handshake_ortt_record_t *liveOrSpent(nolt_handshake_mgnt_t *self, uint64_t token, uint64_t now) {
    nolt_handshake_ortt_record_t *r = recordOf(self, token);
    if (r != nullptr && expired(r, now)) {
        nolt_idmap_erase(self->records, token);
        nolt_free(r);
        return nullptr;
    }
    return r;
}

bool matches(const nolt_handshake_ortt_record_t *r, const nolt_ortt_block_t *block) {
    return r->isn == block->isn && r->peer_fd == block->noltfd;
}

// Under the lock.
bool hasRoom(nolt_handshake_mgnt_t *self) {
    // The whole map is walked only when it is full, so the usual call costs one count.
    if (nolt_idmap_count(self->records) < NOLT_ORTT_RECORDS_MAX) return true;
    uint64_t now = nolt_now_us();
    for (nolt_idmap_node_t *n = nolt_idmap_first(self->records); n != nullptr;) {
        // Taken before the erase, since the current node is gone afterwards.
        nolt_idmap_node_t *next = nolt_idmap_next(self->records, n);
        auto *r = static_cast<nolt_handshake_ortt_record_t *>(n->value);
        if (expired(r, now)) {
            nolt_idmap_erase_node(self->records, n);
            nolt_free(r);
        }
        n = next;
    }
    // Counted again after the sweep: a map full of live or recently spent tokens still has no
    // room.
    return nolt_idmap_count(self->records) < NOLT_ORTT_RECORDS_MAX;
}

}  // namespace

nolt_handshake_mgnt_t *nolt_handshake_mgnt_init(void) {
    auto *self = nolt_calloc_one<nolt_handshake_mgnt_t>();
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s calloc error %d, %s", "nolt_handshake_mgnt_init", ENOMEM, strerror(ENOMEM));
        return nullptr;
    }
    self->records = nolt_idmap_init(0);
    if (self->records == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s fdmap init error\n", "nolt_handshake_mgnt_init");
        nolt_handshake_mgnt_free(self);
        return nullptr;
    }
    self->lock = nolt_mutex_create();
    if (self->lock == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s mutex create error\n", "nolt_handshake_mgnt_init");
        nolt_handshake_mgnt_free(self);
        return nullptr;
    }
    return self;
}

// Also called by nolt_handshake_mgnt_init for a half-built manager, whose records or lock is then
// still null from the zeroed allocation. It frees the records but not the connections they name.
void nolt_handshake_mgnt_free(nolt_handshake_mgnt_t *self) {
    if (self == nullptr) return;
    nolt_idmap_destroy(self->records, freeRecord);
    nolt_mutex_destroy(self->lock);
    nolt_free(self);
}

int nolt_handshake_ortt_check(uint64_t token, const nolt_ortt_block_t *block) {
    nolt_handshake_mgnt_t *self = nolt_united.handshake_mgnt;
    if (self == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    nolt_handshake_ortt_record_t *r = liveOrSpent(self, token, nolt_now_us());
    if (r == nullptr) return 0;
    // Tested before the block is compared, so a spent token is reported as spent whatever ISN or
    // noltfd comes with it.
    if (r->conn == nullptr) return NOLT_ORTT_CHECK_SPENT;
    if (!matches(r, block)) return NOLT_ORTT_CHECK_MISMATCH;
    // A record starts with a count of 1 for the request that created it, so the first repeat
    // returns 2.
    return static_cast<int>(++r->count);
}

// Stores a new live record or counts a repeat of a matching one. With a null conn it can only do
// the latter; a new record needs a connection.
int nolt_handshake_ortt_add(uint64_t token, nolt_connection_t *conn, const nolt_ortt_block_t *block) {
    nolt_handshake_mgnt_t *self = nolt_united.handshake_mgnt;
    if (self == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    nolt_handshake_ortt_record_t *r = liveOrSpent(self, token, nolt_now_us());
    if (r != nullptr) {
        // A spent token gives the mismatch value here, not the separate one that
        // nolt_handshake_ortt_check returns. A record of a different connection is left untouched,
        // so the first one to store a token keeps it.
        if (r->conn == nullptr || (conn != nullptr && r->conn != conn) || !matches(r, block)) {
            return NOLT_ORTT_CHECK_MISMATCH;
        }
        return static_cast<int>(++r->count);
    }
    if (conn == nullptr || !hasRoom(self)) return -1;
    r = nolt_calloc_one<nolt_handshake_ortt_record_t>();
    if (r == nullptr) return -1;
    *r = nolt_handshake_ortt_record_t{conn, conn->id, block->noltfd, block->isn, 1, 0};
    // The map did not take the record, so it is still owned here and must be freed.
    if (nolt_idmap_insert(self->records, token, r) != 0) {
        nolt_free(r);
        return -1;
    }
    return 0;
}

nolt_connection_t *nolt_handshake_ortt_find(uint64_t token) {
    nolt_handshake_mgnt_t *self = nolt_united.handshake_mgnt;
    if (self == nullptr) return nullptr;
    uint32_t id = 0;
    nolt_connection_t *recorded = nullptr;
    {
        nolt_lock_guard guard(self->lock);
        nolt_handshake_ortt_record_t *r = recordOf(self, token);
        if (r == nullptr || r->conn == nullptr) return nullptr;
        // The id and the pointer are copied out so that the socket lookup runs without the
        // manager's lock. The pointer is afterwards compared but not followed, because its
        // connection may be gone by then.
        id = r->conn_id;
        recorded = r->conn;
    }
    // The socket hash hands out a use safely; a connection being released is not found.
    nolt_connection_t *conn = nolt_united_lookup(static_cast<int32_t>(id), nullptr, nullptr);
    // The id may by now belong to another connection. The use obtained by the lookup must then be
    // given back before null is returned.
    if (conn != nullptr && conn != recorded) {
        nolt_connection_put(conn);
        return nullptr;
    }
    return conn;
}

int nolt_handshake_ortt_remove_impl(uint64_t token, nolt_connection_t *conn) {
    nolt_handshake_mgnt_t *self = nolt_united.handshake_mgnt;
    if (self == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    nolt_handshake_ortt_record_t *r = recordOf(self, token);
    if (r == nullptr || r->conn == nullptr) return -1;
    // A connection can spend only its own record, so releasing another one with the same token
    // leaves the live entry in place.
    if (r->conn != conn) {
        NOLT_LOG(NOLT_LOG_WARN, " %s ortt handshake record conn:%p, nolt:%d, erase by:%p failed\n",
                 "nolt_handshake_ortt_remove_impl", static_cast<void *>(r->conn), static_cast<int>(r->conn_id),
                 static_cast<void *>(conn));
        return -1;
    }
    // Kept as spent: a replay within 60 s must not open a new connection.
    r->conn = nullptr;
    r->spent_at = nolt_now_us();
    return 0;
}

// The answer holds for the moment of the call, as the lock is dropped on return.
// nolt_handshake_ortt_add tests the room again before it stores.
bool nolt_handshake_ortt_room(void) {
    nolt_handshake_mgnt_t *self = nolt_united.handshake_mgnt;
    if (self == nullptr) return false;
    nolt_lock_guard guard(self->lock);
    return hasRoom(self);
}
