// The records that engines, connections, the transfer path and the flat
// interface share. They call each other in circles, so their types are
// declared here once; each record's operations live with its own module.
#pragma once
#include <stdint.h>

#include <atomic>

#include "common/generic/nolt_timer.h"
#include "core/nolt_pkt.h"
#include "nolt/nolt.h"
#include "socket/nolt_sockaddr.h"

struct nolt_mutex_t;
struct nolt_idmap_t;
struct nolt_random_t;
struct nolt_socket_t;
struct nolt_pkt_t;

// Owned by the modules that later fill them in.
struct nolt_engine_t;           // one UDP socket shared by connections
struct nolt_engine_mgnt_t;      // engines by system socket
struct nolt_iodispatch_t;       // a send thread's schedule
struct nolt_iodispatch_node_t;  // a connection's place in it
struct nolt_ioreciver_t;        // a receive thread's sockets and timers
struct nolt_iopool_t;           // send and receive threads
struct nolt_bufmgnt_t;          // the transfer manager
struct nolt_buff_pool_t;        // a connection's packet pool
struct nolt_dplpmtud_t;         // path-MTU discovery
struct nolt_epoll_united_t;     // the epoll manager
struct nolt_epoll_binding_t;    // a connection's place in an epoll set
struct nolt_handshake_mgnt_t;   // 0-RTT handshake records
struct nolt_link_priority_t;    // link-priority groups

// The capability block of the handshake extension (16 bytes, record type 1).
// Words in host order; each travels big-endian, so the 16-bit length (the
// high half of word 0) goes first on the wire.
struct nolt_capability_t {
    uint16_t type;      // 1
    uint16_t length;    // 16
    uint32_t version;   // 0x00020100
    uint32_t settings;  // bits 0-1 data priority, bits 2-3 FEC
    uint32_t valid;     // bit 0 set: present
};

// Mode word bits of a connection.
enum {
    NOLT_MODE_DATA_PRIORITY = 1u << 0,
    NOLT_MODE_STARTED = 1u << 1,
    NOLT_MODE_MSS_NEGO = 1u << 2,
    NOLT_MODE_DPLPMTUD = 1u << 3,
    NOLT_MODE_DPLPMTUD_ADAPTIVE = 1u << 4,
    NOLT_MODE_MIGRATED = 1u << 5,
    NOLT_MODE_FAST_RETX = 1u << 6,
    NOLT_MODE_NO_HANDSHAKE = 1u << 7,
    NOLT_MODE_FEC = 1u << 8
};

// The object behind one noltfd. Fields follow the connection's design
// order; the parts of later modules stay empty until those modules exist.
struct nolt_connection_t {
    // identity
    uint32_t id;
    uint32_t peer_id;
    int eid;  // -1 when in no epoll set
    uint32_t srcid;
    uint32_t dstid;

    nolt_mutex_t *lock;
    nolt_engine_t *engine;
    nolt_iodispatch_t *dispatcher;
    nolt_iodispatch_node_t *dispatcher_node;

    nolt_sockaddr_t local;
    nolt_sockaddr_t peer;

    nolt_epoll_binding_t *epoll_binding;

    // 0-RTT
    uint8_t ortt;
    uint32_t ortt_isn;
    uint64_t ortt_token;
    uint8_t ortt_responses;

    nolt_bufmgnt_t *bufmgnt;
    nolt_buff_pool_t *pkt_pool;

    uint8_t rendezvous;
    std::atomic<int> state;  // NOLT_STATUS_*
    std::atomic<int> role;  // 0 none, 1 listener, 2 connection (epoll calls read it)

    int rcvbuf_bytes;
    int sndbuf_bytes;
    int rcvbuf_packets;
    int sndbuf_packets;
    int flow_window;
    int max_window;
    int mss;

    int data_priority;  // 0 not set, 1 open, 2 close
    int connect_timeout_s;
    int handshake_padding;

    // link priority
    int lp_index;
    std::atomic<uint8_t> lp_in_group;
    int lp_class;
    std::atomic<int> lp_active_high;

    int fec_state;
    uint8_t hdr_version;  // 0 before the handshake, then 1 or 2
    nolt_pkt_t *hs_pkt;
    nolt_capability_t capability;

    // handshake timing
    uint64_t hs_start;
    uint64_t hs_duration;
    uint32_t hs_rtt;
    uint8_t hs_resends;
    uint8_t hs_first_phase;

    // Entries put on and taken off the engine's accept queue: counted under its
    // queue_lock, read without it by the connection's timer.
    std::atomic<uint8_t> accept_push;
    std::atomic<uint8_t> accept_pop;

