// 0-RTT: the client start, the server's request handling with the
// connection it creates, the responses, the client's acceptance and the
// rendezvous form between two peers (see nolt_handshake_ortt.h).
#include "core/nolt_handshake_ortt.h"

#include <string.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake.h"
#include "core/nolt_handshake_mgnt.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket_id.h"

namespace {

// What every received block must hold: a real noltfd, an MSS and window
// the transfer arithmetic can live with, a data packet that fits.
bool blockAcceptable(const nolt_ortt_block_t *b) {
    // Every request and response handler applies this before it uses the block's sizes, whether
    // directly or through nolt_ptop_ortt_check.
    return b->noltfd >= NOLT_ORTT_MIN_FD && b->mss >= NOLT_HS_MIN_MSS && b->mss <= NOLT_HS_MAX_MSS &&
           b->flow_window > 0 && b->data_len <= NOLT_ORTT_MAX_DATA;
}

bool carriesData(const nolt_ortt_block_t *b) { return b->data_follows != 0 && b->data_len > 0; }

// Whether a response is due: always without data, for the first four requests with data.
bool responseDue(nolt_connection_t *conn, const nolt_ortt_block_t *b) {
    if (!carriesData(b)) return true;
    // The counter stops at 255, so it cannot wrap to 0 and make responses due again. Counting from
    // 0, the first four requests with data give 1 to 4 and are answered; the fifth gives 5 and is
    // not.
    if (conn->ortt_responses < 255) ++conn->ortt_responses;
    return conn->ortt_responses <= NOLT_ORTT_RESPONSES_WITH_DATA;
}

// Hands the data packet carried by a request to a connected connection's
// data receive. 1 when the packet went there.
int deliverCarried(nolt_connection_t *conn, const void *datagram, int len, const nolt_ortt_block_t *b, uint32_t w3) {
    if (!carriesData(b) || conn->state != NOLT_STATUS_CONNECTED || conn->bufmgnt == nullptr) return 0;
    // The buffer comes from the connection's own pool because the data may be stored beyond this
    // call, which the caller's packet on the stack could not outlive.
    nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(conn->bufmgnt->pool, 0);
    if (pkt == nullptr) return 0;
    // The datagram is parsed twice into the same buffer: first as the request, then as the data
    // packet inside it. A control packet in that place is refused.
    if (nolt_pkt_deserialize_ortt(pkt, datagram, len) != 0 || nolt_pkt_deserialize_ortt_data(pkt, b->data_len) != 0 ||
        nolt_pkt_is_ctrl(pkt)) {
        nolt_bufmgnt_recycle(conn->bufmgnt, pkt);
        return 0;
    }
    // The carried packet takes the fourth header word of the request around it, the same word that
    // a response echoes.
    pkt->hdr[3] = w3;
    nolt_bufmgnt_on_data(conn->bufmgnt, pkt);  // stored or recycled there
    return 1;
}

// Answers a request with this connection's own block, in a temporary packet that is freed whether
// or not the send worked. The server form repeats the token of the request; the peer form derives
// it from its own ids.
int sendResponse(nolt_connection_t *conn, const nolt_pkt_t *request, int type, const struct sockaddr *to, int tolen) {
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s:%s:%d %s ptr is null\n", __FILE__, __func__, __LINE__, "conn");
        return -1;
    }
    nolt_pkt_t *pkt = nolt_pkt_init();
    if (pkt == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s:%s:%d %s ptr is null\n", __FILE__, __func__, __LINE__, "pkt");
        return -1;
    }
    nolt_ortt_block_t req;
    memcpy(&req, request->body, sizeof(req));
    uint64_t token = type == NOLT_PKT_TYPE_0RTT_ACK ? nolt_ortt_token_of(&req) : nolt_ortt_p2p_token(conn);
    // The request's ISN is repeated and the data fields stay zero. The client's onResponse
    // requires both.
    nolt_ortt_block_t own = nolt_ortt_own_block(conn, token, req.isn);
    int rc = -1;
    if (nolt_ortt_build(pkt, type, req.noltfd, request->hdr[3], &own) == 0) {
        // The padding of the response is limited according to the size of the request.
        rc = nolt_hs_send(conn, pkt, to, tolen, nolt_hs_answer_limit(request->len));
    }
    nolt_pkt_free(pkt);
    return rc;
}

