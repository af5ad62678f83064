// Send dispatchers: a min-heap of connections on their next send time,
// served by one send thread.
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "common/linux/nolt_thread.h"
#include "core/nolt_conn_batch.h"
#include "core/nolt_connection.h"
#include "core/nolt_iopool.h"

namespace {

void place(nolt_iodispatch_list_t *h, int32_t i, nolt_iodispatch_node_t *n) {
    h->items[i] = n;
    n->m_iHeapLoc = i;
}

void siftUp(nolt_iodispatch_list_t *h, int32_t i) {
    nolt_iodispatch_node_t *n = h->items[i];
    while (i > 0) {
        int32_t parent = (i - 1) / 2;
        if (!(n->next_time < h->items[parent]->next_time)) break;
        place(h, i, h->items[parent]);
        i = parent;
    }
    place(h, i, n);
}

void siftDown(nolt_iodispatch_list_t *h, int32_t i) {
    nolt_iodispatch_node_t *n = h->items[i];
    for (;;) {
        int32_t child = 2 * i + 1;
        if (child > h->top) break;
        if (child + 1 <= h->top && h->items[child + 1]->next_time < h->items[child]->next_time) ++child;
        if (!(h->items[child]->next_time < n->next_time)) break;
        place(h, i, h->items[child]);
        i = child;
    }
    place(h, i, n);
}

// Grows the array to at least `room` slots. Under heap_lock. 0 or -1.
int growTo(nolt_iodispatch_list_t *h, int32_t room) {
    if (h->capacity >= room) return 0;
    int32_t capacity = h->capacity * 2 > room ? h->capacity * 2 : room;
    auto **items = static_cast<nolt_iodispatch_node_t **>(nolt_calloc(static_cast<size_t>(capacity), sizeof(void *)));
    if (items == nullptr) return -1;
    if (h->top >= 0) memcpy(items, h->items, sizeof(void *) * static_cast<size_t>(h->top + 1));
    nolt_free(h->items);
    h->items = items;
    h->capacity = capacity;
    return 0;
}

// Under heap_lock. The node keeps its place when it is in the heap.
void insertLocked(nolt_iodispatch_list_t *h, nolt_iodispatch_node_t *n, uint64_t time) {
    if (n->m_iHeapLoc >= 0 || n->retired) return;
    if (h->top >= h->capacity - 1 && growTo(h, h->capacity * 2) != 0) {
        // Mounting reserves room for every connection, so this is not reached.
        NOLT_LOG_ALWAYS(NOLT_LOG_FATAL, "iodispatch_list_insert_impl malloc error, %d:%s\n", 12, "no memory");
        return;
    }
    n->next_time = time;
    place(h, ++h->top, n);
    siftUp(h, h->top);
    if (n->m_iHeapLoc == 0 || h->top == 0) nolt_cond_signal(h->heap_event);
}

void removeLocked(nolt_iodispatch_list_t *h, nolt_iodispatch_node_t *n) {
    int32_t i = n->m_iHeapLoc;
    if (i < 0 || i > h->top || h->items[i] != n) return;
    nolt_iodispatch_node_t *last = h->items[h->top];
    h->items[h->top--] = nullptr;
    n->m_iHeapLoc = -1;
    if (last != n) {
        place(h, i, last);
        siftDown(h, i);
        siftUp(h, last->m_iHeapLoc);
    }
    if (h->top == 0) nolt_cond_signal(h->heap_event);
}

void wakeIdle(nolt_iodispatch_t *self) {
    if (self->waiting.load()) nolt_cond_signal(self->dispatch_event);
}

// Waits until time t or until the heap's earliest time, whichever is
// first; every wait is bounded to 10 ms and keeps its microseconds.
void waitUntil(nolt_iodispatch_t *self, uint64_t t) {
    nolt_iodispatch_list_t *h = &self->heap;
    while (self->running.load()) {
        {
            nolt_lock_guard guard(h->heap_lock);
            if (h->top >= 0 && h->items[0]->next_time < t) t = h->items[0]->next_time;
        }
        uint64_t now = nolt_now_us();
        if (now >= t) return;
        uint64_t wait = t - now < uint64_t{NOLT_IDLE_WAIT_US} ? t - now : uint64_t{NOLT_IDLE_WAIT_US};
        nolt_lock_guard guard(h->cond_lock);
        if (nolt_cond_timedwait(h->heap_event, h->cond_lock, static_cast<int64_t>(wait)) != 0) return;
    }
}

}  // namespace

