// The epoll manager: eids, the sets behind them, and the calls that find a
// set and a connection before the set operation runs.
#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_epoll.h"
#include "core/nolt_united.h"

namespace {

// The highest eid handed out. Eids stay non-negative ints, so create can return an eid and a
// negative error code through the same value.
constexpr int kLastEid = 0x7FFFFFFE;

// Shared answer of the calls made without a manager: one log line and -1001.
int missing() {
    NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_united_t resource uninitialized\n");
    return -NOLT_ERR_UNINITIALIZED;
}

// Under the manager lock.
nolt_epoll_impl_t *findSet(nolt_epoll_united_t *self, int eid) {
    // The result is valid only while the manager lock is held, since destroy erases and frees sets
    // under it. A caller that goes on without the lock has to be counted in the set's waiters
    // first, as the wait does.
    nolt_idmap_node_t *node = nolt_idmap_find(self->sets, static_cast<uint32_t>(eid));
    return node == nullptr ? nullptr : static_cast<nolt_epoll_impl_t *>(node->value);
}

// Under the manager lock: a binding that is watched by another set leaves
// that set's watch, so that no stale entry outlives a move.
void leaveOtherSet(nolt_epoll_binding_t *binding, const nolt_epoll_impl_t *target) {
    // Only the watch entry goes here. The binding still points at the old set and may sit on its
    // ready list; the store or detach that follows takes it off. A null target matches no set, so
    // the binding then leaves whichever set it is in.
    nolt_epoll_impl_t *old;
    int noltfd;
    {
        // The binding's mutex is dropped again before the tree lock is taken, because the lock
        // order puts the tree lock first. The manager lock, held by the caller, keeps the old set
        // alive in between.
        nolt_lock_guard guard(binding->lock);
        old = binding->epoll;
        noltfd = binding->noltfd;
    }
    if (old == nullptr || old == target) return;
    nolt_lock_guard tree(old->m_treemtx);
    nolt_idmap_node_t *node = nolt_idmap_find(old->watch, static_cast<uint32_t>(noltfd));
    // The entry is erased only if it still belongs to this binding; the same noltfd may by now
    // lead to another one.
    if (node != nullptr && node->value == binding) nolt_idmap_erase_node(old->watch, node);
}

using SetOp = int (*)(nolt_epoll_impl_t *, nolt_epoll_binding_t *, int, int);

// Add and modify: the connection (not broken or closed), the set, the set
// operation; on success the connection records the eid and re-raises its
// readiness.
int bindConnection(nolt_epoll_united_t *self, int eid, int noltfd, int events, SetOp op, const char *unknownEidText) {
    if (self == nullptr) return missing();
    int err = 0;
    // A successful lookup is paired with a nolt_connection_put on each path below, including the
    // one where the connection has no binding.
    nolt_connection_t *conn = nolt_united_lookup(noltfd, &err, nullptr);
    if (conn == nullptr || conn->epoll_binding == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt not found conn %d\n", noltfd);
        if (conn != nullptr) nolt_connection_put(conn);
        return -NOLT_ERR_CONN_NOT_FOUND;
    }
    int rc;
    {
        nolt_lock_guard guard(self->lock);
        nolt_epoll_impl_t *set = findSet(self, eid);
        if (set == nullptr) {
            // Only modify passes a text, so an add to an unknown eid fails with the same code but
            // logs nothing.
            if (unknownEidText != nullptr) NOLT_LOG(NOLT_LOG_ERROR, unknownEidText, eid);
            rc = -NOLT_ERR_INTERNAL;
        } else {
            // Must come before the operation: store overwrites binding->epoll, after which the old
            // set could no longer be found from the binding. For a binding already in this set it
            // does nothing.
            leaveOtherSet(conn->epoll_binding, set);
            rc = op(set, conn->epoll_binding, noltfd, events);
            // A failed move leaves the binding in no set at all.
            if (rc != 0 && rc != -NOLT_ERR_EPOLL_REPEAT) nolt_epoll_binding_detach(conn->epoll_binding);
        }
    }
    // Runs after the manager lock is released and only for a stored binding; its result becomes
    // the result of the whole call.
    if (rc == 0) rc = nolt_conn_epoll_add(conn, eid);
    nolt_connection_put(conn);
    return rc;
}

}  // namespace

nolt_epoll_united_t *nolt_epoll_united_init(void) {
    auto *self = nolt_calloc_one<nolt_epoll_united_t>();
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_united_init malloc self, error %d, %s\n", 12, "");
        return nullptr;
    }
    self->lock = nolt_mutex_create();
    // The map is only tried once the lock exists, so the single null check below covers a failure
    // of either.
    self->sets = self->lock != nullptr ? nolt_idmap_init(0) : nullptr;
    if (self->sets == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_united_init malloc self, error %d, %s", nolt_last_error(), "");
        nolt_mutex_destroy(self->lock);
        nolt_free(self);
        return nullptr;
    }
    return self;
}

