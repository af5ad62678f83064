// Pieces every handshake shares: reading and checking a received body,
// building a handshake packet, sending it (padded where asked), data
// priority from the peer's capability block, and the dispatch by role.
#include <limits.h>
#include <string.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket.h"

// Both roles apply this before values from the network reach the buffer manager: an MSS outside
// the two bounds or a window of 0 is refused.
bool nolt_hs_body_acceptable(const nolt_hs_body_t *body) {
    return body->mss >= NOLT_HS_MIN_MSS && body->mss <= NOLT_HS_MAX_MSS && body->flow_window > 0;
}

// A body longer than len is accepted, which padded requests need, and just its first len bytes are
// copied. Fields of *out beyond len are zero, so a short form reads as having no srcid or dstid.
bool nolt_hs_body_read(const nolt_pkt_t *pkt, nolt_hs_body_t *out, int len) {
    if (pkt->body == nullptr || nolt_pkt_body_len(pkt) < len) return false;
    memset(out, 0, sizeof(*out));
    memcpy(out, pkt->body, static_cast<size_t>(len));
    return true;
}

bool nolt_hs_from_peer(const nolt_connection_t *conn, const struct sockaddr *from, int fromlen) {
    return nolt_sockaddr_is_source(&conn->peer, from, fromlen);
}

// Rebuilds pkt from nothing. The order matters: the reset would wipe a version or header set
// earlier, and the capability block must be appended before the packet is serialized.
int nolt_hs_build(nolt_connection_t *conn, nolt_pkt_t *pkt, int type, uint32_t w0, uint32_t w3,
                  const nolt_hs_body_t *body, int body_len, int version, bool capability) {
    nolt_hs_body_t copy = *body;  // the body may live in the packet being rebuilt
    nolt_pkt_reset(pkt);
    pkt->version = static_cast<uint8_t>(version);
    nolt_pkt_set_ctrl(pkt, w0, type, 0, w3);
    // A version-1 packet goes out without the capability block even when the caller asks for it,
    // so callers need not test the version.
    if (version == 2 && capability) {
        nolt_capability_t cap = conn->capability;
        if (nolt_pkt_ext_append(pkt, &cap, sizeof(cap)) != 0) return -1;
    }
    return nolt_pkt_ctrl_serialize(pkt, &copy, body_len, version);
}

// Sends a built packet, filled with zeros if pad_limit is above 0 and the connection has padding
// on. The result is that of the socket call, or -1 without a socket or with less than a full
// header.
int nolt_hs_send(nolt_connection_t *conn, const nolt_pkt_t *pkt, const struct sockaddr *to, int tolen, int pad_limit) {
    nolt_socket_t *socket = conn->engine != nullptr ? conn->engine->socket : nullptr;
    if (socket == nullptr || pkt->len < NOLT_HDR_LEN) return -1;
    const void *data = pkt->buf;
    int len = pkt->len;
    // NOLT_PKT_MAX_LEN must not exceed this size: it is the one fixed bound on target, which is
    // the length cleared below.
    uint8_t padded[1536];
    // The target is the smallest of the MSS, the caller's limit and the packet maximum. An MSS of
    // 1398 with a higher limit gives 1398, or 1396 for version 2.
    if (pad_limit > 0 && conn->handshake_padding) {
        int target = conn->mss;
        if (target > pad_limit) target = pad_limit;
        if (target > NOLT_PKT_MAX_LEN) target = NOLT_PKT_MAX_LEN;
        // A version-2 packet is parsed in whole words only.
        if (pkt->version == 2) target &= ~3;
        // A packet already as long as the target is sent as it is; the limit restricts padding and
        // does not cut a packet.
        if (len < target) {
            memset(padded, 0, static_cast<size_t>(target));
            memcpy(padded, pkt->buf, static_cast<size_t>(len));
            data = padded;
            len = target;
        }
    }
    return to != nullptr ? nolt_socket_sendto(socket, data, len, 0, to, tolen) : nolt_socket_send(socket, data, len, 0);
}

// INT_MAX takes the caller's limit out of play, which leaves the MSS and the packet maximum as
// bounds.
int nolt_conn_send_padded(nolt_connection_t *conn, const nolt_pkt_t *pkt) {
    return nolt_hs_send(conn, pkt, nullptr, 0, INT_MAX);
}

