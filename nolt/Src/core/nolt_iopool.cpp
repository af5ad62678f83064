// The I/O pool: which dispatcher and receiver each thread serves, and the
// spreading of connections and engines over them by mount count.
#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_iopool.h"
#include "core/nolt_profile.h"

namespace {

// Only logs: nothing is aborted, so a caller must still return its own failure after it. The
// profile decides whether the line is written at all, and the text of the failed expression is
// always "0".
void assertLine(const char *function) {
    if (nolt_profile()->has_assert_lines) NOLT_LOG(NOLT_LOG_ERROR, " --- internal_strerror_assert --- %s %s \n", function, "0");
}

// Takes `item` out of an array list, keeping the order.
template <class T>
bool takeOut(T **list, int *count, T *item) {
    for (int i = 0; i < *count; ++i) {
        // Compares by identity and stops at the first match. Taking b out of [a, b, c] gives [a,
        // c] with a count of 2; the old last slot keeps its stale pointer, so readers must stay
        // below the count.
        if (list[i] != item) continue;
        for (int j = i + 1; j < *count; ++j) list[j - 1] = list[j];
        --*count;
        return true;
    }
    // The list is unchanged here. The release functions rely on this result, so that an item that
    // is not in service never enters the released list a second time.
    return false;
}

// The one a starting thread takes: the default, else the one released
// earliest, else a new one. Under the pool's lock.
template <class T>
T *applyFrom(T *&fallback, bool &taken, T **released, int *released_count, T *(*create)()) {
    // Nothing in the pool clears the flag again, so the default leaves by this branch once. After
    // that it comes back through the released list like the others.
    if (!taken && fallback != nullptr) {
        taken = true;
        return fallback;
    }
    if (*released_count > 0) {
        // Releases append and takeOut keeps the order, so slot 0 is the one that has waited
        // longest. It comes back as it was left, mount count included.
        T *item = released[0];
        takeOut(released, released_count, item);
        return item;
    }
    return create();
}

// The least-mounted in service, the first taken winning a tie.
template <class T>
T *leastMounted(T **service, int count) {
    T *best = nullptr;
    for (int i = 0; i < count; ++i) {
        // The strict comparison keeps the earlier one on a tie: mounts of 2, 1, 1 choose the
        // second entry. With a count of 0 the result stays null, which the mount functions report.
        if (best == nullptr || service[i]->mounts < best->mounts) best = service[i];
    }
    return best;
}

}  // namespace

// Both defaults exist before any thread does, so connections and engines can be mounted before the
// threads start. The free function also serves a half-built pool: it relies on zeroed list counts
// and on both release functions accepting null.
nolt_iopool_t *nolt_iopool_init(void) {
    auto *self = nolt_calloc_one<nolt_iopool_t>();
    if (self == nullptr) return nullptr;
    self->lock = nolt_mutex_create();
    self->dispatch_default = nolt_iodispatch_init();
    self->recv_default = nolt_ioreciver_init();
    if (self->lock == nullptr || self->dispatch_default == nullptr || self->recv_default == nullptr) {
        nolt_iopool_free(self);
        return nullptr;
    }
    return self;
}

void nolt_iopool_free(nolt_iopool_t *self) {
    if (self == nullptr) return;
    // Every thread has stopped: what is in service or released is freed once.
    for (int i = 0; i < self->dispatch_service_count; ++i) {
        // The default may be in service, released or not yet taken, so it is skipped in both lists
        // and freed by itself below. Without this test it would be freed twice.
        if (self->dispatch_service[i] != self->dispatch_default) nolt_iodispatch_release(self->dispatch_service[i]);
    }
    for (int i = 0; i < self->dispatch_released_count; ++i) {
        if (self->dispatch_released[i] != self->dispatch_default) nolt_iodispatch_release(self->dispatch_released[i]);
    }
    nolt_iodispatch_release(self->dispatch_default);
    for (int i = 0; i < self->recv_service_count; ++i) {
        if (self->recv_service[i] != self->recv_default) nolt_ioreciver_release(self->recv_service[i]);
    }
    for (int i = 0; i < self->recv_released_count; ++i) {
        if (self->recv_released[i] != self->recv_default) nolt_ioreciver_release(self->recv_released[i]);
    }
    nolt_ioreciver_release(self->recv_default);
    nolt_mutex_destroy(self->lock);
    nolt_free(self);
}

