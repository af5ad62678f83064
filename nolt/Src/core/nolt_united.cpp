/*
 * Owns the one nolt_united record, builds and tears down the managers it points to, and finds
 * connections for the rest of the library. A start fills the record manager by manager and a stop
 * empties it through releaseManagers, which a start that fails later than its first step also
 * uses. Connections are reached by noltfd through the socket hash, under that hash's lock, or by
 * system socket and id through the handshake map. The lookup by noltfd takes a use of the
 * connection that the caller must give back, while the handshake finds take none themselves.
 */
#include "core/nolt_united.h"

#include <string.h>

#include <vector>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/generic/nolt_random.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_epoll.h"
#include "core/nolt_handshake_mgnt.h"
#include "core/nolt_profile.h"
#include "core/nolt_id_hash.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_syn_cookie.h"
#include "socket/nolt_socket_id.h"

// The eight manager pointers start out null, which the functions below read as "not running": a
// call before the first start gets an ordinary failure instead of a bad access.
nolt_united_t nolt_united = {{0}, 65536, {1316}, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, {}, {0}, {0}};

// The mutex is a local static, so it is built on the first call, thread-safely, and can be used
// even while other globals are still being constructed. It is not recursive: a thread that holds
// it must not call nolt_united_state_counts, which takes it again.
std::mutex &nolt_united_config_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// Puts the socket in the high half and the id in the low half, so equal ids on different sockets
// stay apart: sysfd 5 with id 7 gives 0x0000000500000007. The widening to 64 bits has to come
// before the shift, as a 32-bit value cannot be shifted by 32.
uint64_t hsKey(int sysfd, uint32_t id) { return (static_cast<uint64_t>(static_cast<uint32_t>(sysfd)) << 32) | id; }

// The socket-hash record and its buckets, or null (logged).
nolt_id_hash_t *createSocketHash() {
    auto *hash = nolt_calloc_one<nolt_id_hash_t>();
    if (hash == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt resource nolt_pcalloc error\n");
        return nullptr;
    }
    if (nolt_id_hash_init(hash, static_cast<uint32_t>(nolt_united.hash_buckets), nolt_map_alloc_adapter,
                          nolt_map_free_adapter, nullptr) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt nolt_id_hash_init error\n");
        nolt_free(hash);
        return nullptr;
    }
    return hash;
}

// Frees every connection still in the hash (no thread runs any more), then
// the hash itself.
void destroySocketHash(nolt_id_hash_t *hash) {
    if (hash == nullptr) return;
    nolt_mutex_lock(hash->lock);
    for (uint32_t i = 0; i < hash->bucket_count; ++i) {
        // A node whose next is itself ends the chain just as null does; without that test the walk
        // would not finish. The same step is used wherever the buckets are walked.
        for (nolt_id_hash_node_t *n = hash->buckets[i]; n != nullptr; n = n->next == n ? nullptr : n->next) {
            if (n->conn != nullptr) nolt_connection_release_impl(n->conn, 0);
            n->conn = nullptr;
        }
    }
    // Locked and unlocked by hand, not with a guard: the lock belongs to the record torn down
    // next, and a guard would touch it again at the end of the function, after the free.
    nolt_mutex_unlock(hash->lock);
    nolt_id_hash_destroy(hash);
    nolt_free(hash);
}

