// The handshakes that bring a connection to state 4: classic client and
// server with the SYN cookie (nolt_handshake_classic.cpp), rendezvous and
// its P2P-extension form (nolt_handshake_rendezvous.cpp), and the shared
// pieces below (nolt_handshake_common.cpp). 0-RTT: nolt_handshake_ortt.h.
//
// Everything runs on the receive thread of the connection's engine, except
// the first request, which the connecting thread sends.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include "core/nolt_internal.h"
#include "core/nolt_pkt.h"

enum {
    NOLT_HS_REQ_FIRST = 1,    // client first request / server cookie answer
    NOLT_HS_REQ_SECOND = -1,  // client second request / server final answer / rendezvous answer
    NOLT_HS_RZ_OPEN = 0,
    NOLT_HS_RZ_FINAL = -2
};
enum { NOLT_HS_MIN_MSS = 92, NOLT_HS_MAX_MSS = 1500 };
// Answered handshakes an engine remembers at most.
enum { NOLT_HS_MAP_MAX = 4096 };

// Builds the stored request (type 0, or 10 with the link ids) and sends it.
// 0 or the negative send result.
int connect_handshake_req(nolt_connection_t *conn, int req_type, uint32_t timestamp);
int connect_handshake_req_p2pext(nolt_connection_t *conn, int req_type, uint32_t timestamp);

// Whether the capability block of a received packet turns data priority on.
bool connect_data_priority_is_enable(nolt_connection_t *conn, const nolt_pkt_t *pkt);

// Creates the server side of a completed classic handshake on the
// listener's engine and queues it for accept. 0 or -1.
int nolt_new_conn_can_accept(nolt_connection_t *listener, uint32_t peer_id, const nolt_hs_body_t *answer,
                             int version, const struct sockaddr *from, int fromlen, int data_priority);

// ---- shared by the handshake files ----

// The server side of a completed classic or 0-RTT handshake, in steps:
// created on the listener's engine (with one more reference on it; null on
// failure, the reference given back, the caller logs), then connected to `from` (role 2,
// state 4; false when the address is refused), then queued for accept with
// `ok` telling whether the steps between went well. A connection that is
// not queued is released. True when queued.
nolt_connection_t *nolt_hs_accepted_init(nolt_connection_t *listener, uint32_t id);
bool nolt_hs_accepted_connect(nolt_connection_t *conn, const struct sockaddr *from, int fromlen);
bool nolt_hs_accepted_queue(nolt_connection_t *conn, bool ok);

// A handshake body with an MSS outside 92..1500 or a flow window of 0 is refused.
bool nolt_hs_body_acceptable(const nolt_hs_body_t *body);
// The handshake body of a received packet (host order): false when shorter than `len`.
bool nolt_hs_body_read(const nolt_pkt_t *pkt, nolt_hs_body_t *out, int len);
// Whether a datagram came from the connection's peer address.
bool nolt_hs_from_peer(const nolt_connection_t *conn, const struct sockaddr *from, int fromlen);
// Rebuilds `pkt` as a handshake control packet (type 0 or 10) in `version`;
// `capability`: a version-2 packet carries the connection's capability block. 0 or -1.
int nolt_hs_build(nolt_connection_t *conn, nolt_pkt_t *pkt, int type, uint32_t w0, uint32_t w3,
                  const nolt_hs_body_t *body, int body_len, int version, bool capability);
// Sends the packet to the connection's peer (or `to`). With `pad_limit` > 0
// and padding on, a shorter datagram goes out zero-padded to
// min(MSS, pad_limit) bytes, rounded down to whole words. The send result.
int nolt_hs_send(nolt_connection_t *conn, const nolt_pkt_t *pkt, const struct sockaddr *to, int tolen, int pad_limit);
// The padding limit of an answer to a received datagram of `received` bytes:
// three times its size, so a forged request never draws more than it sent.
inline int nolt_hs_answer_limit(int received) { return 3 * received; }
int nolt_conn_send_padded(nolt_connection_t *conn, const nolt_pkt_t *pkt);
int nolt_conn_send_padded_to(nolt_connection_t *conn, const nolt_pkt_t *pkt, const struct sockaddr *to, int tolen);

// The handlers behind nolt_conn_on_handshake / nolt_conn_on_handshake_p2p_ext.
int nolt_conn_client_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen);
int nolt_conn_server_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen);
int nolt_conn_rzmode_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen);
int nolt_conn_rzmode_on_handshake_p2pext(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from,
                                         int fromlen);