// The client side of a response: state 4 with the peer's id. -1 when a
// close or the time-out came first.
int completeClient(nolt_connection_t *conn, const nolt_pkt_t *pkt, const nolt_ortt_block_t *b) {
    nolt_conn_rtt_sample(conn, pkt->hdr[3]);
    nolt_connection_set_ids(conn, conn->id, b->noltfd);
    nolt_on_connect_ok(conn);
    if (!nolt_connection_finish_handshake(conn, NOLT_STATUS_CONNECTED)) return -1;
    conn->hs_first_phase = 0;
    nolt_connection_arm_timer(conn, nolt_now_us() + 10);
    nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
    return 0;
}

// A response after the deadline: state 9 and ERR, since the timer will
// not run for this connection again. A close or the timer that ended the
// handshake first keeps its outcome (a closed link is still released).
bool lateResponse(nolt_connection_t *conn) {
    // A response exactly at the deadline is still in time. True tells the caller to stop, also
    // when something else ended the handshake first and no event is raised here.
    if (nolt_now_us() <= conn->hs_deadline) return false;
    if (!nolt_connection_finish_handshake(conn, NOLT_STATUS_HS_TIMEOUT)) return true;
    NOLT_LOG(NOLT_LOG_WARN, " %s handshake response timeout\n", nolt_conn_name(conn));
    nolt_connection_raise_events(conn, NOLT_EPOLL_ERR, 1);
    return true;
}

// Handles a client's request on a listener: a known live token leads to its connection, an unknown
// one opens a new one. Returns 1 when carried data was handed on, 0 when accepted without that,
// and -1 when refused.
int onRequest(nolt_connection_t *listener, const nolt_pkt_t *pkt, const nolt_ortt_block_t *b, const void *datagram,
              int len, const struct sockaddr *from, int fromlen) {
    if (listener->role != 1 || !blockAcceptable(b)) return -1;
    uint64_t token = nolt_ortt_token_of(b);
    int rc = nolt_handshake_ortt_check(token, b);
    if (rc < 0) {
        if (rc == NOLT_ORTT_CHECK_MISMATCH) {
            NOLT_LOG(NOLT_LOG_INFO, " %s ortt request check invalid:%d\n", nolt_conn_name(listener), rc);
        }
        return -1;
    }
    nolt_connection_t *conn = nullptr;
    if (rc > 0) {
        // This may still give null, when the connection is being released between the check and
        // the lookup; the request is then dropped.
        conn = nolt_handshake_ortt_find(token);
    } else if (!nolt_engine_accept_queue_full(listener->engine) && nolt_handshake_ortt_room()) {
        // A new token opens a connection only while it can be queued and recorded.
        conn = nolt_ortt_new_accept(listener, b, from, fromlen);
    }
    if (conn == nullptr) return -1;
    // Sent through the found or created connection rather than the listener, so that the block
    // holds that connection's id, MSS and window.
    if (responseDue(conn, b)) nolt_conn_send_ortt_resp(conn, pkt, from, fromlen);
    // A connection made by nolt_ortt_new_accept is already in the connected state, so data in the
    // very first request is delivered at once.
    int handed = deliverCarried(conn, datagram, len, b, pkt->hdr[3]);
    // Both ways of getting conn return it held, so this one put covers them.
    nolt_connection_put(conn);
    return handed;
}