nolt_iodispatch_t *nolt_iodispatch_init(void) {
    auto *self = nolt_calloc_one<nolt_iodispatch_t>();
    if (self == nullptr) return nullptr;
    self->stopped = 1;
    self->heap.top = -1;
    self->heap.capacity = NOLT_HEAP_INITIAL;
    self->heap.items = static_cast<nolt_iodispatch_node_t **>(nolt_calloc(NOLT_HEAP_INITIAL, sizeof(void *)));
    self->dispatch_lock = nolt_mutex_create();
    self->dispatch_event = nolt_cond_create();
    self->heap.heap_lock = nolt_mutex_create();
    self->heap.heap_event = nolt_cond_create();
    self->heap.cond_lock = nolt_mutex_create();
    if (self->heap.items == nullptr || self->dispatch_lock == nullptr || self->dispatch_event == nullptr ||
        self->heap.heap_lock == nullptr || self->heap.heap_event == nullptr || self->heap.cond_lock == nullptr) {
        nolt_iodispatch_release(self);
        return nullptr;
    }
    return self;
}

void nolt_iodispatch_release(nolt_iodispatch_t *self) {
    if (self == nullptr) return;
    nolt_free(self->heap.items);
    nolt_mutex_destroy(self->dispatch_lock);
    nolt_cond_destroy(self->dispatch_event);
    nolt_mutex_destroy(self->heap.heap_lock);
    nolt_cond_destroy(self->heap.heap_event);
    nolt_mutex_destroy(self->heap.cond_lock);
    nolt_free(self);
}

nolt_iodispatch_node_t *nolt_iodispatch_node_init(nolt_connection_t *conn) {
    auto *node = nolt_calloc_one<nolt_iodispatch_node_t>();
    if (node == nullptr) return nullptr;
    node->conn = conn;
    node->next_time = 1;
    node->m_iHeapLoc = -1;
    return node;
}

void nolt_iodispatch_node_release(nolt_iodispatch_node_t *node) {
    if (node == nullptr) return;
    if (node->m_iHeapLoc >= 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iodispatch_node_release conn:%p, m_iHeapLoc=%d\n",
                 static_cast<void *>(node->conn), node->m_iHeapLoc);
    }
    nolt_free(node);
}

int nolt_iodispatch_reserve(nolt_iodispatch_t *self, int32_t count) {
    nolt_lock_guard guard(self->heap.heap_lock);
    // One slot more than the connections: insertion grows at capacity - 1.
    return growTo(&self->heap, count + 1);
}

void nolt_iodispatch_schedule(nolt_iodispatch_t *self, nolt_connection_t *conn, uint64_t time) {
    if (self == nullptr || conn == nullptr || conn->dispatcher_node == nullptr) return;
    {
        nolt_lock_guard guard(self->heap.heap_lock);
        insertLocked(&self->heap, conn->dispatcher_node, time);
    }
    wakeIdle(self);
}

void nolt_iodispatch_schedule_now(nolt_iodispatch_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr || conn->dispatcher_node == nullptr) return;
    {
        nolt_lock_guard guard(self->heap.heap_lock);
        nolt_iodispatch_node_t *n = conn->dispatcher_node;
        if (n->m_iHeapLoc == 0) {
            n->next_time = 1;
            nolt_cond_signal(self->heap.heap_event);
        } else {
            removeLocked(&self->heap, n);
            insertLocked(&self->heap, n, 1);
        }
    }
    wakeIdle(self);
}

void nolt_iodispatch_remove(nolt_iodispatch_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr || conn->dispatcher_node == nullptr) return;
    nolt_lock_guard guard(self->heap.heap_lock);
    removeLocked(&self->heap, conn->dispatcher_node);
}

