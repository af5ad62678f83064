/*
 * Builds mutexes and events on pthread objects held in heap blocks. An event pairs a flag with its
 * own lock: nolt_cond_signal sets the flag and nolt_cond_timedwait consumes it, both under that
 * lock. The caller's mutex is a separate object, released before the event's lock is taken and
 * retaken after that lock is dropped, so a wait never blocks on one while holding the other.
 */
#include "common/linux/nolt_sync.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "common/generic/nolt_alloc.h"

struct nolt_mutex_t {
    pthread_mutex_t mutex;
};

struct nolt_cond_t {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    // Guarded by lock. Signals do not add up: two before a wait still release one wait.
    bool signalled;
};

int32_t nolt_atomic_inc(int32_t *value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
int32_t nolt_atomic_dec(int32_t *value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

nolt_mutex_t *nolt_mutex_create(void) {
    auto *m = static_cast<nolt_mutex_t *>(nolt_malloc(sizeof(nolt_mutex_t)));
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        nolt_free(m);
        return nullptr;
    }
    return m;
}

int nolt_mutex_destroy(nolt_mutex_t *mutex) {
    if (mutex == nullptr) return -1;
    pthread_mutex_destroy(&mutex->mutex);
    nolt_free(mutex);
    return 0;
}

int nolt_mutex_lock(nolt_mutex_t *mutex) {
    if (mutex == nullptr) return -1;
    pthread_mutex_lock(&mutex->mutex);
    return 0;
}

int nolt_mutex_unlock(nolt_mutex_t *mutex) {
    if (mutex == nullptr) return -1;
    pthread_mutex_unlock(&mutex->mutex);
    return 0;
}

nolt_cond_t *nolt_cond_create(void) {
    auto *c = static_cast<nolt_cond_t *>(nolt_malloc(sizeof(nolt_cond_t)));
    if (c == nullptr) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock nolt_cond_timedwait builds its deadline from, or the two times could not
    // be compared.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        nolt_free(c);
        return nullptr;
    }
    pthread_mutex_init(&c->lock, nullptr);
    c->signalled = false;
    return c;
}

int nolt_cond_destroy(nolt_cond_t *cond) {
    if (cond == nullptr) return -1;
    pthread_cond_destroy(&cond->cond);
    pthread_mutex_destroy(&cond->lock);
    nolt_free(cond);
    return 0;
}

int nolt_cond_signal(nolt_cond_t *cond) {
    if (cond == nullptr) return -1;
    pthread_mutex_lock(&cond->lock);
    cond->signalled = true;
    pthread_cond_signal(&cond->cond);
    pthread_mutex_unlock(&cond->lock);
    return 0;
}

int nolt_cond_timedwait(nolt_cond_t *cond, nolt_mutex_t *mutex, int64_t timeout_us) {
    if (cond == nullptr || mutex == nullptr) return -1;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (timeout_us >= 0) {
        // Carries excess nanoseconds into the seconds: at 10 s 700000000 ns with 1500000 us, nsec
        // is 1200000000, so the deadline is 12 s 200000000 ns.
        int64_t nsec = deadline.tv_nsec + (timeout_us % 1000000) * 1000;
        deadline.tv_sec += static_cast<time_t>(timeout_us / 1000000 + nsec / 1000000000);
        deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    }
    // Gives up one level of the recursive mutex, so the caller must hold it exactly once. A signal
    // between here and the next lock stays in the flag.
    nolt_mutex_unlock(mutex);
    pthread_mutex_lock(&cond->lock);
    int rc = 0;
    // The flag survives spurious wake-ups and signals given before the wait.
    while (!cond->signalled && rc == 0) {
        rc = timeout_us < 0 ? pthread_cond_wait(&cond->cond, &cond->lock)
                            : pthread_cond_timedwait(&cond->cond, &cond->lock, &deadline);
    }
    // Read whatever rc says, so a signal that arrives along with the time-out still counts.
    bool signalled = cond->signalled;
    cond->signalled = false;
    pthread_mutex_unlock(&cond->lock);
    nolt_mutex_lock(mutex);
    return signalled ? 0 : -1;
}