// Releases the managers in the reverse order of the start; each step
// tolerates what was never built.
void releaseManagers() {
    nolt_thread_pool_deinit();
    // No library thread runs from here on. The link-priority map goes after
    // the threads: a send thread may still update a group until it stops.
    destroySocketHash(nolt_united.socket_hash);
    // Each pointer is nulled once its manager is gone, so a repeated release passes null and the
    // lookups find no hash instead of freed memory. The connections went first, while the
    // handshake map, the epoll manager and the I/O pool still stood.
    nolt_united.socket_hash = nullptr;
    nolt_link_priority_free(nolt_united.link_priority);
    nolt_united.link_priority = nullptr;
    nolt_idmap_destroy(nolt_united.hsconn_map, nullptr);
    nolt_united.hsconn_map = nullptr;
    nolt_epoll_united_free(nolt_united.epoll);
    nolt_united.epoll = nullptr;
    nolt_iopool_free(nolt_united.iopool);
    nolt_united.iopool = nullptr;
    nolt_engine_mgnt_free(nolt_united.engine_mgnt);
    nolt_united.engine_mgnt = nullptr;
    nolt_handshake_mgnt_free(nolt_united.handshake_mgnt);
    nolt_united.handshake_mgnt = nullptr;
    nolt_random_free(nolt_united.random);
    nolt_united.random = nullptr;
    nolt_socket_id_deinit();
}

}  // namespace

uint32_t nolt_united_random_u32(void) { return nolt_random_u32(nolt_united.random); }

// Needs a non-null config and the caller's hold on the config lock. If the socket ids fail nothing
// else has been built, so it returns at once; each later failure goes through releaseManagers.
// Neither this nor nolt_united_stop changes init_count.
int nolt_united_start(const nolt_init_config_t *config) {
    if (nolt_socket_id_init() != 0) return -1;
    nolt_united.random = nolt_random_generator_init();
    if (nolt_united.random == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %d: nolt resource random uninitialized\n", 1001);
        releaseManagers();
        return -1;
    }
    nolt_syn_cookie_new_secret();
    uint32_t r = nolt_united_random_u32();
    // Maps the random number into 0x10000000 to 0x6FFFFFFF, so the base is positive as an int32_t.
    // For r = 0xFFFFFFFF the remainder is 0x3FFFFFFF and the base 0x4FFFFFFF. The generator must
    // already exist, since r is drawn from it.
    nolt_socket_id_set_base(static_cast<int32_t>(r % 0x60000000u + 0x10000000u));
    int32_t first = nolt_socket_id_get();  // never given to a socket
    NOLT_LOG(NOLT_LOG_WARN, " nolt initialization id:%d, macors:%s\n", first, "...");

    nolt_united.socket_hash = createSocketHash();
    if (nolt_united.socket_hash == nullptr) {
        releaseManagers();
        return -1;
    }
    nolt_united.hsconn_map = nolt_idmap_init(1);
    if (nolt_united.hsconn_map == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt resource nolt_idmap_init error\n");
        releaseManagers();
        return -1;
    }
    nolt_united.engine_mgnt = nolt_engine_mgnt_init();
    if (nolt_united.engine_mgnt == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt resource nolt_engine_mgnt_init error\n");
        releaseManagers();
        return -1;
    }
    // Without zero-RTT in the profile handshake_mgnt stays null, and a null there is not a failed
    // start.
    if (nolt_profile()->has_zero_rtt) {
        nolt_united.handshake_mgnt = nolt_handshake_mgnt_init();
        if (nolt_united.handshake_mgnt == nullptr) {
            NOLT_LOG(NOLT_LOG_ERROR, " nolt resource nolt_handshake_mgnt_init error\n");
            releaseManagers();
            return -1;
        }
    }
    // The epoll manager joins here with its module.
    nolt_united.iopool = nolt_iopool_init();
    if (nolt_united.iopool == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt nolt_iopool_init error\n");
        releaseManagers();
        return -1;
    }
    nolt_united.epoll = nolt_epoll_united_init();
    if (nolt_united.epoll == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt nolt_epoll_united_init error\n");
        releaseManagers();
        return -1;
    }
    // The threads are started after the hash, the maps, the I/O pool and the epoll manager are in
    // place, so a thread that runs at once finds them set.
    if (nolt_thread_pool_init(config->thread_count, config->thread_count) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt nolt_thread_pool_init error\n");
        releaseManagers();
        return -1;
    }
    nolt_united.link_priority = nolt_link_priority_init();
    if (nolt_united.link_priority == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt nolt_link_priority_init error\n");
        releaseManagers();
        return -1;
    }
    return 0;
}

