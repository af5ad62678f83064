// The send and receive threads: started together at library start, each
// serving the dispatcher or receiver it takes from the I/O pool, stopped
// and joined together at library stop.
#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_timer.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_iomux.h"
#include "core/nolt_conn_batch.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "common/linux/nolt_thread.h"
#include "core/nolt_iopool.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

namespace {

struct nolt_thread_ctx_t {
    uint64_t thread_id;
    std::atomic<int32_t> running;  // 2 created, 1 in the loop, 0 after it
    std::atomic<int32_t> stopped;
    nolt_thread_t handle;
    bool started;
    std::atomic<nolt_iodispatch_t *> dispatch;
    std::atomic<nolt_ioreciver_t *> recv;
};

// A thread enters its loop only if no stop came first: the loop's running
// flag is raised before the context's is claimed, and a stop clears the
// context's before it clears the loop's.
bool claimStart(nolt_thread_ctx_t *ctx) {
    int32_t created = 2;
    return ctx->running.compare_exchange_strong(created, 1);
}

struct nolt_thread_pool_t {
    nolt_thread_ctx_t *send[NOLT_POOL_MAX_THREADS];
    nolt_thread_ctx_t *recv[NOLT_POOL_MAX_THREADS];
    int send_threads;  // contexts in the lists
    int recv_threads;
    nolt_mutex_t *pool_lock;
    int send_count, recv_count;
    std::atomic<int> send_running, recv_running;
    int settled;             // threads that entered their loop or gave up (under pool_lock)
    nolt_cond_t *settle_event;  // signalled as each one settles
};

nolt_thread_pool_t g_pool;

void assertLine(const char *function) {
    if (nolt_profile()->has_assert_lines) NOLT_LOG(NOLT_LOG_ERROR, " --- internal_strerror_assert --- %s %s \n", function, "0");
}

// A thread is in its loop or has given up: start may count it.
void settle() {
    nolt_lock_guard guard(g_pool.pool_lock);
    ++g_pool.settled;
    nolt_cond_signal(g_pool.settle_event);
}

// Counts the thread in `running` unless a stop came first; settles either way.
bool enterLoop(nolt_thread_ctx_t *ctx, std::atomic<int> &running) {
    const bool serving = claimStart(ctx);
    if (serving) {
        ctx->stopped = 0;
        ++running;
    }
    settle();
    return serving;
}

int clampCount(int n) { return n > NOLT_POOL_MAX_THREADS ? NOLT_POOL_MAX_THREADS : (n < 2 ? 1 : n); }

nolt_thread_ctx_t *contextInit() {
    auto *ctx = nolt_calloc_one<nolt_thread_ctx_t>();
    if (ctx == nullptr) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_send_thread_init", " nolt_send_thread_init malloc error %d, %s\n", 12,
                    "no memory");
        return nullptr;
    }
    ctx->running = 2;
    ctx->stopped = 2;
    return ctx;
}

void recvLoop(nolt_ioreciver_t *r) {
    r->stopped = 0;
    // The first pass ticks whatever is due. Start returns once this thread
    // settled, before it got here: timers armed since may be due already,
    // and a clock a test drives may not move again, so the first tick must
    // not wait for the clock to pass this loop's own start.
    uint64_t last = 0;
    while (r->running.load()) {
        const int sleepMs = nolt_ioreciver_sleep_ms(r, last);
        nolt_iomux_poll_batched(r->mux, nolt_ioreciver_ondata, nolt_ioreciver_batch_end, r, sleepMs);
        r->sleep_until = 0;
        ++r->polls;
        uint64_t now = nolt_now_us();
        if (last + NOLT_IDLE_WAIT_US < now) {
            nolt_timer_tick(r->wheel, now);
            ++r->ticks;
            last = now;
        }
    }
    r->stopped = 1;
}

