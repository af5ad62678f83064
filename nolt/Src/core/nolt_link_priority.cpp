// Link-priority groups (see nolt_link_priority.h).
#include "core/nolt_link_priority.h"

#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_strmap.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_id_hash.h"
#include "core/nolt_iopool.h"

namespace {

// Callers hold self->lock, because the returned group can be freed by nolt_link_priority_erase as
// soon as the lock is released.
nolt_link_priority_group_t *groupOf(nolt_link_priority_t *self, const char *host) {
    nolt_strmap_node_t *node = nolt_strmap_find(self->groups, host);
    return node == nullptr ? nullptr : static_cast<nolt_link_priority_group_t *>(node->value);
}

// Frees the slot array and the group but leaves the listed connections as they are; whoever drops
// a live group must reset their lp_in_group first.
void freeGroup(nolt_link_priority_group_t *group) {
    if (group == nullptr) return;
    nolt_free(group->low);
    nolt_free(group);
}

// Stores the connection in a slot and remembers the slot in lp_index, so that erase needs no
// search. Slots are not compacted: a null entry below record is a hole left by an erase. Returns
// -1, with the connection unmarked, when no slot could be had.
int addLow(nolt_link_priority_group_t *g, nolt_connection_t *conn) {
    // With the starting capacity of 128, the 129th slot makes the array grow to 256. The old array
    // is released only after the copy, so a failed allocation leaves the group as it was.
    if (g->capacity == g->record) {
        int capacity = g->capacity * 2;
        auto **low = static_cast<nolt_connection_t **>(nolt_calloc(static_cast<size_t>(capacity), sizeof(void *)));
        if (low == nullptr) return -1;
        // Positions must survive the move, since every listed connection keeps its own index in
        // lp_index.
        memcpy(low, g->low, sizeof(void *) * static_cast<size_t>(g->record));
        nolt_free(g->low);
        g->low = low;
        g->capacity = capacity;
    }
    int slot;
    // used equal to record means that there are no holes, so a fresh slot is opened at the end.
    if (g->used == g->record) {
        slot = g->record++;
    } else {
        slot = -1;
        for (int i = g->hint; i < g->record; ++i) {
            if (g->low[i] == nullptr) {
                slot = i;
                break;
            }
        }
        if (slot < 0) return -1;
        // The slot just filled is no longer free, so the next search can begin behind it.
        g->hint = slot + 1;
        NOLT_LOG(NOLT_LOG_WARN, " %s insert_low_conn_obj ok index[%d][%d] record[%d] used[%d].\n", nolt_conn_name(conn), slot,
                 g->hint, g->record, g->used);
    }
    g->low[slot] = conn;
    conn->lp_index = slot;
    conn->lp_in_group = 1;
    ++g->used;
    return 0;
}

bool sameHost(const nolt_connection_t *a, const char *host) { return strncmp(a->peer.ip, host, NOLT_LP_KEY_LEN) == 0; }

// Adds every connection to the host that is in no group and not broken,
// closing or closed. Lock order: the map's lock is held, the hash's taken.
void sweepHash(nolt_id_hash_t *hash, nolt_link_priority_group_t *g, nolt_connection_t *creator) {
    if (hash == nullptr) return;
    nolt_lock_guard guard(hash->lock);
    for (uint32_t i = 0; i < hash->bucket_count; ++i) {
        // A node whose next pointer is itself ends the chain; without this test the walk would
        // never leave the bucket.
        for (nolt_id_hash_node_t *n = hash->buckets[i]; n != nullptr; n = n->next == n ? nullptr : n->next) {
            nolt_connection_t *c = n->conn;
            // A connection with lp_in_group set is already counted somewhere, and a second entry
            // would overwrite its lp_index. The creator is counted in high and must not be listed
            // as low as well.
            if (c == nullptr || c == creator || c->lp_in_group) continue;
            int state = c->state;
            if (state >= NOLT_STATUS_BROKEN && state <= NOLT_STATUS_CLOSED) continue;
            if (!sameHost(c, g->key)) continue;
            // A failed add is passed over without a log line; that connection stays outside the
            // group and the sweep goes on.
            if (addLow(g, c) == 0) NOLT_LOG(NOLT_LOG_WARN, " %s create_rbtree_map_value_obj add low conn ok.\n", nolt_conn_name(c));
        }
    }
}

}  // namespace

