// One epoll set and the bindings of its connections: watch, ready list,
// readiness changes and the wait.
#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "common/linux/nolt_thread.h"
#include "core/nolt_epoll.h"

namespace {

constexpr int kRoundUs = 10000;  // the longest sleep of a wait or a release
constexpr int kReleaseWarnEvery = 20;

bool listEmpty(const nolt_epoll_impl_t *self) { return self->head.next == &self->head; }

// Under m_listmtx.
void unlinkBinding(nolt_epoll_binding_t *b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    b->next = b->prev = nullptr;
    b->on_list = 0;
}

void pushFront(nolt_epoll_impl_t *self, nolt_epoll_binding_t *b) {
    b->next = self->head.next;
    b->prev = &self->head;
    self->head.next->prev = b;
    self->head.next = b;
    b->on_list = 1;
}

// Under m_listmtx, after the list changed: has-ready follows the list; a
// waiter is woken whenever something is listed. Set under the list lock, so
// two changes on two threads cannot store their views of the list in the
// other order (a flag left false only costs a round, since every listing
// signals; one left true makes a wait pass over the empty list unpaused).
void announce(nolt_epoll_impl_t *self, bool listed) {
    nolt_lock_guard guard(self->m_condmtx);
    self->has_ready = listed ? 1 : 0;
    if (listed) nolt_cond_signal(self->m_conditon);
}

enum class Change { None, Raise, Clear };

// Under the binding's mutex, the binding bound to `set`: applies the bit
// change and puts the binding on or off the ready list so that it is
// listed exactly while it has something to report.
void reconcile(nolt_epoll_binding_t *b, int bits, Change change) {
    nolt_epoll_impl_t *set = b->epoll;
    nolt_lock_guard guard(set->m_listmtx);
    if (change == Change::Raise) b->ready |= bits;
    if (change == Change::Clear) b->ready &= ~bits;
    bool report = (b->ready & (b->wanted | NOLT_EPOLL_ERR)) != 0;
    if (report && !b->on_list) {
        pushFront(set, b);
    } else if (!report && b->on_list) {
        unlinkBinding(b);
    } else {
        return;
    }
    announce(set, !listEmpty(set));
}

// Under the binding's mutex: off the ready list of `set`.
void takeOffList(nolt_epoll_binding_t *b, nolt_epoll_impl_t *set) {
    nolt_lock_guard guard(set->m_listmtx);
    if (!b->on_list) return;
    unlinkBinding(b);
    announce(set, !listEmpty(set));
}

int store(nolt_epoll_impl_t *self, nolt_epoll_binding_t *binding, int noltfd, int events, bool mayExist) {
    nolt_lock_guard tree(self->m_treemtx);
    nolt_idmap_node_t *node = nolt_idmap_find(self->watch, static_cast<uint32_t>(noltfd));
    if (node != nullptr && !mayExist) return -NOLT_ERR_EPOLL_REPEAT;
    if (node != nullptr) {
        node->value = binding;
    } else if (nolt_idmap_insert(self->watch, static_cast<uint32_t>(noltfd), binding) != 0) {
        if (mayExist) {
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_idmap_insert error eid:%d, noltfd:%d\n", self->eid, noltfd);
        } else {
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_idmap_insert error eid:%d, noltfd:%d, events:%d\n", self->eid, noltfd,
                     events);
        }
        return -NOLT_ERR_INTERNAL;
    }
    nolt_lock_guard guard(binding->lock);
    if (binding->epoll != nullptr && binding->epoll != self) takeOffList(binding, binding->epoll);
    binding->epoll = self;
    {
        nolt_lock_guard list(self->m_listmtx);
        binding->wanted = events;
        binding->noltfd = noltfd;
    }
    reconcile(binding, 0, Change::None);
    return 0;
}

// Up to max reportable entries, oldest first.
int collect(nolt_epoll_impl_t *self, nolt_epoll_event_t *events, int max) {
    nolt_lock_guard guard(self->m_listmtx);
    int n = 0;
    for (nolt_epoll_binding_t *b = self->head.prev; b != &self->head && n < max; b = b->prev) {
        int bits = (b->wanted | NOLT_EPOLL_ERR) & b->ready;
        if (bits != 0) events[n++] = nolt_epoll_event_t{bits, b->noltfd};
    }
    return n;
}

bool takeNotify(nolt_epoll_impl_t *self) {
    nolt_lock_guard guard(self->m_condmtx);
    if (!self->notify_pending) return false;
    self->notify_pending = 0;
    return true;
}

// Unbinds the binding when it is bound (to `only`, when given). A binding
// that moved on belongs to its new set.
void detachFrom(nolt_epoll_binding_t *binding, const nolt_epoll_impl_t *only) {
    nolt_lock_guard guard(binding->lock);
    nolt_epoll_impl_t *set = binding->epoll;
    if (set == nullptr || (only != nullptr && set != only)) return;
    takeOffList(binding, set);
    nolt_lock_guard list(set->m_listmtx);
    binding->epoll = nullptr;
    binding->wanted = 0;
    binding->ready = 0;
}

void destroyParts(nolt_epoll_impl_t *self) {
    nolt_idmap_destroy(self->watch, nullptr);
    nolt_mutex_destroy(self->m_treemtx);
    nolt_mutex_destroy(self->m_listmtx);
    nolt_mutex_destroy(self->m_condmtx);
    nolt_cond_destroy(self->m_conditon);
    nolt_free(self);
}

}  // namespace

nolt_epoll_binding_t *nolt_epoll_binding_create(nolt_connection_t *conn) {
    auto *b = nolt_calloc_one<nolt_epoll_binding_t>();
    if (b == nullptr) return nullptr;
    b->lock = nolt_mutex_create();
    if (b->lock == nullptr) {
        nolt_free(b);
        return nullptr;
    }
    b->noltfd = -1;
    b->conn = conn;
    return b;
}

