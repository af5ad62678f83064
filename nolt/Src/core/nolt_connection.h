// The connection-side operations behind the flat interface, the receive
// thread's entry points and the helpers other modules call. Every call that
// comes from outside holds a use of the connection (nolt_connection_hold).
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include "core/nolt_internal.h"

enum { NOLT_HS_INTERVAL_US = 150000, NOLT_HS_INTERVAL_RZ_US = 200000 };
enum : uint64_t {
    NOLT_CONN_TICK_US = 10000,
    NOLT_CONN_REARM_US = 100000,
    NOLT_CONN_LINGER_US = 3000000,
    NOLT_CONN_CLOSING_LIMIT_US = 180000000
};
enum : uint32_t { NOLT_MAIN_LINK_SRCID = 0xFFFFFFFFu };

// Creation with every default; mounted on a send dispatcher and in the
// socket hash (holding the hash's use). Null on failure.
nolt_connection_t *nolt_connection_init(nolt_engine_t *engine, uint32_t id);

int nolt_connection_bind(nolt_connection_t *conn, const struct sockaddr *addr, int len);
int nolt_connection_bind_host(nolt_connection_t *conn, const char *ip, int port);
int nolt_connection_listen(nolt_connection_t *conn);
int nolt_conn_connect(nolt_connection_t *conn, const struct sockaddr *addr, int len);
int nolt_conn_connect_host(nolt_connection_t *conn, const char *ip, int port);
int nolt_conn_zero_rtt_connect(nolt_connection_t *conn, const struct sockaddr *addr, int len, const void *data,
                               int datalen, int flag);
int nolt_conn_zero_rtt_connect_host(nolt_connection_t *conn, const char *ip, int port, const void *data,
                                    int datalen, int flag);
int nolt_connection_send(nolt_connection_t *conn, const char *data, int len, int flags);
// Messages taken whole (nolt_bufmgnt_user_send_many), 0, or the state's error as nolt_connection_send.
int nolt_connection_send_many(nolt_connection_t *conn, const char *const *data, const int *len, int count, int flags);
int nolt_connection_recv(nolt_connection_t *conn, char *buf, int len, int flags);
int nolt_connection_close(nolt_connection_t *conn);
int nolt_conn_getpeername(nolt_connection_t *conn, struct sockaddr *addr, int *len);
int nolt_conn_getsockname(nolt_connection_t *conn, struct sockaddr *addr, int *len);
int nolt_conn_get_actual_mss(nolt_connection_t *conn, int *mss);
int nolt_conn_without_hs(nolt_connection_t *conn, const struct sockaddr *addr, int len);
int nolt_conn_set_handshakeinfo(nolt_connection_t *conn, const nolt_handshake_info_t *info);
int nolt_conn_link_migration(nolt_connection_t *conn, int udpsock, const struct sockaddr *peer, int len);
// Options (level ignored): 0, -1 refused, -1002 unknown, -1003 value too short.
int nolt_conn_setsockopt(nolt_connection_t *conn, int option, const void *value, int len);
int nolt_conn_getsockopt(nolt_connection_t *conn, int option, void *value, int *len);
// Connected only (else -state); -1004 without a transfer manager or within
// 1 us of the previous read.
int nolt_conn_get_traceinfo(nolt_connection_t *conn, nolt_traceinfo_t *trace);
int nolt_conn_epoll_add(nolt_connection_t *conn, int eid);
int nolt_conn_epoll_modify(nolt_connection_t *conn, int eid);

// Receive thread. A run of datagrams for one connection: the receive lock
// is held from begin to end, the connection's sends (acknowledgements) queue
// in the thread's batch and leave at the end, and readability (IN) raised
// meanwhile is raised once at the end, so a reader wakes once per run.
void nolt_connection_rx_run_begin(nolt_connection_t *conn);
void nolt_connection_rx_run_end(nolt_connection_t *conn);
void nolt_connection_on_recv(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                             int fromlen);
// A datagram routed by its destination id. Once the connection knows its
// peer (connected or closing, or opened without handshake) it takes only
// what comes from that peer's address (the migrated one after a link
// migration); anything else is dropped and counted in foreign_drops.
void nolt_connection_on_routed(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                               int fromlen);
int nolt_connection_on_ortt(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                            int fromlen);
void nolt_timestampr_func(nolt_timer_node_t *node, void *data);
// Send thread.
uint64_t nolt_connection_send_schedule(nolt_connection_t *conn);