// Returns null when the object, its lock or its map cannot be created, with whatever was already
// made released again.
nolt_link_priority_t *nolt_link_priority_init(void) {
    auto *self = nolt_calloc_one<nolt_link_priority_t>();
    if (self == nullptr) return nullptr;
    nolt_strmap_config_t config = {nolt_map_alloc_adapter, nolt_map_free_adapter, nullptr, self, nolt_strmap_cmp64};
    self->lock = nolt_mutex_create();
    self->groups = nolt_strmap_init(&config);
    // Both results are tested together so that one cleanup call serves either failure;
    // nolt_link_priority_free accepts an object without a map.
    if (self->lock == nullptr || self->groups == nullptr) {
        nolt_link_priority_free(self);
        return nullptr;
    }
    return self;
}

// Takes no lock and destroys the lock itself, so no other thread may still be using the object.
// The groups are released one by one here, before the map that lists them.
void nolt_link_priority_free(nolt_link_priority_t *self) {
    if (self == nullptr) return;
    if (self->groups != nullptr) {
        for (nolt_strmap_node_t *n = nolt_strmap_first(self->groups); n != nullptr; n = nolt_strmap_next(self->groups, n)) {
            freeGroup(static_cast<nolt_link_priority_group_t *>(n->value));
        }
        nolt_strmap_destroy(self->groups);
    }
    nolt_mutex_destroy(self->lock);
    nolt_free(self);
}

// Joins the connection to its host's group, or founds the group when the link is high class.
// Returns 0 when it is in a group afterwards, including when it already was, and -1 for null
// arguments, a failed allocation or a lower-class link whose host has no group.
int nolt_link_priority_insert(nolt_link_priority_t *self, nolt_id_hash_t *hash, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    // A repeated insert must not count the link twice in high or used.
    if (conn->lp_in_group) return 0;
    nolt_link_priority_group_t *g = groupOf(self, conn->peer.ip);
    if (g != nullptr) {
        int rc = 0;
        // High-class links are only counted, while the others are stored by pointer, because they
        // have to be found again when the group is woken or dissolved.
        if (conn->lp_class == NOLT_LINK_CLASS_HIGH) {
            ++g->high;
            conn->lp_in_group = 1;
        } else {
            rc = addLow(g, conn);
        }
        NOLT_LOG(NOLT_LOG_INFO, " %s insert_conn_obj ret: %d.\n", nolt_conn_name(conn), rc);
        return rc;
    }
    // Only a high-class link founds a group; -1 then only means "no group".
    if (conn->lp_class != NOLT_LINK_CLASS_HIGH) return -1;
    g = nolt_calloc_one<nolt_link_priority_group_t>();
    if (g == nullptr) return -1;
    // The key array has one byte more than this copy can write, and the code relies on the zeroed
    // allocation to end a host text of full length.
    strncpy(g->key, conn->peer.ip, NOLT_LP_KEY_LEN);
    g->high = 1;
    g->creator = conn;
    g->capacity = NOLT_LP_INITIAL_CAPACITY;
    g->low = static_cast<nolt_connection_t **>(nolt_calloc(NOLT_LP_INITIAL_CAPACITY, sizeof(void *)));
    // The map refers to the key inside the group, so the key must be filled in before the insert
    // and the group must outlive its map entry.
    if (g->low == nullptr || nolt_strmap_insert(self->groups, g->key, g) != 0) {
        freeGroup(g);
        return -1;
    }
    conn->lp_in_group = 1;
    // Low-class links that came before this one were turned away with -1, so they are collected
    // now from the connection hash.
    sweepHash(hash, g, conn);
    NOLT_LOG(NOLT_LOG_INFO, " %s create_rbtree_map_value_obj ret: %d.\n", nolt_conn_name(conn), 0);
    return 0;
}

