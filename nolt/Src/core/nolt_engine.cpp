// Engines and their manager (see nolt_engine.h).
#include "core/nolt_engine.h"

#include <errno.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket.h"

namespace {

// The own id fills the high 32 bits and the peer id the low ones. Push and pop must compute the
// same key, so a connection whose ids change while it is queued is no longer found at its pop.
uint64_t debugKey(const nolt_connection_t *conn) { return static_cast<uint64_t>(conn->id) << 32 | conn->peer_id; }
// Adding works like an OR here because the low 32 bits are zero after the shift: peer_id 5 and
// cookie 7 give 0x0000000500000007. The same peer with another cookie is therefore a separate
// record.
uint64_t hsKey(uint32_t peer_id, uint32_t cookie) { return (static_cast<uint64_t>(peer_id) << 32) + cookie; }

// Value destructor handed to the map when the records in it go with it.
void freeRecord(void *value) { nolt_free(value); }

// Under queue_lock.
void unlink(nolt_engine_t *self, nolt_accept_node_t *node) {
    // The queue is a ring through the engine's own `queue` head, so a first or last node has the
    // head as its neighbour and needs no special case. The node is freed here: callers read its
    // conn or next before the call.
    node->prev->next = node->next;
    node->next->prev = node->prev;
    nolt_free(node);
    --self->queued;
}

// Callers hold queue_lock, which covers both `queued` and `owner`; nolt_engine_forget clears the
// owner under the same lock. The last argument is 1 while something waits and 0 once the queue is
// empty, so this is called after removals as well as additions.
void raiseAcceptReadiness(nolt_engine_t *self) {
    if (self->owner != nullptr) nolt_connection_raise_events(self->owner, NOLT_EPOLL_IN, self->queued > 0 ? 1 : 0);
}

// Registers a new engine in the manager and with its receiver. Under the
// manager's lock. The engine, or null (freed).
nolt_engine_t *adopt(nolt_engine_mgnt_t *self, nolt_socket_t *socket, nolt_connection_t *conn) {
    // The socket belongs to the engine from here: a failing init releases it itself, so neither
    // this function nor its callers release it again.
    nolt_engine_t *engine = nolt_engine_init(socket);
    if (engine == nullptr) return nullptr;
    if (nolt_idmap_insert(self->engines, static_cast<uint64_t>(socket->sock), engine) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s insert sysfd:%d failed\n", "nolt_engine_mgnt_create_engine", socket->sock);
        // Releases the socket along with the engine. The accept queue is still empty, so no
        // connection is closed while the manager's lock is held.
        nolt_engine_free(engine);
        return nullptr;
    }
    engine->owner = conn;
    engine->owner_id = conn->id;
    // The reference of `conn`; nolt_engine_mgnt_dealloc gives it back.
    ++engine->refs;
    // Comes last, so the receiver is handed an engine that already has its owner and its place in
    // the map.
    nolt_ioreciver_engine(engine->receiver, engine);
    return engine;
}

// Removes the handshake records older than 60 s.
void purgeRecords(nolt_engine_t *self, uint64_t now) {
    // Set even when nothing is removed, which spaces out the purges that nolt_engine_record_conn
    // starts.
    self->purge_time = now;
    for (nolt_idmap_node_t *n = nolt_idmap_first(self->hs_map); n != nullptr;) {
        // The successor is fetched first because the erase below invalidates the current node.
        nolt_idmap_node_t *next = nolt_idmap_next(self->hs_map, n);
        auto *record = static_cast<nolt_hs_record_t *>(n->value);
        // Age counts from the first insertion; a later update of the record does not renew it.
        if (record->created + NOLT_HS_RECORD_LIFETIME_US < now) {
            nolt_idmap_erase_node(self->hs_map, n);
            nolt_free(record);
        }
        n = next;
    }
}

}  // namespace

// Gives -1 for a null engine and also for one whose socket was already released, as happens part
// way through nolt_engine_free.
int nolt_engine_sysfd(const nolt_engine_t *self) {
    return self != nullptr && self->socket != nullptr ? self->socket->sock : -1;
}

