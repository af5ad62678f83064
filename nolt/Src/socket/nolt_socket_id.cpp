/*
 * Hands out ids by stepping one counter under a mutex that is created on first use, so calling
 * init beforehand is optional.
 */
#include "socket/nolt_socket_id.h"

#include <atomic>

#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"

namespace {

std::atomic<nolt_mutex_t *> g_lock{nullptr};
int32_t g_counter = NOLT_SOCKET_ID_MIN;
bool g_outOfRange = false;  // sticky once the counter wrapped

// The lock, created on the spot when missing (two racing creators keep one).
nolt_mutex_t *idLock() {
    nolt_mutex_t *lock = g_lock.load();
    if (lock != nullptr) return lock;
    nolt_mutex_t *fresh = nolt_mutex_create();
    if (fresh == nullptr) return nullptr;
    // On failure the exchange loads the winner's pointer into lock, so both threads end up using
    // the same mutex.
    if (!g_lock.compare_exchange_strong(lock, fresh)) {
        nolt_mutex_destroy(fresh);
        return lock;
    }
    return fresh;
}

}  // namespace

int nolt_socket_id_init(void) { return idLock() != nullptr ? 0 : -1; }

// The counter and the sticky flag survive; a later call creates a new lock and continues from
// there.
void nolt_socket_id_deinit(void) { nolt_mutex_destroy(g_lock.exchange(nullptr)); }

void nolt_socket_id_set_base(int32_t base) {
    if (base < NOLT_SOCKET_ID_MIN || base > NOLT_SOCKET_ID_MAX) {
        NOLT_LOG(NOLT_LOG_FATAL, "nolt socket id set base fatal:%d\n", base);
        return;
    }
    nolt_mutex_t *lock = idLock();
    nolt_mutex_lock(lock);
    g_counter = base;
    nolt_mutex_unlock(lock);
}

int32_t nolt_socket_id_get(void) {
    nolt_mutex_t *lock = idLock();
    if (lock == nullptr) return -1;
    nolt_lock_guard guard(lock);
    // The step comes before the return, so a base of 0x20000000 yields 0x20000001 first, and
    // 0x6FFFFFFF is followed by 0x10000000.
    if (g_counter >= NOLT_SOCKET_ID_MAX) {
        g_counter = NOLT_SOCKET_ID_MIN;
        g_outOfRange = true;
    } else {
        ++g_counter;
    }
    if (g_outOfRange) NOLT_LOG(NOLT_LOG_FATAL, "nolt socket id out of range:%d\n", g_counter);
    return g_counter;
}