int onResponse(nolt_connection_t *conn, const nolt_pkt_t *pkt, const nolt_ortt_block_t *b, const struct sockaddr *from,
               int fromlen) {
    if (conn->role != 2 || !conn->ortt || conn->rendezvous || !nolt_hs_from_peer(conn, from, fromlen)) return -1;
    if (conn->engine == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s:%s:%d %s ptr is null\n", __FILE__, __func__, __LINE__, "m_engine");
        return -1;
    }
    // A repeated response after the connect, or one after the time-out, is harmless and gives 0.
    // States before connecting give -1.
    if (conn->state > NOLT_STATUS_CONNECTING) return 0;
    if (conn->state != NOLT_STATUS_CONNECTING) return -1;
    if (lateResponse(conn)) return -1;
    uint64_t token = nolt_ortt_token_of(b);
    // The response must repeat the token and ISN of this connection's request and carry no data. A
    // token of 0 is refused even if the connection's own is also 0.
    if (token != 0 && token == conn->ortt_token && b->isn == conn->ortt_isn && b->marker == 1 && blockAcceptable(b) &&
        b->data_len == 0 && b->data_offset == 0) {
        return completeClient(conn, pkt, b);
    }
    NOLT_LOG(NOLT_LOG_WARN, " %s %s check ortt ack error\n", nolt_conn_name(conn), "nolt_conn_on_handshake_ortt_ack");
    return -1;
}

// Answers the other peer's request without changing this side's state; the peer's response does
// that, in onPeerResponse. Data that arrives while this side is still connecting is therefore not
// delivered, though the request may be answered.
int onPeerRequest(nolt_connection_t *conn, const nolt_pkt_t *pkt, const nolt_ortt_block_t *b, const void *datagram,
                  int len, const struct sockaddr *from, int fromlen) {
    if (nolt_ptop_ortt_check(conn, b) != 0) return -1;
    if (!nolt_hs_from_peer(conn, from, fromlen)) {
        char ip[64] = "";
        if (from != nullptr) nolt_get_addr_hip(from, fromlen, ip, sizeof(ip));
        NOLT_LOG(NOLT_LOG_WARN, " %s %s on skip req, raddr[%s:%d], remote[%s:%d]\n", nolt_conn_name(conn),
                 "nolt_conn_on_handshake_ptop_ortt_req", ip, from != nullptr ? nolt_get_addr_hport(from, fromlen) : 0,
                 conn->peer.ip, conn->peer.port);
        return -1;
    }
    if (responseDue(conn, b)) nolt_conn_send_ptop_ortt_resp(conn, pkt, from, fromlen);
    return deliverCarried(conn, datagram, len, b, pkt->hdr[3]);
}

int onPeerResponse(nolt_connection_t *conn, const nolt_pkt_t *pkt, const nolt_ortt_block_t *b,
                   const struct sockaddr *from, int fromlen) {
    static const char kFn[] = "nolt_conn_on_handshake_ptop_ortt_ack";
    if (!nolt_hs_from_peer(conn, from, fromlen)) return -1;
    NOLT_LOG(NOLT_LOG_ERROR, " %s %s on NOLT_PKT_TYPE_0RTT_P2P_ACK\n", nolt_conn_name(conn), kFn);
    if (conn->engine == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s:%s:%d %s ptr is null\n", __FILE__, __func__, __LINE__, "m_engine");
        return -1;
    }
    if (conn->state > NOLT_STATUS_CONNECTING) {
        NOLT_LOG(NOLT_LOG_WARN, " %s %s connected, ignore ack\n", nolt_conn_name(conn), kFn);
        return 0;
    }
    // Lateness is judged before the block is checked, so an expired handshake ends here even when
    // the block would not match.
    if (conn->state != NOLT_STATUS_CONNECTING || lateResponse(conn)) return -1;
    if (nolt_ptop_ortt_check(conn, b) == 0) return completeClient(conn, pkt, b);
    NOLT_LOG(NOLT_LOG_WARN, " %s %s ortt check failed\n", nolt_conn_name(conn), kFn);
    return -1;
}

}  // namespace

// Describes this connection for a request or response. The token is split in two words:
// 0x1122334455667788 gives token_lo 0x55667788 and token_hi 0x11223344. Fields not set here, among
// them the data length and offset, are zero.
nolt_ortt_block_t nolt_ortt_own_block(const nolt_connection_t *conn, uint64_t token, uint32_t isn) {
    nolt_ortt_block_t b{};
    b.marker = 1;
    b.block_len = NOLT_ORTT_BLOCK_LEN;
    b.token_lo = static_cast<uint32_t>(token);
    b.token_hi = static_cast<uint32_t>(token >> 32);
    b.noltfd = conn->id;
    b.isn = isn;
    b.mss = static_cast<uint16_t>(conn->mss);
    // The field has 16 bits. Without the limit a window of 70000 would be cut to 4464; with it
    // 65535 is sent.
    b.flow_window = static_cast<uint16_t>(conn->flow_window > 0xFFFF ? 0xFFFF : conn->flow_window);
    return b;
}