void nolt_epoll_united_free(nolt_epoll_united_t *self) {
    if (self == nullptr) return;
    {
        nolt_lock_guard guard(self->lock);
        // Each release blocks until the threads waiting on that set have left. They can leave
        // although the lock is held here, because the end of a wait does not take it.
        nolt_idmap_clear(self->sets, [](void *set) { nolt_epoll_impl_release(static_cast<nolt_epoll_impl_t *>(set)); });
    }
    nolt_idmap_destroy(self->sets, nullptr);
    nolt_mutex_destroy(self->lock);
    nolt_free(self);
}

int nolt_epoll_united_create(nolt_epoll_united_t *self) {
    if (self == nullptr) return missing();
    nolt_lock_guard guard(self->lock);
    // The manager starts zeroed, so the first eid is 1. After 0x7FFFFFFE comes 0, then 1 again.
    int eid = self->last_eid >= kLastEid ? 0 : self->last_eid + 1;
    // Stored before anything can fail, so a failed create uses up its eid and the next call tries
    // the following one. After a wrap this is how create steps past eids still in use, one failed
    // call each.
    self->last_eid = eid;
    nolt_epoll_impl_t *set = nolt_epoll_impl_init(eid);
    if (set == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_impl_init error\n");
        return -NOLT_ERR_INTERNAL;
    }
    if (findSet(self, eid) != nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_united_create eid:%d has exists\n", eid);
        nolt_epoll_impl_release(set);
        return -NOLT_ERR_INTERNAL;
    }
    if (nolt_idmap_insert(self->sets, static_cast<uint32_t>(eid), set) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_united_create eid:%d add failed\n", eid);
        nolt_epoll_impl_release(set);
        return -NOLT_ERR_INTERNAL;
    }
    return eid;
}

int nolt_epoll_united_destroy(nolt_epoll_united_t *self, int eid) {
    if (self == nullptr) return missing();
    nolt_lock_guard guard(self->lock);
    nolt_epoll_impl_t *set = findSet(self, eid);
    if (set == nullptr) return -NOLT_ERR_EPOLL_ID;
    // Out of the map first, then released. The manager lock is held until the last waiter has
    // left, so other manager calls block for that time.
    nolt_idmap_erase(self->sets, static_cast<uint32_t>(eid));
    nolt_epoll_impl_release(set);
    return 0;
}

int nolt_epoll_united_add(nolt_epoll_united_t *self, int eid, int noltfd, int events) {
    return bindConnection(self, eid, noltfd, events, nolt_epoll_impl_add, nullptr);
}

int nolt_epoll_united_modify(nolt_epoll_united_t *self, int eid, int noltfd, int events) {
    return bindConnection(self, eid, noltfd, events, nolt_epoll_impl_modify,
                          " nolt_epoll_united_add not found eid:%d\n");
}

// An unknown eid gives the internal error, an unwatched noltfd -3001. The connection is not looked
// up; the binding comes from the set's own watch.
int nolt_epoll_united_remove(nolt_epoll_united_t *self, int eid, int noltfd) {
    if (self == nullptr) return missing();
    nolt_lock_guard guard(self->lock);
    nolt_epoll_impl_t *set = findSet(self, eid);
    if (set == nullptr) return -NOLT_ERR_INTERNAL;
    return nolt_epoll_impl_remove(set, noltfd);
}

int nolt_epoll_united_wait(nolt_epoll_united_t *self, int eid, nolt_epoll_event_t *events, int max, int timeout_ms) {
    if (self == nullptr) return missing();
    nolt_epoll_impl_t *set;
    {
        // Counted while the lock still keeps the set alive: a release
        // then waits for this thread to leave.
        nolt_lock_guard guard(self->lock);
        set = findSet(self, eid);
        if (set == nullptr) return -NOLT_ERR_EPOLL_ID;
        ++set->waiters;
    }
    // The manager lock is not held here, so a sleeping wait does not block add, remove or notify
    // on this or other sets.
    int rc = nolt_epoll_impl_wait(set, events, max, timeout_ms);
    // The last touch of the set: once the count reaches 0, a release may free it. Taking the
    // manager lock here would deadlock with a destroy, which holds it while it waits for this
    // count.
    --set->waiters;
    return rc;
}

int nolt_epoll_united_notify(nolt_epoll_united_t *self, int eid) {
    if (self == nullptr) return missing();
    nolt_lock_guard guard(self->lock);
    nolt_epoll_impl_t *set = findSet(self, eid);
    if (set == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " nolt_epoll_united_notify not found eid:%d\n", eid);
        return -NOLT_ERR_INTERNAL;
    }
    // The request stays pending when nobody is waiting, and one wait that finds nothing to report
    // consumes it and returns 0.
    nolt_epoll_impl_notify(set);
    return 0;
}

void nolt_epoll_united_leave(nolt_epoll_united_t *self, nolt_epoll_binding_t *binding) {
    if (self == nullptr) {
        nolt_epoll_binding_detach(binding);
        return;
    }
    nolt_lock_guard guard(self->lock);
    // Before the detach, which clears binding->epoll and with it the way to the watch entry.
    // Skipping this would leave the set's watch pointing at a binding about to be freed.
    leaveOtherSet(binding, nullptr);
    nolt_epoll_binding_detach(binding);
}

void nolt_epoll_united_set_last_eid(nolt_epoll_united_t *self, int last) {
    nolt_lock_guard guard(self->lock);
    self->last_eid = last;
}