// Takes over the socket in every outcome: it is released on both failure paths. The result has no
// owner, no reference and no handshake map yet; adopt adds the first two, and listen or connect
// the map.
nolt_engine_t *nolt_engine_init(nolt_socket_t *socket) {
    auto *self = nolt_calloc_one<nolt_engine_t>();
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc engine, error %d, %s", ENOMEM, strerror(ENOMEM));
        nolt_socket_release(socket, 1);
        return nullptr;
    }
    // Holds until nolt_engine_listen puts the caller's value in its place.
    self->backlog = 64;
    self->socket = socket;
    // An empty ring is a head that points at itself, which is what the loops test for. Since nodes
    // and head refer to each other by address, an engine must not be copied or moved.
    self->queue.next = &self->queue;
    self->queue.prev = &self->queue;
    self->receiver = nolt_iopool_reciver_mount(nolt_united.iopool);
    self->queue_lock = nolt_mutex_create();
    if (self->queue_lock == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_init conn mutex create error %d, %s\n", ENOMEM, strerror(ENOMEM));
        nolt_engine_free(self);
        return nullptr;
    }
    return self;
}

// Also cleans up an engine that init could not finish, hence the test for a missing queue_lock.
// References are not looked at here; nolt_engine_mgnt_dealloc calls this only after the last one
// is gone.
void nolt_engine_free(nolt_engine_t *self) {
    if (self == nullptr) return;
    // The system socket goes with the engine, adopted ones too.
    nolt_socket_release(self->socket, 1);
    // From here nolt_engine_sysfd answers -1, so a lookup made while the queued connections are
    // closed does not read the released socket.
    self->socket = nullptr;
    nolt_idmap_destroy(self->hs_map, freeRecord);
    // No destructor is passed because the values are plain push counters, not allocations.
    nolt_idmap_destroy(self->debug_map, nullptr);
    if (self->queue_lock != nullptr) {
        nolt_lock_guard guard(self->queue_lock);
        while (self->queue.prev != &self->queue) {
            nolt_accept_node_t *oldest = self->queue.prev;
            // Read before unlink, which frees the node.
            nolt_connection_t *conn = oldest->conn;
            unlink(self, oldest);
            if (conn == nullptr) continue;
            ++conn->accept_pop;
            // Connections nobody accepted have no user to close them, so the engine does it.
            // States are compared by number: anything past connected is left alone.
            if (conn->state <= NOLT_STATUS_CONNECTED) nolt_connection_close(conn);
        }
    }
    nolt_iopool_reciver_umount(nolt_united.iopool, self->receiver);
    nolt_mutex_destroy(self->queue_lock);
    nolt_free(self);
}

// Works once per engine: a second listen fails, and so does one after a connect start, which sets
// the client mode. The steps that can fail come before the mode changes.
int nolt_engine_listen(nolt_engine_t *self, int32_t, int backlog) {
    int mode = self->mode;
    if (mode != NOLT_ENGINE_IDLE) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_listen has been set as %d\n", mode);
        return -1;
    }
    // This map only serves diagnostics. Without it listening goes on, since push and pop return at
    // once on a null map.
    if (self->debug_map == nullptr) self->debug_map = nolt_idmap_init(0);
    if (self->debug_map == nullptr) {
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_engine_debuger_init", " nolt_engine_debuger_init init, error %d, %s", ENOMEM,
                    strerror(ENOMEM));
    }
    // The new map is made before the old one is destroyed, so running out of memory leaves the
    // engine with the records it had.
    nolt_idmap_t *map = nolt_idmap_init(0);
    if (map == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_listen map init, error %d, %s", ENOMEM, strerror(ENOMEM));
        return -1;
    }
    nolt_idmap_destroy(self->hs_map, freeRecord);
    self->hs_map = map;
    self->backlog = backlog;
    self->mode = NOLT_ENGINE_SERVER;
    self->purge_time = nolt_now_us();
    // Gives the owner role 1 and the listening state; that role is what makes
    // nolt_conn_epoll_modify ask this engine for its accept readiness.
    if (self->owner != nullptr) nolt_connection_listen(self->owner);
    return 0;
}