void nolt_epoll_binding_destroy(nolt_epoll_binding_t *binding) {
    if (binding == nullptr) return;
    nolt_epoll_binding_detach(binding);
    nolt_mutex_destroy(binding->lock);
    nolt_free(binding);
}

int nolt_epoll_binding_raise(nolt_epoll_binding_t *binding, int bits, int raise) {
    nolt_lock_guard guard(binding->lock);
    if (binding->epoll != nullptr) reconcile(binding, bits, raise ? Change::Raise : Change::Clear);
    return 0;
}

void nolt_epoll_binding_detach(nolt_epoll_binding_t *binding) { detachFrom(binding, nullptr); }

nolt_epoll_impl_t *nolt_epoll_impl_init(int eid) {
    auto *self = nolt_calloc_one<nolt_epoll_impl_t>();
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_epoll_init malloc self, error %d, %s\n", 12, "");
        return nullptr;
    }
    self->eid = eid;
    self->head.next = self->head.prev = &self->head;
    const char *failed = nullptr;
    if ((self->watch = nolt_idmap_init(0)) == nullptr) {
        failed = " nolt_epoll_impl_init idmap error %d, %s\n";
    } else if ((self->m_treemtx = nolt_mutex_create()) == nullptr) {
        failed = " nolt_epoll_impl_init m_treemtx create error %d, %s\n";
    } else if ((self->m_listmtx = nolt_mutex_create()) == nullptr) {
        failed = " nolt_epoll_impl_init m_listmtx create error %d, %s\n";
    } else if ((self->m_condmtx = nolt_mutex_create()) == nullptr) {
        failed = " nolt_epoll_impl_init m_condmtx create error %d, %s\n";
    } else if ((self->m_conditon = nolt_cond_create()) == nullptr) {
        failed = " nolt_epoll_impl_init m_conditon create error %d, %s\n";
    }
    if (failed != nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, failed, nolt_last_error(), "");
        destroyParts(self);
        return nullptr;
    }
    return self;
}

int nolt_epoll_impl_add(nolt_epoll_impl_t *self, nolt_epoll_binding_t *binding, int noltfd, int events) {
    return store(self, binding, noltfd, events, false);
}

int nolt_epoll_impl_modify(nolt_epoll_impl_t *self, nolt_epoll_binding_t *binding, int noltfd, int events) {
    return store(self, binding, noltfd, events, true);
}

int nolt_epoll_impl_remove(nolt_epoll_impl_t *self, int noltfd) {
    nolt_lock_guard tree(self->m_treemtx);
    nolt_idmap_node_t *node = nolt_idmap_find(self->watch, static_cast<uint32_t>(noltfd));
    if (node == nullptr) return -NOLT_ERR_EPOLL_ID;
    auto *binding = static_cast<nolt_epoll_binding_t *>(node->value);
    nolt_idmap_erase_node(self->watch, node);
    detachFrom(binding, self);
    return 0;
}

int nolt_epoll_impl_wait(nolt_epoll_impl_t *self, nolt_epoll_event_t *events, int max, int timeout_ms) {
    const uint64_t start = nolt_now_us();
    while (!self->released.load()) {
        int n = collect(self, events, max);
        if (n > 0) {
            // Level-triggered: what this waiter reports stays listed, so
            // another waiter of the set is given its look too (the signal
            // that woke this one woke no other).
            if (self->waiters.load() > 1) nolt_cond_signal(self->m_conditon);
            return n;
        }
        if (takeNotify(self)) break;
        // Without a time-out the wait sleeps until a listing, a notify or a
        // release signals: each of them signals after its change, and the
        // event keeps a signal given before the wait.
        int64_t sleepUs = -1;
        if (timeout_ms >= 0) {
            sleepUs = kRoundUs;
            uint64_t end = start + static_cast<uint64_t>(timeout_ms) * 1000;
            uint64_t now = nolt_now_us();
            if (now >= end) break;
            // Whole milliseconds, rounded up: nothing spins below 1 ms.
            int64_t left = static_cast<int64_t>((end - now + 999) / 1000 * 1000);
            if (left < sleepUs) sleepUs = left;
        }
        nolt_lock_guard guard(self->m_condmtx);
        if (!self->has_ready && !self->notify_pending && !self->released.load()) {
            ++self->sleeps;
            nolt_cond_timedwait(self->m_conditon, self->m_condmtx, sleepUs);
        }
    }
    return 0;
}

void nolt_epoll_impl_notify(nolt_epoll_impl_t *self) {
    nolt_lock_guard guard(self->m_condmtx);
    self->notify_pending = 1;
    nolt_cond_signal(self->m_conditon);
}

void nolt_epoll_impl_release(nolt_epoll_impl_t *self) {
    if (self == nullptr) return;
    self->released = 1;
    for (int rounds = 1; self->waiters.load() > 0; ++rounds) {
        nolt_cond_signal(self->m_conditon);
        nolt_usleep(kRoundUs);
        if (rounds % kReleaseWarnEvery == 0) {
            NOLT_LOG(NOLT_LOG_WARN, " nolt_epoll_impl_release release epoll:%p, eid:%d, wait\n",
                     static_cast<void *>(self), self->eid);
        }
    }
    {
        nolt_lock_guard tree(self->m_treemtx);
        for (nolt_idmap_node_t *n = nolt_idmap_first(self->watch); n != nullptr; n = nolt_idmap_next(self->watch, n)) {
            detachFrom(static_cast<nolt_epoll_binding_t *>(n->value), self);
        }
        nolt_idmap_clear(self->watch, nullptr);
    }
    self->eid = -1;
    destroyParts(self);
}