nolt_iodispatch_t *nolt_iopool_dispatch_apply(nolt_iopool_t *self) {
    nolt_lock_guard guard(self->lock);
    // Checked before anything is taken, so a refusal leaves the default and the released list as
    // they were. The limit is the array size, 128 + 1 = 129 entries.
    if (self->dispatch_service_count >= NOLT_POOL_MAX_THREADS + 1) return nullptr;
    nolt_iodispatch_t *d = applyFrom(self->dispatch_default, self->dispatch_default_taken, self->dispatch_released,
                                     &self->dispatch_released_count, nolt_iodispatch_init);
    if (d == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_dispatch_mount nolt_iodispatch_init error\n");
        return nullptr;
    }
    // Appending keeps the service list in the order threads took their dispatchers, which is what
    // settles ties in leastMounted.
    self->dispatch_service[self->dispatch_service_count++] = d;
    return d;
}

nolt_ioreciver_t *nolt_iopool_reciver_apply(nolt_iopool_t *self) {
    nolt_lock_guard guard(self->lock);
    if (self->recv_service_count >= NOLT_POOL_MAX_THREADS + 1) return nullptr;
    nolt_ioreciver_t *r = applyFrom(self->recv_default, self->recv_default_taken, self->recv_released,
                                    &self->recv_released_count, nolt_ioreciver_init);
    if (r == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_reciver_apply nolt_ioreciver_init error\n");
        return nullptr;
    }
    self->recv_service[self->recv_service_count++] = r;
    return r;
}

void nolt_iopool_dispatch_release(nolt_iopool_t *self, nolt_iodispatch_t *dispatch) {
    nolt_lock_guard guard(self->lock);
    if (takeOut(self->dispatch_service, &self->dispatch_service_count, dispatch)) {
        // Needs no bound check: a dispatcher is created only when the released list is empty and
        // service has a free slot, so both lists together hold at most 129. Mounts are kept, and a
        // connection still mounted here can unmount later, since that goes by pointer and not by
        // list.
        self->dispatch_released[self->dispatch_released_count++] = dispatch;
    }
}

void nolt_iopool_reciver_release(nolt_iopool_t *self, nolt_ioreciver_t *recv) {
    nolt_lock_guard guard(self->lock);
    if (takeOut(self->recv_service, &self->recv_service_count, recv)) {
        self->recv_released[self->recv_released_count++] = recv;
    }
}

nolt_iodispatch_t *nolt_iopool_dispatch_mount(nolt_iopool_t *self) {
    nolt_lock_guard guard(self->lock);
    // Until a first thread takes the default, every mount goes to it; what is scheduled there
    // waits in its heap for that thread. Afterwards only dispatchers in service are candidates, so
    // null means that none is.
    nolt_iodispatch_t *d = !self->dispatch_default_taken
                               ? self->dispatch_default
                               : leastMounted(self->dispatch_service, self->dispatch_service_count);
    if (d == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_dispatch_mount has no thread, assert now\n");
        assertLine("nolt_iopool_dispatch_mount");
        return nullptr;
    }
    // Room for every mounted connection, so that scheduling never allocates.
    if (nolt_iodispatch_reserve(d, d->mounts + 1) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_dispatch_mount heap reserve error, mounts:%d\n", d->mounts);
        return nullptr;
    }
    // Counted only once the room is there, so a failed mount needs no unmount. The 1024th mount
    // asks for 1024 + 1 slots and makes the initial heap of 1024 grow to 2048.
    ++d->mounts;
    return d;
}

// Must be paired with one successful mount. The heap room reserved for the connection is not given
// back.
void nolt_iopool_dispatch_umount(nolt_iopool_t *self, nolt_iodispatch_t *dispatch) {
    if (self == nullptr || dispatch == nullptr) return;
    nolt_lock_guard guard(self->lock);
    if (--dispatch->mounts < 0) NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_dispatch_umount reference counter error\n");
}

nolt_ioreciver_t *nolt_iopool_reciver_mount(nolt_iopool_t *self) {
    nolt_lock_guard guard(self->lock);
    nolt_ioreciver_t *r =
        !self->recv_default_taken ? self->recv_default : leastMounted(self->recv_service, self->recv_service_count);
    if (r == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_reciver_get has no thread, assert now\n");
        assertLine("nolt_iopool_reciver_mount");
        return nullptr;
    }
    // Unlike a dispatcher, a receiver has nothing to reserve here, so finding one is enough for
    // the mount to succeed.
    ++r->mounts;
    return r;
}

void nolt_iopool_reciver_umount(nolt_iopool_t *self, nolt_ioreciver_t *recv) {
    if (self == nullptr || recv == nullptr) return;
    nolt_lock_guard guard(self->lock);
    if (--recv->mounts < 0) NOLT_LOG(NOLT_LOG_ERROR, " nolt_iopool_reciver_umount reference counter error\n");
}