// Keeps an existing map, so repeated calls lose no records. When none can be made the engine stays
// usable: the record functions treat a null map as one without records.
int nolt_engine_hsmap_create(nolt_engine_t *self) {
    if (self->hs_map != nullptr) return 0;
    self->hs_map = nolt_idmap_init(0);
    if (self->hs_map == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_hsmap_create, error %d, %s", ENOMEM, strerror(ENOMEM));
        return -1;
    }
    return 0;
}

// Stores or refreshes the handshake record for a peer and cookie. Failure is only logged, so a
// later nolt_engine_hsmap_find may miss a handshake that was recorded here.
void nolt_engine_record_conn(nolt_engine_t *self, uint32_t peer_id, uint32_t sid, uint32_t cookie, uint32_t isn) {
    if (self->hs_map == nullptr) return;
    uint64_t now = nolt_now_us();
    uint64_t key = hsKey(peer_id, cookie);
    nolt_idmap_node_t *node = nolt_idmap_find(self->hs_map, key);
    if (node != nullptr) {
        auto *record = static_cast<nolt_hs_record_t *>(node->value);
        // `created` is left as it was, so repeated requests cannot keep a record alive for ever.
        record->sid = sid;
        record->isn = isn;
        record->cookie = cookie;
    } else {
        auto *record = nolt_calloc_one<nolt_hs_record_t>();
        if (record != nullptr) *record = nolt_hs_record_t{sid, isn, cookie, now};
        // The map holds the record once the insert succeeds; otherwise it is still ours and is
        // freed below.
        if (record == nullptr || nolt_idmap_insert(self->hs_map, key, record) != 0) {
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_record_conn map insert error, cid:%d, sid:%d, isn:%d\n",
                     static_cast<int>(peer_id), static_cast<int>(sid), static_cast<int>(isn));
            nolt_free(record);
        }
    }
    // Walks the whole map at most once per lifetime from here, so a record can outlast 60 s. With
    // purges at 100 s and 161 s, one created at 102 s is 59 s old at the second and stays until a
    // later purge.
    if (self->purge_time + NOLT_HS_RECORD_LIFETIME_US < now) purgeRecords(self, now);
}

// True when one more record fits under `limit`. At the limit it purges at once, without waiting
// for the interval: with limit 100 and 100 records held, at least one must have expired for the
// answer to be true.
bool nolt_engine_hsmap_room(nolt_engine_t *self, size_t limit) {
    if (self->hs_map == nullptr) return true;
    if (nolt_idmap_count(self->hs_map) < limit) return true;
    purgeRecords(self, nolt_now_us());
    return nolt_idmap_count(self->hs_map) < limit;
}

// Returns 1 or 0 and copies the record out, because a purge may free the stored one later. A null
// `out` just asks whether it exists.
int nolt_engine_hsmap_find(nolt_engine_t *self, uint32_t peer_id, uint32_t cookie, nolt_hs_record_t *out) {
    if (self->hs_map == nullptr) return 0;
    nolt_idmap_node_t *node = nolt_idmap_find(self->hs_map, hsKey(peer_id, cookie));
    if (node == nullptr) return 0;
    if (out != nullptr) *out = *static_cast<nolt_hs_record_t *>(node->value);
    return 1;
}

// The answer may be outdated as soon as the lock is dropped, so nolt_engine_new_accept_conn tests
// again under its own lock before it adds.
bool nolt_engine_accept_queue_full(nolt_engine_t *self) {
    nolt_lock_guard guard(self->queue_lock);
    return self->queued >= self->backlog;
}