// Takes a connection out of its group. A low-class link frees its slot; a high-class link lowers
// the count, and the last one to go dissolves the group. Not being in a group counts as success
// and returns 0.
int nolt_link_priority_erase(nolt_link_priority_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    if (nolt_strmap_count(self->groups) == 0 || !conn->lp_in_group) {
        NOLT_LOG(NOLT_LOG_INFO, " %s nolt_link_priority_erase 1.\n", nolt_conn_name(conn));
        return 0;
    }
    nolt_strmap_node_t *node = nolt_strmap_find(self->groups, conn->peer.ip);
    if (node == nullptr) {
        NOLT_LOG(NOLT_LOG_INFO, " %s nolt_link_priority_erase failed.\n", nolt_conn_name(conn));
        return 0;
    }
    auto *g = static_cast<nolt_link_priority_group_t *>(node->value);
    if (conn->lp_class != NOLT_LINK_CLASS_HIGH) {
        if (g->used == 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s erase_low_conn_obj error[%d].\n", nolt_conn_name(conn), g->used);
            return -1;
        }
        int slot = conn->lp_index;
        // The slot is cleared only if it still holds this very connection, so a stale index cannot
        // remove another link.
        if (slot >= 0 && slot < g->record && g->low[slot] == conn) g->low[slot] = nullptr;
        --g->used;
        // The next insert starts its search at the freed slot. With record 3 and used 3, erasing
        // slot 1 gives used 2 and hint 1; the next addLow then takes slot 1 again and moves hint
        // to 2.
        g->hint = slot;
        conn->lp_in_group = 0;
        NOLT_LOG(NOLT_LOG_WARN, " %s erase_low_conn_obj ok[%d].\n", nolt_conn_name(conn), g->hint);
        return 0;
    }
    // A link that leaves while still marked active gives back its share of the active count;
    // otherwise the group would go on looking active.
    if (conn->lp_active_high == 1) --g->active;
    if (--g->high <= 0) {
        for (int i = 0; i < g->record; ++i) {
            nolt_connection_t *low = g->low[i];
            if (low == nullptr) continue;
            // With no high-class link left nothing holds these links back, so each is handed to
            // its dispatcher at once. Clearing lp_in_group afterwards lets it join a later group
            // for the host.
            nolt_iodispatch_schedule_now(low->dispatcher, low);
            low->lp_in_group = 0;
            NOLT_LOG(NOLT_LOG_WARN, " %s clear_low_conn_process_flag conn.\n", nolt_conn_name(low));
        }
        // The map entry goes first because its key lies in the memory that freeGroup releases.
        nolt_strmap_erase(self->groups, node);
        freeGroup(g);
    }
    conn->lp_in_group = 0;
    NOLT_LOG(NOLT_LOG_WARN, " %s erase_high_conn_obj ok.\n", nolt_conn_name(conn));
    return 0;
}

// Answers 1 while the host's group counts at least one active high-class link, and 0 otherwise,
// also for null arguments or a host without a group.
int nolt_link_priority_check_empty(nolt_link_priority_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr) return 0;
    nolt_lock_guard guard(self->lock);
    // With no groups at all this is the ordinary case, so it returns before the lookup and its
    // warning.
    if (nolt_strmap_count(self->groups) == 0) return 0;
    nolt_link_priority_group_t *g = groupOf(self, conn->peer.ip);
    if (g == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s nolt_link_priority_check_empty failed.\n", nolt_conn_name(conn));
        return 0;
    }
    return g->active > 0 ? 1 : 0;
}

// Raises the active count of the host's group. It does not touch conn->lp_active_high, yet erase
// reads that flag to decide whether to lower the count, so the caller must keep the two in step.
int nolt_link_priority_inc(nolt_link_priority_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    nolt_link_priority_group_t *g = groupOf(self, conn->peer.ip);
    if (g == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s nolt_link_priority_inc failed.\n", nolt_conn_name(conn));
        return -1;
    }
    ++g->active;
    return 0;
}

// The counterpart of nolt_link_priority_inc, to be called once for each successful inc. It does
// not wake the low-class links; nolt_link_priority_wake_group does that.
int nolt_link_priority_dec(nolt_link_priority_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr) return -1;
    nolt_lock_guard guard(self->lock);
    nolt_link_priority_group_t *g = groupOf(self, conn->peer.ip);
    if (g == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s nolt_link_priority_dec failed.\n", nolt_conn_name(conn));
        return -1;
    }
    --g->active;
    return 0;
}

// Schedules the group's low-class links as the last erase does, but leaves the group and its slots
// in place. Holes are skipped.
void nolt_link_priority_wake_group(nolt_link_priority_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr) return;
    nolt_lock_guard guard(self->lock);
    nolt_link_priority_group_t *g = groupOf(self, conn->peer.ip);
    if (g == nullptr) return;
    for (int i = 0; i < g->record; ++i) {
        if (g->low[i] != nullptr) nolt_iodispatch_schedule_now(g->low[i]->dispatcher, g->low[i]);
    }
}

// The lock covers the lookup only, so the pointer stays valid just as long as nothing erases the
// group.
nolt_link_priority_group_t *nolt_link_priority_group_of(nolt_link_priority_t *self, const char *host) {
    nolt_lock_guard guard(self->lock);
    return groupOf(self, host);
}