int nolt_ortt_build(nolt_pkt_t *pkt, int type, uint32_t w0, uint32_t w3, const nolt_ortt_block_t *block) {
    // The copy is taken before the reset, so the block may lie inside the packet being rebuilt.
    nolt_ortt_block_t copy = *block;
    nolt_pkt_reset(pkt);
    pkt->version = 2;
    nolt_pkt_set_ctrl(pkt, w0, type, 0, w3);
    return nolt_pkt_ctrl_serialize_v2(pkt, &copy, sizeof(copy));
}

// Starts the client side, plain or rendezvous, and sends the first request together with the
// caller's data. The buffer manager must know both directions before the send, since the data uses
// them at once.
int nolt_connect_logic_check_ortt(nolt_connection_t *conn, const void *data, int datalen) {
    if (!nolt_profile()->has_zero_rtt) return -1;
    if (conn->hs_pkt == nullptr) conn->hs_pkt = nolt_pkt_init();
    if (conn->hs_pkt == nullptr) return -1;
    // No version is negotiated in 0-RTT: both ends set 2 from the start.
    conn->hdr_version = 2;
    // Both directions start at the client's ISN.
    int32_t isn = static_cast<int32_t>(conn->ortt_isn);
    // The peer's MSS and window are not known yet, so the connection's own values take their place
    // for the remote side.
    if (nolt_handshake_settings_local(conn->bufmgnt, isn, conn->mss, conn->flow_window) != 0 ||
        nolt_handshake_settings_remote(conn->bufmgnt, isn, conn->mss, conn->flow_window) != 0) {
        return -1;
    }
    int type = conn->rendezvous ? NOLT_PKT_TYPE_0RTT_P2P_REQ : NOLT_PKT_TYPE_0RTT_REQ;
    // Two peers share no token beforehand, so the rendezvous form derives it from the ids, which
    // nolt_ptop_ortt_check compares on the other side.
    uint64_t token = conn->rendezvous ? nolt_ortt_p2p_token(conn) : conn->ortt_token;
    nolt_ortt_block_t block = nolt_ortt_own_block(conn, token, conn->ortt_isn);
    return nolt_bufmgnt_send_logic_ortt(conn->bufmgnt, type, &block, data, datalen);
}

// Creates, records and queues a connection for a new token. The result is held for the caller, who
// must give it back with nolt_connection_put; null means that nothing was queued.
nolt_connection_t *nolt_ortt_new_accept(nolt_connection_t *listener, const nolt_ortt_block_t *block,
                                        const struct sockaddr *from, int fromlen) {
    uint32_t id = static_cast<uint32_t>(nolt_socket_id_get());
    nolt_connection_t *conn = nolt_hs_accepted_init(listener, id);
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s conn init error\n", nolt_conn_name(listener), "nolt_ortt_new_accept");
        return nullptr;
    }
    conn->hdr_version = 2;
    conn->ortt = 1;
    nolt_connection_set_ids(conn, id, block->noltfd);
    int32_t isn = static_cast<int32_t>(block->isn);
    // Each direction keeps its own limits: the listener's for the local side and the client's
    // block for the remote side. The ISN is the client's in both.
    bool ok = nolt_handshake_settings_local(conn->bufmgnt, isn, listener->mss, listener->flow_window) == 0 &&
              nolt_handshake_settings_remote(conn->bufmgnt, isn, block->mss, block->flow_window) == 0 &&
              nolt_hs_accepted_connect(conn, from, fromlen);
    uint64_t token = nolt_ortt_token_of(block);
    // Two threads can both find the same new token unrecorded. The second to get here receives the
    // mismatch value, because the record names the other connection, and its own connection is
    // dropped. Recording before queueing keeps such a duplicate out of the accept queue.
    if (ok && nolt_handshake_ortt_add(token, conn, block) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s shakehand mgnt record error\n", nolt_conn_name(conn), "nolt_ortt_new_accept");
        ok = false;
    }
    if (ok) conn->ortt_token = token;  // its release now marks the record spent
    if (!nolt_hs_accepted_queue(conn, ok)) return nullptr;
    nolt_connection_hold(conn);
    return conn;
}