void nolt_united_stop(void) { releaseManagers(); }

// A missing hash and a refused insert end alike, with the "already in table" line and the same
// error. No use is taken in this function, though nolt_united_conn_unhook gives one back for the
// entry later.
int nolt_united_conn_add(int32_t noltfd, nolt_connection_t *conn) {
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    int rc = -1;
    if (hash != nullptr) {
        nolt_lock_guard guard(hash->lock);
        rc = nolt_id_hash_insert(hash, noltfd, conn);
    }
    if (rc != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " conn id %d has already in table\n", noltfd);
        return -NOLT_ERR_CONN_EXISTS;
    }
    return 0;
}

int nolt_united_conn_unhook(int32_t noltfd) {
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    if (hash == nullptr) return -NOLT_ERR_CONN_NOT_FOUND;
    nolt_connection_t *conn;
    {
        // Finding and removing happen under one lock, so of two threads that unhook the same id
        // one gets the connection and the other gets null; the hash's use is given back once.
        nolt_lock_guard guard(hash->lock);
        conn = nolt_id_hash_remove(hash, noltfd);
    }
    if (conn == nullptr) return -NOLT_ERR_CONN_NOT_FOUND;
    // Given back after the lock is dropped, so whatever the last use sets off does not run under
    // the hash's lock.
    nolt_connection_put(conn);
    return 0;
}

nolt_connection_t *nolt_united_lookup(int32_t noltfd, int *err, const char *function) {
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    nolt_connection_t *conn = nullptr;
    // Stands for a missing hash, an unknown id and a node without a connection alike; only a
    // connection that is there replaces it.
    int rc = -NOLT_ERR_CONN_NOT_FOUND;
    if (hash != nullptr) {
        nolt_lock_guard guard(hash->lock);
        nolt_id_hash_node_t *node = nolt_id_hash_find(hash, noltfd);
        if (node != nullptr && node->conn != nullptr) {
            if (node->conn->state == NOLT_STATUS_BROKEN) {
                rc = -(NOLT_ERR_LINK_STATE_BASE + NOLT_STATUS_BROKEN);
            } else if (node->conn->state == NOLT_STATUS_CLOSED) {
                rc = -(NOLT_ERR_LINK_STATE_BASE + NOLT_STATUS_CLOSED);
            } else {
                conn = node->conn;
                // The hold must be taken before the lock is released. Unhooking needs the same
                // lock before it gives back the hash's use, so the connection cannot go away
                // between being found and being held.
                nolt_connection_hold(conn);
                rc = 0;
            }
        }
    }
    // Broken and closed connections also come through here, so the "not found" line can be logged
    // for an id that is still in the hash; *err tells the cases apart.
    if (conn == nullptr && function != nullptr) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, function, " nolt not found conn %d\n", noltfd);
    }
    if (err != nullptr) *err = rc;
    return conn;
}

int nolt_united_state_of(int32_t noltfd) {
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    if (hash == nullptr) return NOLT_STATUS_NONEXIST;
    // The state is read while the lock is held, so no use is needed. Unlike nolt_united_lookup,
    // this reports broken and closed as plain states.
    nolt_lock_guard guard(hash->lock);
    nolt_id_hash_node_t *node = nolt_id_hash_find(hash, noltfd);
    return node != nullptr && node->conn != nullptr ? node->conn->state.load() : static_cast<int>(NOLT_STATUS_NONEXIST);
}