int nolt_engine_new_accept_conn(nolt_engine_t *self, nolt_connection_t *conn) {
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s param error conn:%p", "nolt_engine_new_accept_conn", static_cast<void *>(conn));
        return -1;
    }
    if (self->mode != NOLT_ENGINE_SERVER) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_engine_accept_ready", " nolt_engine_accept_ready only server can accept\n");
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_accept_ready error %d:%s", 0, "");
        return -1;
    }
    // Allocated before the lock is taken, so the full-queue path has to free it again.
    auto *node = nolt_calloc_one<nolt_accept_node_t>();
    if (node == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_pcalloc error %d:%s", ENOMEM, "");
        return -1;
    }
    {
        nolt_lock_guard guard(self->queue_lock);
        // With a backlog of 2 the third waiting connection is refused. The connection itself is
        // not closed here; the caller learns of it by the -1.
        if (self->queued >= self->backlog) {
            nolt_free(node);
            NOLT_LOG(NOLT_LOG_WARN, " %s accept queue full, queued:%d backlog:%d\n", nolt_conn_name(conn), self->queued,
                     self->backlog);
            return -1;
        }
        node->conn = conn;
        // New nodes go in right after the head and are taken from `prev`, so the oldest connection
        // is accepted first.
        node->next = self->queue.next;
        node->prev = &self->queue;
        self->queue.next->prev = node;
        self->queue.next = node;
        ++self->queued;
        // Counted before the debug push, which stores this new value.
        ++conn->accept_push;
        nolt_engine_debuger_push(self->debug_map, conn);
        raiseAcceptReadiness(self);
    }
    // Done once queue_lock is released, so the dispatcher is not entered with it held.
    nolt_iodispatch_schedule_now(conn->dispatcher, conn);
    return 0;
}

// Takes waiting connections oldest first until one is still connected. Those that left that state
// while they waited are logged and dropped from the queue, so one call may consume several
// entries; null means none was usable.
nolt_connection_t *nolt_engine_accept_connetion(nolt_engine_t *self) {
    nolt_lock_guard guard(self->queue_lock);
    while (self->queue.prev != &self->queue) {
        nolt_accept_node_t *oldest = self->queue.prev;
        nolt_connection_t *conn = oldest->conn;
        unlink(self, oldest);
        if (conn == nullptr) continue;
        // Raised before the debug pop, which compares it with the push count.
        ++conn->accept_pop;
        nolt_engine_debuger_pop(self->debug_map, conn);
        int state = conn->state;
        if (state == NOLT_STATUS_CONNECTED) return conn;
        NOLT_LOG(NOLT_LOG_WARN, " %s accept conn:%p %s, exception status:%d pop:%d, push:%d\n",
                 "nolt_engine_accept_connetion", static_cast<void *>(conn), nolt_conn_name(conn), state,
                 conn->accept_pop.load(), conn->accept_push.load());
    }
    return nullptr;
}

// Removes what the engine still knows of a connection, so that neither the queue nor `owner` keeps
// a pointer to it after its release.
void nolt_engine_forget(nolt_engine_t *self, nolt_connection_t *conn) {
    nolt_lock_guard guard(self->queue_lock);
    if (self->owner == conn) self->owner = nullptr;  // accepted connections may outlive their listener
    for (nolt_accept_node_t *n = self->queue.next; n != &self->queue;) {
        // Saved first, as unlink frees `n`.
        nolt_accept_node_t *next = n->next;
        if (n->conn == conn) unlink(self, n);
        n = next;
    }
}

// Repeats the present readiness without changing the queue. It serves an epoll registration made
// after connections have already arrived, which would otherwise hear only of the next one.
int nolt_engine_accept_ready(nolt_engine_t *self) {
    if (self->mode != NOLT_ENGINE_SERVER) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_engine_accept_ready only server can accept\n");
        return -1;
    }
    nolt_lock_guard guard(self->queue_lock);
    raiseAcceptReadiness(self);
    return 0;
}

// Returns the id of the accepted connection or a negative error. The address is optional: it is
// checked and copied only when both `peer` and `len` are given.
int nolt_engine_accept(nolt_engine_t *self, int32_t, struct sockaddr *peer, int *len) {
    nolt_connection_t *conn = nolt_engine_accept_connetion(self);
    if (self->mode == NOLT_ENGINE_SERVER) {
        nolt_lock_guard guard(self->queue_lock);
        // Repeated after the pop so that taking the last waiting connection also withdraws the
        // readable state.
        raiseAcceptReadiness(self);
    } else {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_engine_accept_ready", " nolt_engine_accept_ready only server can accept\n");
    }
    if (conn == nullptr) return -NOLT_ERR_ACCEPT_NOT_READY;
    if (peer != nullptr && len != nullptr) {
        int addrlen = conn->peer.addrlen;
        // Checked before the copy, which reads this many bytes from the stored address. The
        // connection has already left the queue, so it is closed here rather than lost.
        if (addrlen > 28 || addrlen < 0) {
            NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_engine_accept conn raddr format error:%d\n", nolt_conn_name(conn), addrlen);
            nolt_connection_close(conn);
            return -NOLT_ERR_INTERNAL;
        }
        // The caller's *len is the room it has.
        int room = *len;
        // Copies no more than fits, while *len reports the full size: room 16 for a 28-byte
        // address yields 16 bytes and *len 28, which tells the caller it was cut. Zero or negative
        // room copies nothing.
        if (room > 0) memcpy(peer, &conn->peer.sa, static_cast<size_t>(room < addrlen ? room : addrlen));
        *len = addrlen;
    }
    nolt_link_priority_insert(nolt_united.link_priority, nolt_united.socket_hash, conn);
    return static_cast<int>(conn->id);
}