    std::atomic<uint32_t> mode;

    uint64_t hs_last_send;
    uint64_t established;
    uint64_t hs_deadline;
    uint64_t hs_interval;

    nolt_timer_node_t timer;
    // Set while a connected connection's timer sleeps until its next duty
    // (nothing to send, acknowledge or watch); whoever brings work takes
    // it and arms the timer for the next tick (nolt_connection_wake_timer).
    std::atomic<uint8_t> timer_parked;
    std::atomic<uint32_t> timer_runs;  // the timer's callbacks (tests count them)

    uint64_t next_transfer_timer;
    // Written by whoever moves the state (a close, the reader, the receive
    // thread) just before its move, read by the timer after it.
    std::atomic<uint64_t> last_closing_check;
    std::atomic<uint64_t> closing_time;
    std::atomic<uint64_t> broken_time;
    std::atomic<uint64_t> closed_time;

    // The name every log line of the connection starts with: the creation
    // name, then the one made when the peer or the socket changes. Renames
    // happen on the receive thread and on user threads while any thread may
    // be logging, so a new name goes into a new record, published through
    // `name_current`; the records are freed at release (a handful per
    // connection: one per handshake completion and link migration).
    char name_initial[64];
    std::atomic<const char *> name_current;
    struct nolt_conn_name_t *names;
    void *tlog;  // always empty in this library

    nolt_mutex_t *sub_lock;
    nolt_idmap_t *subs;

    int pmtu_packets;
    nolt_dplpmtud_t *pmtud;

    nolt_socket_t *migrated_socket;
    nolt_sockaddr_t migrated_peer;
    int migrated_peer_len;
    // The path lock guards the migrated socket and peer, the MIGRATED bit's
    // change, the local address and the name against a link migration on a
    // user thread. Every datagram is sent holding it; no other lock is taken
    // while it is held.
    nolt_mutex_t *path_lock;
    // Counts link migrations (under the path lock): a batch of datagrams
    // queued on the old path is not sent on the new one.
    uint32_t path_generation;
    // The receive side (datagram handling and the timer) runs under this
    // lock. After a link migration the connection's datagrams arrive through
    // the receive thread that polls the new socket, while its timer stays on
    // its engine's thread (late datagrams on the old socket still come
    // there): two receive threads, one connection. Taken before any other
    // lock of the connection.
    nolt_mutex_t *rx_lock;
    // IN raised during the receive thread's run, raised at its end (under
    // the receive lock).
    uint8_t rx_run_in;
    // Who is told that a sender refused for room may send again (a quarter
    // of the send buffer is free), and the lock that orders that call
    // against its change: once the change returns, the old one is not
    // called. Called after the receive lock is released.
    nolt_mutex_t *room_lock;
    void (*room_notify)(void *context);
    void *room_context;
    // Set where an acknowledgement freed that room; taken by the call.
    std::atomic<uint8_t> room_due;

    // Uses of the record: the socket hash holds one while the noltfd is in
    // it, every call that found the connection holds one until it returns.
    int32_t use_count;
    uint32_t version;  // the library's version constant at creation

    // Datagrams that reached the handshake entry points (routing checks).
    std::atomic<uint32_t> hs_datagrams;
    std::atomic<uint32_t> p2p_hs_datagrams;
    std::atomic<uint32_t> ortt_datagrams;
    // ICMP port unreachables for datagrams sent to the peer since the last
    // datagram from it (nolt_peer_refusals): the network saying nothing
    // listens there any more. Counted by the receive thread polling the
    // socket the connection sends through, cleared by the one routing the
    // peer's datagrams.
    std::atomic<uint32_t> peer_refusals;

    // The stored request's body in host order (the wire copy is converted).
    nolt_hs_body_t hs_body;
    int hs_body_len;
};

struct nolt_conn_name_t {
    nolt_conn_name_t *older;
    char text[64];
};

// The connection's current name (see `name_initial`).
inline const char *nolt_conn_name(const nolt_connection_t *conn) {
    const char *name = conn->name_current.load(std::memory_order_acquire);
    return name != nullptr ? name : conn->name_initial;
}

// Takes one use / gives one back; the last one releases the connection.
void nolt_connection_hold(nolt_connection_t *conn);
void nolt_connection_put(nolt_connection_t *conn);
// Tears the connection down and frees it (the last use, or library stop
// with no thread left). remove_from_hash: take the noltfd out of the hash.
void nolt_connection_release_impl(nolt_connection_t *conn, int remove_from_hash);