int nolt_conn_send_ortt_resp(nolt_connection_t *conn, const nolt_pkt_t *request, const struct sockaddr *to,
                             int tolen) {
    return sendResponse(conn, request, NOLT_PKT_TYPE_0RTT_ACK, to, tolen);
}

int nolt_conn_send_ptop_ortt_resp(nolt_connection_t *conn, const nolt_pkt_t *request, const struct sockaddr *to,
                                  int tolen) {
    return sendResponse(conn, request, NOLT_PKT_TYPE_0RTT_P2P_ACK, to, tolen);
}

int nolt_ptop_ortt_check(nolt_connection_t *conn, const nolt_ortt_block_t *b) {
    static const char kFn[] = "nolt_ptop_ortt_check";
    // The connected state is still allowed, because a peer's request can arrive after this side
    // finished and may carry data.
    if (!conn->rendezvous || conn->state > NOLT_STATUS_CONNECTED) return -1;
    if (!blockAcceptable(b)) {
        NOLT_LOG(NOLT_LOG_INFO, " %s noltfd:%d, mss:%d, dlen:%d, bodylen:%u\n", nolt_conn_name(conn), static_cast<int>(b->noltfd),
                 b->mss, b->data_len, 32u);
        return -1;
    }
    if (b->isn != NOLT_ORTT_P2P_ISN) return -1;
    // The sender's ids mirror ours.
    if (b->token_lo != conn->srcid || b->token_hi != conn->dstid) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s pkt srcid=0x%X dstid=0x%X, conn dstid:0x%X, srcid=0x%X\n", nolt_conn_name(conn), kFn,
                 b->token_hi, b->token_lo, conn->dstid, conn->srcid);
        return -1;
    }
    NOLT_LOG(NOLT_LOG_INFO, " %s %s srcid:0x%X, dstid:0x%X\n", nolt_conn_name(conn), kFn, conn->srcid, conn->dstid);
    return 0;
}

// Entry for each received 0-RTT datagram: counts it, parses it and passes it on by type. The
// datagram itself goes along with requests because their carried data is parsed from it again.
int nolt_conn_on_ortt_packet(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                             int fromlen) {
    ++conn->ortt_datagrams;
    if (!nolt_profile()->has_zero_rtt) return -1;
    nolt_pkt_t pkt;  // no allocation on the receive path
    nolt_pkt_reset(&pkt);
    if (nolt_pkt_deserialize_ortt(&pkt, data, len) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s error\n", nolt_conn_name(conn), "nolt_connection_on_ortt");
        return -1;
    }
    nolt_ortt_block_t block;
    memcpy(&block, pkt.body, sizeof(block));
    switch (nolt_pkt_ctrl_type(&pkt)) {
        case NOLT_PKT_TYPE_0RTT_REQ:
            return onRequest(conn, &pkt, &block, data, len, from, fromlen);
        case NOLT_PKT_TYPE_0RTT_ACK:
            return onResponse(conn, &pkt, &block, from, fromlen);
        case NOLT_PKT_TYPE_0RTT_P2P_REQ:
            // The two peer types need a role 2 connection started with 0-RTT; the other handlers
            // test the role themselves.
            return conn->role == 2 && conn->ortt ? onPeerRequest(conn, &pkt, &block, data, len, from, fromlen) : -1;
        case NOLT_PKT_TYPE_0RTT_P2P_ACK:
            return conn->role == 2 && conn->ortt ? onPeerResponse(conn, &pkt, &block, from, fromlen) : -1;
        default:
            return -1;
    }
}