// Bookkeeping for the log only: nothing is returned, and a failure here does not stop the accept
// path. Runs under the engine's queue_lock, as does the pop.
void nolt_engine_debuger_push(nolt_idmap_t *map, nolt_connection_t *conn) {
    if (map == nullptr) return;
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s error push conn:%p\n", "nolt_engine_debuger_push", static_cast<void *>(conn));
        return;
    }
    nolt_idmap_node_t *node = nolt_idmap_find(map, debugKey(conn));
    // The same id pair is still noted from an earlier push; its count is brought up to date
    // instead of adding a second entry.
    if (node != nullptr) {
        node->spare = conn->accept_push;
        NOLT_LOG(NOLT_LOG_WARN, " %s debuger insert repeat, conn:%p %s, pop:%d, push:%d\n", "nolt_engine_debuger_push",
                 static_cast<void *>(conn), nolt_conn_name(conn), conn->accept_pop.load(), conn->accept_push.load());
    } else if (nolt_idmap_insert_u64(map, debugKey(conn), conn->accept_push) != 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s debuger insert error, conn:%p %s, pop:%d, push:%d\n", "nolt_engine_debuger_push",
                 static_cast<void *>(conn), nolt_conn_name(conn), conn->accept_pop.load(), conn->accept_push.load());
    }
}

void nolt_engine_debuger_pop(nolt_idmap_t *map, nolt_connection_t *conn) {
    if (map == nullptr) return;
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s error pop conn:%p\n", "nolt_engine_debuger_pop", static_cast<void *>(conn));
        return;
    }
    nolt_idmap_node_t *node = nolt_idmap_find(map, debugKey(conn));
    // No entry means the connection was not noted at its push or was popped before.
    if (node == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s debuger pop again, conn:%p %s\n", "nolt_engine_debuger_pop",
                 static_cast<void *>(conn), nolt_conn_name(conn));
        return;
    }
    // More pops than pushes means the counters are out of step, for instance push 1 and pop 2. It
    // is logged, and the entry still goes.
    if (conn->accept_push < conn->accept_pop) {
        NOLT_LOG(NOLT_LOG_WARN, " %s debuger pop wrong num, conn:%p %s, pop:%d, push:%d\n", "nolt_engine_debuger_pop",
                 static_cast<void *>(conn), nolt_conn_name(conn), conn->accept_pop.load(), conn->accept_push.load());
    }
    nolt_idmap_erase_node(map, node);
}

nolt_engine_mgnt_t *nolt_engine_mgnt_init(void) {
    auto *self = nolt_calloc_one<nolt_engine_mgnt_t>();
    if (self != nullptr) {
        self->lock = nolt_mutex_create();
        self->engines = nolt_idmap_init(0);
    }
    // One exit for all three failures: nolt_engine_mgnt_free accepts a null manager as well as one
    // with only some of its members made.
    if (self == nullptr || self->lock == nullptr || self->engines == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s calloc error %d, %s", "nolt_engine_mgnt_init", ENOMEM, strerror(ENOMEM));
        nolt_engine_mgnt_free(self);
        return nullptr;
    }
    return self;
}

void nolt_engine_mgnt_free(nolt_engine_mgnt_t *self) {
    if (self == nullptr) return;
    // The engines are not freed with the map; each goes when its last reference is given back.
    nolt_idmap_destroy(self->engines, nullptr);
    nolt_mutex_destroy(self->lock);
    nolt_free(self);
}