int nolt_conn_send_padded_to(nolt_connection_t *conn, const nolt_pkt_t *pkt, const struct sockaddr *to, int tolen) {
    return nolt_hs_send(conn, pkt, to, tolen, INT_MAX);
}

// The engine reference is taken before the connection exists and given back here if its creation
// fails. After success it belongs to the connection, so callers must not drop it themselves.
nolt_connection_t *nolt_hs_accepted_init(nolt_connection_t *listener, uint32_t id) {
    nolt_engine_t *engine = listener->engine;
    nolt_engine_mgnt_ref(nolt_united.engine_mgnt, engine);
    nolt_connection_t *conn = nolt_connection_init(engine, id);
    if (conn == nullptr) nolt_engine_mgnt_dealloc(nolt_united.engine_mgnt, engine);
    return conn;
}

bool nolt_hs_accepted_connect(nolt_connection_t *conn, const struct sockaddr *from, int fromlen) {
    // An accepted connection has the same role value as a connecting client; role 1 is the
    // listener's.
    conn->role = 2;
    // A plain store: nobody holds the new connection's id before it is accepted.
    nolt_connection_set_state(conn, NOLT_STATUS_CONNECTED);
    if (nolt_sock_addr_format(&conn->peer, from, fromlen) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_sock_addr_format error\n", nolt_conn_name(conn));
        return false;
    }
    return true;
}

// Callers pass the outcome of their earlier steps as ok, so one place undoes a half-made
// connection. After false the caller must not use conn again.
bool nolt_hs_accepted_queue(nolt_connection_t *conn, bool ok) {
    if (ok && nolt_engine_new_accept_conn(conn->engine, conn) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_engine_new_accept_conn error\n", nolt_conn_name(conn));
        ok = false;
    }
    if (!ok) {
        nolt_united_conn_unhook(static_cast<int32_t>(conn->id));  // the last use releases it and its engine reference
        return false;
    }
    nolt_connection_arm_timer(conn, nolt_now_us() + 10);
    return true;
}

// Settles the peer's two setting bits with the local one. Peer 0 needs local 1, peer 1 accepts any
// local value but 2, and peer 2 or 3 gives false. With local 0, peer 1 therefore turns priority on
// and peer 0 does not.
bool connect_data_priority_is_enable(nolt_connection_t *conn, const nolt_pkt_t *pkt) {
    const nolt_capability_t *cap = nolt_pkt_capability(pkt);
    if (cap == nullptr) return false;
    int local = conn->data_priority;
    switch (cap->settings & 3) {
        case 0:
            NOLT_LOG(NOLT_LOG_INFO, " %s remote connect data priority configure NULL, local[%d].\n", nolt_conn_name(conn), local);
            return local == 1;
        case 1:
            NOLT_LOG(NOLT_LOG_INFO, " %s remote connect data priority configure open, local[%d].\n", nolt_conn_name(conn), local);
            return local != 2;
        case 2:
            NOLT_LOG(NOLT_LOG_INFO, " %s remote connect data priority configure close.\n", nolt_conn_name(conn));
            return false;
        default:
            NOLT_LOG(NOLT_LOG_WARN, " %s remote connect data priority configure error.\n", nolt_conn_name(conn));
            return false;
    }
}

// Rendezvous is tested before the state, so those connections see handshake packets in every
// state, while an ordinary client ignores them with 0 once it has left the connecting state.
int nolt_conn_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen) {
    ++conn->hs_datagrams;
    if (conn->role == 2) {
        if (conn->rendezvous) return nolt_conn_rzmode_on_handshake(conn, pkt, from, fromlen);
        if (conn->state == NOLT_STATUS_CONNECTING) return nolt_conn_client_on_handshake(conn, pkt, from, fromlen);
        return 0;  // an answer for a connection that is no longer connecting
    }
    if (conn->role == 1) return nolt_conn_server_on_handshake(conn, pkt, from, fromlen);
    NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_conn_on_handshake unkown conn type:%d\n", nolt_conn_name(conn), conn->role.load());
    return -1;
}