void nolt_iodispatch_retire(nolt_iodispatch_t *self, nolt_connection_t *conn) {
    if (self == nullptr || conn == nullptr || conn->dispatcher_node == nullptr) return;
    nolt_lock_guard guard(self->heap.heap_lock);
    conn->dispatcher_node->retired = true;
    removeLocked(&self->heap, conn->dispatcher_node);
}

uint64_t nolt_iodispatch_peek(nolt_iodispatch_t *self) {
    nolt_lock_guard guard(self->heap.heap_lock);
    return self->heap.top >= 0 ? self->heap.items[0]->next_time : 0;
}

nolt_iodispatch_node_t *nolt_iodispatch_pop_due(nolt_iodispatch_t *self, uint64_t now) {
    nolt_lock_guard guard(self->heap.heap_lock);
    nolt_iodispatch_list_t *h = &self->heap;
    if (h->top < 0 || h->items[0]->next_time > now) return nullptr;
    nolt_iodispatch_node_t *n = h->items[0];
    removeLocked(h, n);
    // The send step runs outside the lock; its use keeps the record alive.
    nolt_connection_hold(n->conn);
    return n;
}

void nolt_iodispatch_serve(nolt_iodispatch_t *self, nolt_iodispatch_node_t *node) {
    nolt_connection_t *conn = node->conn;
    // While the connection's next wish is already due, its send steps run
    // back to back; their datagrams leave together (one system call). A
    // wish one microsecond after its step is due too: that is the period of
    // a control that does not pace (its window alone limits sending), so a
    // step quicker than a microsecond must not end the burst (it did: one to
    // three datagrams a system call and a timed wait between them).
    nolt_conn_batch_begin(conn);
    uint64_t next = 0;
    for (int i = 0; i < NOLT_SEND_BURST; ++i) {
        next = nolt_connection_send_schedule(conn);
        if (next == 0 || next > nolt_now_us() + NOLT_UNPACED_PERIOD_US) break;
    }
    nolt_conn_batch_end(conn);
    int state = conn->state;
    if (next != 0 && state != NOLT_STATUS_BROKEN && state != NOLT_STATUS_CLOSED) {
        nolt_iodispatch_schedule(self, conn, next);
    }
    nolt_connection_put(conn);
}

void nolt_iodispatch_run(nolt_iodispatch_t *self) {
    // The thread raised `running` before it came here (a stop may have
    // cleared it since).
    self->thread_id = nolt_thread_self();
    self->stopped = 0;
    while (self->running.load()) {
        uint64_t earliest = nolt_iodispatch_peek(self);
        uint64_t now = nolt_now_us();
        if (earliest != 0 && earliest < now) {
            while (nolt_iodispatch_node_t *node = nolt_iodispatch_pop_due(self, now)) nolt_iodispatch_serve(self, node);
        } else if (earliest != 0) {
            waitUntil(self, earliest);
        } else {
            // Nothing queued: sleep until a schedule or a stop signals. The
            // flag goes up before the heap is looked at again, so a schedule
            // either lands before that look or sees the flag and signals
            // (the event keeps a signal given before the wait).
            nolt_lock_guard guard(self->dispatch_lock);
            self->waiting = 1;
            if (self->running.load() && nolt_iodispatch_peek(self) == 0) {
                ++self->idle_waits;
                nolt_cond_timedwait(self->dispatch_event, self->dispatch_lock, -1);
            }
            self->waiting = 0;
        }
    }
    self->stopped = 1;
}

void nolt_iodispatch_stop(nolt_iodispatch_t *self) {
    self->running = 0;
    nolt_cond_signal(self->dispatch_event);
    nolt_cond_signal(self->heap.heap_event);
}

void nolt_iodispatch_stop_wait(nolt_iodispatch_t *self) {
    NOLT_LOG(NOLT_LOG_WARN, " nolt_iodispatch_stop_wait %p\n", static_cast<void *>(self));
    while (self->stopped.load() != 1) {
        nolt_cond_signal(self->dispatch_event);
        nolt_cond_signal(self->heap.heap_event);
        nolt_usleep(10000);
    }
    NOLT_LOG(NOLT_LOG_WARN, " nolt_iodispatch_stop_wait end %p\n", static_cast<void *>(self));
}
