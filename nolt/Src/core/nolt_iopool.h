// The library's threads: receive threads poll the engines' sockets and run
// the connection timers; send threads each own a dispatcher, a heap of
// connections ordered by the time each next wants to send. The I/O pool
// hands dispatchers and receivers to threads and spreads connections and
// engines over them by load.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

#include "common/linux/nolt_thread.h"

struct nolt_mutex_t;
struct nolt_cond_t;
struct nolt_iomux_t;
struct nolt_idmap_t;
struct nolt_timer_t;
struct nolt_connection_t;
struct nolt_engine_t;

enum { NOLT_POOL_MAX_THREADS = 128, NOLT_HEAP_INITIAL = 1024, NOLT_IDLE_WAIT_US = 10000 };
// Send steps one connection runs back to back while its next wish is due.
enum { NOLT_SEND_BURST = 32 };
// The send period of a control that does not pace (BBRv2, the native one
// between its rate steps): a wish this far ahead counts as due in a burst.
enum { NOLT_UNPACED_PERIOD_US = 1 };
enum { NOLT_RECV_LONGEST_SLEEP_MS = 10000 };  // a receive thread with nothing armed

// A connection's place in its dispatcher's heap.
struct nolt_iodispatch_node_t {
    nolt_connection_t *conn;
    uint64_t next_time;
    int32_t m_iHeapLoc;  // -1 when not in the heap
    bool retired;        // the connection is going: never inserted again
};

struct nolt_iodispatch_list_t {
    nolt_iodispatch_node_t **items;
    int32_t capacity;
    int32_t top;  // index of the last element, -1 when empty
    nolt_mutex_t *heap_lock;
    nolt_cond_t *heap_event;
    nolt_mutex_t *cond_lock;
};

struct nolt_iodispatch_t {
    int32_t mounts;  // under the pool's lock
    uint64_t thread_id;
    std::atomic<uint8_t> stopped, running, waiting;
    std::atomic<uint64_t> idle_waits;  // sleeps with nothing queued (tests count them)
    nolt_mutex_t *dispatch_lock;
    nolt_cond_t *dispatch_event;
    nolt_iodispatch_list_t heap;
};

struct nolt_ioreciver_t {
    int32_t mounts;  // under the pool's lock
    std::atomic<uint8_t> stopped, running;
    nolt_iomux_t *mux;
    nolt_idmap_t *engines;  // locked; system socket -> engine
    nolt_mutex_t *lock;
    nolt_timer_t *wheel;
    std::atomic<uint64_t> ticks;  // of the wheel, by the receive thread (tests follow them)
    // While the thread sleeps in its poll: when it will tick next (0 while
    // awake). A timer armed from elsewhere for earlier notifies the poll.
    std::atomic<uint64_t> sleep_until;
    std::atomic<uint64_t> polls, notifies;  // statistics (tests count them)
    // The receive thread's run of datagrams for one destination (held, its
    // receive lock taken), ended at the end of each read or by a datagram
    // for anything else.
    nolt_connection_t *run_conn;
    uint32_t run_dst;
};

// Dispatchers and receivers, in the order threads took them.
struct nolt_iopool_t {
    nolt_mutex_t *lock;
    nolt_iodispatch_t *dispatch_default;
    bool dispatch_default_taken;
    nolt_iodispatch_t *dispatch_service[NOLT_POOL_MAX_THREADS + 1];
    int dispatch_service_count;
    nolt_iodispatch_t *dispatch_released[NOLT_POOL_MAX_THREADS + 1];
    int dispatch_released_count;
    nolt_ioreciver_t *recv_default;
    bool recv_default_taken;
    nolt_ioreciver_t *recv_service[NOLT_POOL_MAX_THREADS + 1];
    int recv_service_count;
    nolt_ioreciver_t *recv_released[NOLT_POOL_MAX_THREADS + 1];
    int recv_released_count;
};

// ---- thread pool (process-wide) ----
// Starts the receive threads, then the send threads, and returns once all
// of them serve: 0, or -1004 (nothing left running).
int nolt_thread_pool_init(int send_count, int recv_count);
void nolt_thread_pool_deinit(void);
// The clamped counts and the threads inside their loops (tests, messages).
void nolt_thread_pool_counts(int *send_count, int *send_running, int *recv_count, int *recv_running);

