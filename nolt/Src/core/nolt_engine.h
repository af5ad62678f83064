// Engines: one UDP socket and what the connections sharing it have in
// common (receive thread, listener state, accept queue, answered
// handshakes); and the manager that keeps one engine per system socket.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

struct nolt_socket_t;
struct nolt_ioreciver_t;
struct nolt_connection_t;
struct nolt_idmap_t;
struct nolt_mutex_t;

enum { NOLT_ENGINE_IDLE = 0, NOLT_ENGINE_SERVER = 1, NOLT_ENGINE_CLIENT = 2 };
enum { NOLT_HS_RECORD_LIFETIME_US = 60000000 };

struct nolt_accept_node_t {
    nolt_accept_node_t *next;  // towards older nodes
    nolt_accept_node_t *prev;  // towards newer nodes
    nolt_connection_t *conn;
};

// An answered handshake (value of hs_map).
struct nolt_hs_record_t {
    uint32_t sid;
    uint32_t isn;
    uint32_t cookie;
    uint64_t created;
};

struct nolt_engine_t {
    nolt_socket_t *socket;
    std::atomic<int> mode;  // NOLT_ENGINE_*
    nolt_ioreciver_t *receiver;
    nolt_connection_t *owner;
    std::atomic<uint32_t> owner_id;  // the owner's noltfd, for lookups from the receive thread
    nolt_idmap_t *debug_map;
    int backlog;
    std::atomic<int> refs;  // changed under the manager's lock
    uint64_t purge_time;
    nolt_idmap_t *hs_map;
    int queued;
    nolt_accept_node_t queue;  // circular, queue.next is the newest
    nolt_mutex_t *queue_lock;
};

struct nolt_engine_mgnt_t {
    nolt_mutex_t *lock;
    nolt_idmap_t *engines;  // system socket -> engine
};

nolt_engine_t *nolt_engine_init(nolt_socket_t *socket);
void nolt_engine_free(nolt_engine_t *self);
int nolt_engine_sysfd(const nolt_engine_t *self);

int nolt_engine_listen(nolt_engine_t *self, int32_t noltfd, int backlog);
int nolt_engine_hsmap_create(nolt_engine_t *self);
void nolt_engine_record_conn(nolt_engine_t *self, uint32_t peer_id, uint32_t sid, uint32_t cookie, uint32_t isn);
int nolt_engine_hsmap_find(nolt_engine_t *self, uint32_t peer_id, uint32_t cookie, nolt_hs_record_t *out);
// Whether the handshake map can take one more record; when it is at `limit`,
// records older than 60 s are purged first.
bool nolt_engine_hsmap_room(nolt_engine_t *self, size_t limit);

// Queues a server-side connection that finished its handshake. 0, or -1
// (null connection, no memory, the queue full at the backlog, or the engine
// not listening: the node is then not left queued).
int nolt_engine_new_accept_conn(nolt_engine_t *self, nolt_connection_t *conn);
// Whether the accept queue has reached the backlog (handshakes drop such requests).
bool nolt_engine_accept_queue_full(nolt_engine_t *self);
nolt_connection_t *nolt_engine_accept_connetion(nolt_engine_t *self);
// A connection is being released: out of the queue, and no longer the owner.
void nolt_engine_forget(nolt_engine_t *self, nolt_connection_t *conn);
int nolt_engine_accept_ready(nolt_engine_t *self);
// *len is the size of peer on entry (nothing copied when negative) and the
// address length on return.
int nolt_engine_accept(nolt_engine_t *self, int32_t noltfd, struct sockaddr *peer, int *len);

void nolt_engine_debuger_push(nolt_idmap_t *map, nolt_connection_t *conn);
void nolt_engine_debuger_pop(nolt_idmap_t *map, nolt_connection_t *conn);

nolt_engine_mgnt_t *nolt_engine_mgnt_init(void);
void nolt_engine_mgnt_free(nolt_engine_mgnt_t *self);
nolt_engine_t *nolt_engine_mgnt_create_engine(nolt_engine_mgnt_t *self, nolt_connection_t *conn);
nolt_engine_t *nolt_engine_mgnt_alloc_byfd(nolt_engine_mgnt_t *self, int sysfd, nolt_connection_t *conn);
// One more connection on an existing engine (accepted connections).
void nolt_engine_mgnt_ref(nolt_engine_mgnt_t *self, nolt_engine_t *engine);
void nolt_engine_mgnt_dealloc(nolt_engine_mgnt_t *self, nolt_engine_t *engine);