void nolt_united_state_counts(int *counts, int count) {
    // Cleared before the early return, so the caller gets zeros when there is no hash.
    for (int i = 0; i < count; ++i) counts[i] = 0;
    // Under the start and stop lock: the caller may be a thread that no flat
    // call has ordered after the start, and a stop frees the hash.
    std::lock_guard<std::mutex> config(nolt_united_config_lock());
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    if (hash == nullptr) return;
    nolt_lock_guard guard(hash->lock);
    for (uint32_t b = 0; b < hash->bucket_count; ++b) {
        for (nolt_id_hash_node_t *node = hash->buckets[b]; node != nullptr; node = node->next == node ? nullptr : node->next) {
            const int state = node->conn != nullptr ? node->conn->state.load() : -1;
            // The -1 of an empty node and states past the array are dropped here. With count 3 and
            // states 1, 1 and 5 the result is {0, 2, 0}.
            if (state >= 0 && state < count) ++counts[state];
        }
    }
}

int nolt_united_peer_refused(int sysfd, const struct sockaddr *dest, int destlen) {
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    if (hash == nullptr) return 0;
    // Held under the hash's lock, looked at outside it: the look takes each
    // connection's path lock.
    std::vector<nolt_connection_t *> held;
    {
        nolt_lock_guard guard(hash->lock);
        for (uint32_t b = 0; b < hash->bucket_count; ++b) {
            for (nolt_id_hash_node_t *node = hash->buckets[b]; node != nullptr; node = node->next == node ? nullptr : node->next) {
                if (node->conn == nullptr || node->conn->role.load() != 2) continue;
                // This use keeps the connection alive once the lock is dropped, even if another
                // thread unhooks it before the second loop reaches it.
                nolt_connection_hold(node->conn);
                held.push_back(node->conn);
            }
        }
    }
    int noted = 0;
    for (nolt_connection_t *conn : held) {
        if (nolt_connection_note_refusal(conn, sysfd, dest, destlen)) ++noted;
        // Given back whether or not the refusal was noted, to match the hold taken for each entry
        // in the list.
        nolt_connection_put(conn);
    }
    return noted;
}

int nolt_united_hsconn_add(int sysfd, uint32_t session_cid, nolt_connection_t *conn) {
    if (nolt_united.hsconn_map == nullptr || nolt_idmap_insert(nolt_united.hsconn_map, hsKey(sysfd, session_cid), conn) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s insert error, sysfd:%d, session_cid:%u\n", "nolt_united_hsconn_add", sysfd,
                 session_cid);
        return -1;
    }
    return 0;
}

// Returns the stored pointer without taking a use, so the caller needs some other assurance that
// the connection outlives its work with it.
nolt_connection_t *nolt_united_hsconn_find(int sysfd, uint32_t id) {
    if (nolt_united.hsconn_map == nullptr) return nullptr;
    nolt_idmap_node_t *node = nolt_idmap_find(nolt_united.hsconn_map, hsKey(sysfd, id));
    return node == nullptr ? nullptr : static_cast<nolt_connection_t *>(node->value);
}

// Passes function and arg into the map's own search, for work that should happen as part of the
// find and not after the pointer has come back.
nolt_connection_t *nolt_united_hsconn_find_call(int sysfd, uint32_t id, void (*function)(void *conn, void *arg),
                                                void *arg) {
    if (nolt_united.hsconn_map == nullptr) return nullptr;
    nolt_idmap_node_t *node = nolt_idmap_find_call(nolt_united.hsconn_map, hsKey(sysfd, id), function, arg);
    return node == nullptr ? nullptr : static_cast<nolt_connection_t *>(node->value);
}

// Drops the map entry only: the connection's uses are not touched here, and without a map it does
// nothing.
void nolt_united_hsconn_remove(int sysfd, uint32_t id) {
    if (nolt_united.hsconn_map != nullptr) nolt_idmap_erase(nolt_united.hsconn_map, hsKey(sysfd, id));
}

int nolt_console_register_cmd(void) {
    NOLT_LOG(NOLT_LOG_WARN, " console register command failed.\n");
    return -1;
}

int nolt_console_unregister_cmd(void) {
    NOLT_LOG(NOLT_LOG_WARN, " console unregister command failed.\n");
    return -1;
}