void sendThreadExec(void *arg) {
    auto *ctx = static_cast<nolt_thread_ctx_t *>(arg);
    if (ctx == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_send_thread_exit param error\n");
        assertLine("nolt_send_thread_exec");
        return;
    }
    nolt_iodispatch_t *dispatch = nolt_iopool_dispatch_apply(nolt_united.iopool);
    ctx->dispatch = dispatch;
    if (dispatch == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " external_thread_init iodispatch error %d, %s\n", 12, "no dispatcher");
        assertLine("nolt_send_thread_exec");
        settle();
        return;
    }
    ctx->thread_id = nolt_thread_self();
    dispatch->running = 1;
    if (!enterLoop(ctx, g_pool.send_running)) return;
    nolt_iodispatch_run(dispatch);
    nolt_conn_batch_thread_release();
    --g_pool.send_running;
    ctx->running = 0;
    ctx->stopped = 1;
    NOLT_LOG(NOLT_LOG_WARN, " nolt nolt_send_thread_exec, routine:%lu, stop:%u\n",
             static_cast<unsigned long>(ctx->thread_id), 1u);
}

void recvThreadExec(void *arg) {
    auto *ctx = static_cast<nolt_thread_ctx_t *>(arg);
    if (ctx == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_recv_thread_exec param error\n");
        assertLine("nolt_recv_thread_exec");
        return;
    }
    nolt_ioreciver_t *recv = nolt_iopool_reciver_apply(nolt_united.iopool);
    ctx->recv = recv;
    if (recv == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_recv_thread_exec ioreciver error %d, %s\n", 12, "no receiver");
        assertLine("nolt_recv_thread_exec");
        settle();
        return;
    }
    ctx->thread_id = nolt_thread_self();
    recv->running = 1;
    if (!enterLoop(ctx, g_pool.recv_running)) return;
    if (nolt_recv_loop_hook_t hook = nolt_recv_loop_hook.load()) hook(recv);
    recvLoop(recv);
    nolt_conn_batch_thread_release();
    --g_pool.recv_running;
    ctx->running = 0;
    ctx->stopped = 1;
    NOLT_LOG(NOLT_LOG_WARN, " nolt nolt_recv_thread_exec, routine:%lu, stop:%u\n",
             static_cast<unsigned long>(ctx->thread_id), 1u);
}

// Starts one thread of a kind; its context joins the list. 0 or -1004.
int startOne(bool send) {
    nolt_thread_ctx_t *ctx = contextInit();
    if (ctx == nullptr) {
        if (!send) NOLT_LOG_ALWAYS(NOLT_LOG_FATAL, "nolt_recv_thread_init malloc error %d, %s\n", 12, "no memory");
        assertLine("nolt_thread_pool_init");
        return -NOLT_ERR_INTERNAL;
    }
    if (nolt_thread_create(&ctx->handle, send ? sendThreadExec : recvThreadExec, ctx,
                           send ? "nolt_send_thd" : "nolt_recv_thd") != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt pthread_create, error %d, %s\n", 11, "thread not started");
        assertLine("nolt_thread_pool_init");
        nolt_free(ctx);
        return -NOLT_ERR_INTERNAL;
    }
    ctx->started = true;
    nolt_lock_guard guard(g_pool.pool_lock);
    if (send) {
        g_pool.send[g_pool.send_threads++] = ctx;
    } else {
        g_pool.recv[g_pool.recv_threads++] = ctx;
    }
    return 0;
}

bool allRunning() { return g_pool.send_running >= g_pool.send_count && g_pool.recv_running >= g_pool.recv_count; }

void logCounts() {
    NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_thread_pool_init", " nolt nolt_thread_pool_init, send_thd_cnt:%d-%d, recv_thd_cnt:%d-%d\n",
                g_pool.send_count, g_pool.send_running.load(), g_pool.recv_count, g_pool.recv_running.load());
}

}  // namespace

std::atomic<nolt_recv_loop_hook_t> nolt_recv_loop_hook{nullptr};