// Opens a new system socket for the connection. conn->engine is set in either case, to null on
// failure.
nolt_engine_t *nolt_engine_mgnt_create_engine(nolt_engine_mgnt_t *self, nolt_connection_t *conn) {
    nolt_engine_t *engine;
    {
        nolt_lock_guard guard(self->lock);
        nolt_socket_t *socket = nolt_socket_init_noltfd(AF_INET, SOCK_DGRAM, 0, static_cast<int32_t>(conn->id));
        engine = socket != nullptr ? adopt(self, socket, conn) : nullptr;
    }
    conn->engine = engine;
    return engine;
}

// Lets several connections share the engine of one system socket. The first to bring sysfd 7
// creates it with one reference and a second raises that to two; `owner` stays the first. A
// negative sysfd gets a socket of its own.
nolt_engine_t *nolt_engine_mgnt_alloc_byfd(nolt_engine_mgnt_t *self, int sysfd, nolt_connection_t *conn) {
    nolt_engine_t *engine = nullptr;
    {
        nolt_lock_guard guard(self->lock);
        // A negative descriptor must not reach the lookup, where the cast would turn it into a
        // huge key.
        nolt_idmap_node_t *node = sysfd >= 0 ? nolt_idmap_find(self->engines, static_cast<uint64_t>(sysfd)) : nullptr;
        if (node != nullptr) {
            engine = static_cast<nolt_engine_t *>(node->value);
            int refs = ++engine->refs;
            NOLT_LOG(NOLT_LOG_WARN, " %s sysfd:%d engine refer:%d .\n", "nolt_engine_mgnt_alloc_byfd", sysfd, refs);
        } else {
            nolt_socket_t *socket =
                sysfd >= 0 ? nolt_socket_init_noltfd_udpfd(AF_INET, SOCK_DGRAM, static_cast<int32_t>(conn->id), sysfd)
                           : nolt_socket_init_noltfd(AF_INET, SOCK_DGRAM, 0, static_cast<int32_t>(conn->id));
            engine = socket != nullptr ? adopt(self, socket, conn) : nullptr;
        }
    }
    conn->engine = engine;
    return engine;
}

// For a caller that already has a live engine in hand: it is used without a lookup, so a reference
// must still exist when this is called.
void nolt_engine_mgnt_ref(nolt_engine_mgnt_t *self, nolt_engine_t *engine) {
    nolt_lock_guard guard(self->lock);
    ++engine->refs;
}

// Gives back one reference and frees the engine with the last. The map must still hold this very
// engine under its descriptor; otherwise the call logs and changes nothing.
void nolt_engine_mgnt_dealloc(nolt_engine_mgnt_t *self, nolt_engine_t *engine) {
    if (self == nullptr || engine == nullptr) return;
    nolt_engine_t *to_free = nullptr;
    {
        nolt_lock_guard guard(self->lock);
        int sysfd = nolt_engine_sysfd(engine);
        nolt_idmap_node_t *node = nolt_idmap_find(self->engines, static_cast<uint64_t>(sysfd));
        if (node == nullptr) {
            NOLT_LOG(NOLT_LOG_ERROR, " %s not found sysfd %d engine\n", "nolt_engine_mgnt_dealloc", sysfd);
            return;
        }
        // Comparing the pointer too keeps a count from being taken off another engine registered
        // under the same descriptor number.
        if (node->value != engine) {
            NOLT_LOG(NOLT_LOG_ERROR, " %s eng(%p) != engine(%p)\n", "nolt_engine_mgnt_dealloc", node->value,
                     static_cast<void *>(engine));
            return;
        }
        int refs = engine->refs;
        NOLT_LOG(NOLT_LOG_WARN, " %s sysfd:%d engine relase refer:%d .\n", "nolt_engine_mgnt_dealloc", sysfd, refs);
        if (--engine->refs <= 0) {
            // The receiver and the map let go of the engine under the lock, so
            // nolt_engine_mgnt_alloc_byfd cannot hand it out again before it is freed.
            nolt_ioreciver_engine_remove(engine->receiver, engine);
            nolt_idmap_erase_node(self->engines, node);
            to_free = engine;
        }
    }
    // Freeing may close queued connections; no manager lock is held then.
    nolt_engine_free(to_free);
}
