// Atomic counters, re-entrant mutexes and auto-reset events.
// Every object is allocated through the allocator hooks.
#pragma once
#include <stdint.h>

int32_t nolt_atomic_inc(int32_t *value);  // the new value
int32_t nolt_atomic_dec(int32_t *value);

struct nolt_mutex_t;
nolt_mutex_t *nolt_mutex_create(void);  // null when it cannot be allocated
int nolt_mutex_destroy(nolt_mutex_t *mutex);  // 0; -1 for null
int nolt_mutex_lock(nolt_mutex_t *mutex);      // re-entrant for the owner
int nolt_mutex_unlock(nolt_mutex_t *mutex);

// An auto-reset event: one signal releases one wait; a signal given while
// nobody waits lets the next wait return at once.
struct nolt_cond_t;
nolt_cond_t *nolt_cond_create(void);
int nolt_cond_destroy(nolt_cond_t *cond);
int nolt_cond_signal(nolt_cond_t *cond);
// Releases the caller's mutex while waiting up to timeout_us microseconds
// (negative: no limit) and takes it again. 0 only when signalled; -1 on
// time-out, on error and for a null event or mutex.
int nolt_cond_timedwait(nolt_cond_t *cond, nolt_mutex_t *mutex, int64_t timeout_us);

// Holds a nolt mutex for one scope.
class nolt_lock_guard {
public:
    explicit nolt_lock_guard(nolt_mutex_t *mutex) : m_mutex(mutex) { nolt_mutex_lock(m_mutex); }
    ~nolt_lock_guard() { nolt_mutex_unlock(m_mutex); }
    nolt_lock_guard(const nolt_lock_guard &) = delete;
    nolt_lock_guard &operator=(const nolt_lock_guard &) = delete;

private:
    nolt_mutex_t *m_mutex;
};