// Helpers.
void nolt_connection_set_state(nolt_connection_t *conn, int state);
// Moves the state from `from` to `to` only while it still is `from` (a
// compare-exchange): a close, the reader and the receive thread each move it
// from the state they saw, so none undoes another's move. True when this
// call made the move.
bool nolt_connection_move_state(nolt_connection_t *conn, int from, int to);
// Whether the peer said goodbye (a shutdown came): it acknowledges nothing
// more, so nothing sent from then on can arrive.
bool nolt_connection_peer_gone(const nolt_connection_t *conn);
// An ICMP port unreachable came on system socket `sysfd` for `dest`: counted
// (peer_refusals) when the connection sends through that socket to that
// address. True when counted.
bool nolt_connection_note_refusal(nolt_connection_t *conn, int sysfd, const struct sockaddr *dest, int destlen);
void nolt_connection_set_ids(nolt_connection_t *conn, uint32_t own_id, uint32_t peer_id);
void nolt_connection_raise_events(nolt_connection_t *conn, int events, int on);
// Arms the connection's timer on its engine's receive thread.
void nolt_connection_arm_timer(nolt_connection_t *conn, uint64_t due);
// Work came (a send, a datagram): a timer that sleeps until an idle
// connection's next duty runs at the next wheel tick instead.
void nolt_connection_wake_timer(nolt_connection_t *conn);
// A connecting connection gives up (a late answer, a missing request):
// state 7 and ERR raised, unless a close or the time-out ended it first.
void nolt_connection_connect_failed(nolt_connection_t *conn);
// A handshake ends: the state moves from connecting to `to` (connected, or
// the time-out a late answer finds). False when a close or the timer's
// time-out moved it first: that outcome stands, and the handshake does
// nothing more (no events, no timer, no answer).
bool nolt_connection_finish_handshake(nolt_connection_t *conn, int to);
void nolt_conn_high_link_active(nolt_connection_t *conn);
void nolt_on_connect_ok(nolt_connection_t *conn);
uint64_t nolt_conn_hs_resend(nolt_connection_t *conn, uint64_t now);
void nolt_conn_rtt_sample(nolt_connection_t *conn, uint32_t echoed);
// The system socket the connection's traffic uses (the migrated one once
// migrated), -1 without engine.
int nolt_connection_sysfd(const nolt_connection_t *conn);

// Every datagram a connection sends (data or control, through its own or
// the migrated socket) leaves here. Tests replace the hook to capture,
// drop or fail sends; > 0 means sent.
typedef int (*nolt_conn_send_func_t)(nolt_connection_t *conn, const void *data, int len);
extern std::atomic<nolt_conn_send_func_t> nolt_conn_send_hook;
int nolt_conn_send_datagram(nolt_connection_t *conn, const void *data, int len);

// The room notice: `notify` (context) is called on the receive thread, with
// no lock of the connection held, once per refusal for room when a quarter
// of the send buffer is free again; null stops it. Once the change returns,
// the notice it replaced is not running and is not called again.
void nolt_connection_set_room_notify(nolt_connection_t *conn, void (*notify)(void *), void *context);
// Makes the due notice's call (after the receive lock is released).
void nolt_connection_room_notice(nolt_connection_t *conn);
// A sender made the notice due itself: the receive thread runs the
// connection's timer at once, whose end makes the call.
void nolt_connection_room_wake(nolt_connection_t *conn);

// A close calls this hook, when set, between its look at the state and its
// move (tests put another thread's step there).
typedef void (*nolt_close_hook_t)(nolt_connection_t *conn);
extern std::atomic<nolt_close_hook_t> nolt_connection_close_hook;
// The end of a handshake calls this hook, when set, between its look at the
// state and its move (tests put a close there).
extern std::atomic<nolt_close_hook_t> nolt_connection_finish_hook;

// Raised events also go to this hook when set (tests watch them there).
typedef void (*nolt_raise_hook_t)(nolt_connection_t *conn, int events, int on);
extern std::atomic<nolt_raise_hook_t> nolt_connection_raise_hook;

// Entry points of the handshake modules (classic, P2P-extension, 0-RTT).
// Until they exist these count the datagram and drop it.
int nolt_connect_logic_check(nolt_connection_t *conn);
int nolt_connect_logic_check_ortt(nolt_connection_t *conn, const void *data, int datalen);
int nolt_conn_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen);
int nolt_conn_on_handshake_p2p_ext(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from,
                                   int fromlen);
int nolt_conn_on_ortt_packet(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                             int fromlen);