// ---- I/O pool ----
nolt_iopool_t *nolt_iopool_init(void);
void nolt_iopool_free(nolt_iopool_t *self);
nolt_iodispatch_t *nolt_iopool_dispatch_apply(nolt_iopool_t *self);
nolt_ioreciver_t *nolt_iopool_reciver_apply(nolt_iopool_t *self);
void nolt_iopool_dispatch_release(nolt_iopool_t *self, nolt_iodispatch_t *dispatch);
void nolt_iopool_reciver_release(nolt_iopool_t *self, nolt_ioreciver_t *recv);
// The least-mounted dispatcher, with heap room reserved for one more
// connection; null when none serves or no room can be had.
nolt_iodispatch_t *nolt_iopool_dispatch_mount(nolt_iopool_t *self);
void nolt_iopool_dispatch_umount(nolt_iopool_t *self, nolt_iodispatch_t *dispatch);
nolt_ioreciver_t *nolt_iopool_reciver_mount(nolt_iopool_t *self);
void nolt_iopool_reciver_umount(nolt_iopool_t *self, nolt_ioreciver_t *recv);

// ---- dispatcher ----
nolt_iodispatch_t *nolt_iodispatch_init(void);
void nolt_iodispatch_release(nolt_iodispatch_t *self);
nolt_iodispatch_node_t *nolt_iodispatch_node_init(nolt_connection_t *conn);
void nolt_iodispatch_node_release(nolt_iodispatch_node_t *node);
// Heap room for `count` connections: 0, or -1 when it cannot be had.
int nolt_iodispatch_reserve(nolt_iodispatch_t *self, int32_t count);
void nolt_iodispatch_schedule(nolt_iodispatch_t *self, nolt_connection_t *conn, uint64_t time);
void nolt_iodispatch_schedule_now(nolt_iodispatch_t *self, nolt_connection_t *conn);
void nolt_iodispatch_remove(nolt_iodispatch_t *self, nolt_connection_t *conn);
// Takes the connection out for good: it is never inserted again.
void nolt_iodispatch_retire(nolt_iodispatch_t *self, nolt_connection_t *conn);
void nolt_iodispatch_run(nolt_iodispatch_t *self);
void nolt_iodispatch_stop(nolt_iodispatch_t *self);
void nolt_iodispatch_stop_wait(nolt_iodispatch_t *self);
// Heap steps (tests drive them on the injected clock).
uint64_t nolt_iodispatch_peek(nolt_iodispatch_t *self);
// The due root with a use of its connection held, or null.
nolt_iodispatch_node_t *nolt_iodispatch_pop_due(nolt_iodispatch_t *self, uint64_t now);
// Runs one due node's send step and puts it back when it asks to.
void nolt_iodispatch_serve(nolt_iodispatch_t *self, nolt_iodispatch_node_t *node);

// ---- receiver ----
nolt_ioreciver_t *nolt_ioreciver_init(void);
void nolt_ioreciver_release(nolt_ioreciver_t *self);
int nolt_ioreciver_engine(nolt_ioreciver_t *self, nolt_engine_t *engine);
int nolt_ioreciver_engine_remove(nolt_ioreciver_t *self, nolt_engine_t *engine);
void nolt_ioreciver_ondata(void *self, int sysfd, char *data, int len, const struct sockaddr *from, int fromlen);
// The multiplexer's end of one read: ends the run under way.
void nolt_ioreciver_batch_end(void *self);
// How long the receive thread's next poll may sleep, in ms: until the wheel
// can tick its earliest node (ticks stay at least 10 ms apart after `last`),
// at most NOLT_RECV_LONGEST_SLEEP_MS. Publishes sleep_until first, so a
// timer armed meanwhile for earlier notifies.
int nolt_ioreciver_sleep_ms(nolt_ioreciver_t *self, uint64_t last);
// After a timer of this receiver was armed for `due` on any thread: ends a
// poll that would sleep past it.
void nolt_ioreciver_timer_armed(nolt_ioreciver_t *self, uint64_t due);
// Tests hold a receive thread here: start has counted it as serving, its
// loop has not begun.
typedef void (*nolt_recv_loop_hook_t)(nolt_ioreciver_t *self);
extern std::atomic<nolt_recv_loop_hook_t> nolt_recv_loop_hook;