int nolt_thread_pool_init(int send_count, int recv_count) {
    g_pool.send_count = clampCount(send_count);
    g_pool.recv_count = clampCount(recv_count);
    g_pool.send_running = 0;
    g_pool.recv_running = 0;
    g_pool.send_threads = 0;
    g_pool.recv_threads = 0;
    g_pool.settled = 0;
    g_pool.pool_lock = nolt_mutex_create();
    g_pool.settle_event = nolt_cond_create();
    if (g_pool.pool_lock == nullptr || g_pool.settle_event == nullptr) {
        nolt_cond_destroy(g_pool.settle_event);
        nolt_mutex_destroy(g_pool.pool_lock);
        g_pool.settle_event = nullptr;
        g_pool.pool_lock = nullptr;
        return -NOLT_ERR_INTERNAL;
    }
    int rc = 0;
    for (int i = 0; i < g_pool.recv_count && rc == 0; ++i) rc = startOne(false);
    for (int i = 0; i < g_pool.send_count && rc == 0; ++i) rc = startOne(true);
    // No success before every thread serves. Each started thread settles
    // however slowly a busy machine lets it run, so the wait is for that
    // event, not for a time: a thread slow to start is no failure.
    if (rc == 0) {
        nolt_lock_guard guard(g_pool.pool_lock);
        while (g_pool.settled < g_pool.send_threads + g_pool.recv_threads)
            nolt_cond_timedwait(g_pool.settle_event, g_pool.pool_lock, -1);
    }
    if (rc == 0) logCounts();
    if (rc == 0 && !allRunning()) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt nolt_thread_pool_init threads not running, send:%d-%d, recv:%d-%d\n",
                 g_pool.send_count, g_pool.send_running.load(), g_pool.recv_count, g_pool.recv_running.load());
        rc = -NOLT_ERR_INTERNAL;
    }
    if (rc != 0) nolt_thread_pool_deinit();
    return rc;
}

void nolt_thread_pool_deinit(void) {
    if (g_pool.pool_lock == nullptr) return;
    for (int i = 0; i < g_pool.send_threads; ++i) {
        nolt_thread_ctx_t *ctx = g_pool.send[i];
        ctx->running = 0;
        // A thread that never took a dispatcher has left already.
        if (nolt_iodispatch_t *d = ctx->dispatch.load()) nolt_iodispatch_stop(d);
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_send_thread_exit", " nolt_send_thread_exit end now\n");
    }
    for (int i = 0; i < g_pool.recv_threads; ++i) {
        nolt_thread_ctx_t *ctx = g_pool.recv[i];
        ctx->running = 0;
        if (nolt_ioreciver_t *r = ctx->recv.load()) {
            r->running = 0;
            nolt_iomux_notify(r->mux);
        }
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_recv_thread_exit", " nolt_recv_thread_exit end now\n");
    }
    for (int i = 0; i < g_pool.send_threads; ++i) {
        nolt_thread_ctx_t *ctx = g_pool.send[i];
        // Joining first: the thread may still be taking its dispatcher.
        if (ctx->started && nolt_thread_join(ctx->handle) == 0) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_send_thread_node_stop_wait", " nolt_thread_pool_deinit, error %d, %s", 3,
                        "join failed");
        }
        if (nolt_iodispatch_t *d = ctx->dispatch.load()) {
            nolt_iodispatch_stop_wait(d);
            nolt_iopool_dispatch_release(nolt_united.iopool, d);
        }
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_send_thread_exit_wait", " nolt_send_thread_exit_wait end now\n");
    }
    for (int i = 0; i < g_pool.recv_threads; ++i) {
        nolt_thread_ctx_t *ctx = g_pool.recv[i];
        if (ctx->started && nolt_thread_join(ctx->handle) == 0) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_recv_thread_node_stop_wait", " nolt_thread_pool_deinit, error %d, %s", 3,
                        "join failed");
        }
        if (nolt_ioreciver_t *r = ctx->recv.load()) nolt_iopool_reciver_release(nolt_united.iopool, r);
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_recv_thread_exit_wait", " nolt_recv_thread_exit_wait end now\n");
    }
    {
        nolt_lock_guard guard(g_pool.pool_lock);
        for (int i = 0; i < g_pool.send_threads; ++i) nolt_free(g_pool.send[i]);
        for (int i = 0; i < g_pool.recv_threads; ++i) nolt_free(g_pool.recv[i]);
        g_pool.send_threads = 0;
        g_pool.recv_threads = 0;
    }
    nolt_cond_destroy(g_pool.settle_event);
    g_pool.settle_event = nullptr;
    nolt_mutex_destroy(g_pool.pool_lock);
    g_pool.pool_lock = nullptr;
    NOLT_LOG(NOLT_LOG_WARN, " nolt nolt_thread_pool_deinit now\n");
}

void nolt_thread_pool_counts(int *send_count, int *send_running, int *recv_count, int *recv_running) {
    *send_count = g_pool.send_count;
    *send_running = g_pool.send_running;
    *recv_count = g_pool.recv_count;
    *recv_running = g_pool.recv_running;
}
