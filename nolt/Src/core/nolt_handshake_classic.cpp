// The classic handshake: the client's two requests (the first padded to
// the MSS, resent by the connection timer), the server's stateless cookie
// answer and its final answer, which creates and queues the accepted
// connection. The server recomputes the cookie of every second request, so
// a request from an address that never received the cookie answer gets
// nothing.
#include <errno.h>
#include <string.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake.h"
#include "core/nolt_mtu_discover.h"
#include "core/nolt_profile.h"
#include "core/nolt_syn_cookie.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket_id.h"

namespace {

// The remainder is 0 to 0x40000000, so the result runs from 0x3FFFFFFF to 0x7FFFFFFF: positive as
// an int32_t, and at most INT32_MAX.
int32_t newIsn() { return static_cast<int32_t>(nolt_united_random_u32() % 0x40000001u + 0x3FFFFFFFu); }

// The first body of a request: the connection's own settings.
int buildRequest(nolt_connection_t *conn, int type, int req_type, uint32_t timestamp, bool p2p) {
    if (conn->hs_pkt == nullptr) conn->hs_pkt = nolt_pkt_init();
    if (conn->hs_pkt == nullptr) return -1;
    nolt_hs_body_t &body = conn->hs_body;
    // Clearing the body first leaves srcid and dstid at zero for a request without p2p, whatever
    // an earlier request stored there.
    memset(&body, 0, sizeof(body));
    body.version = 4;
    body.sock_type = 1;
    // The ISN stays in hs_body, and nolt_conn_client_on_handshake refuses an answer that does not
    // repeat it. Building a request anew therefore makes answers to the former one useless.
    body.isn = newIsn();
    body.mss = conn->mss;
    body.flow_window = conn->flow_window;
    body.req_type = req_type;
    body.noltfd = static_cast<int32_t>(conn->id);
    body.cookie = 0;
    nolt_sock_addr_to_array(&conn->peer, body.peer_addr);
    if (p2p) {
        body.srcid = conn->srcid;
        body.dstid = conn->dstid;
    }
    // Kept on the connection because the second request is built from the same body and must have
    // the same length.
    conn->hs_body_len = p2p ? NOLT_HS_P2P_BODY_LEN : NOLT_HS_BODY_LEN;
    nolt_handshake_settings_local(conn->bufmgnt, body.isn, body.mss, body.flow_window);
    // The first request goes out as version 1 without the capability block. The client changes to
    // version 2 when the server's answer has that version.
    return nolt_hs_build(conn, conn->hs_pkt, type, 0, timestamp, &body, conn->hs_body_len, 1, false);
}

}  // namespace

// Builds the request into conn->hs_pkt and sends it padded. Success is 0, not the byte count of
// the send; a negative result means that building or sending failed, and after a failed send the
// built packet is still in hs_pkt.
int connect_handshake_req(nolt_connection_t *conn, int req_type, uint32_t timestamp) {
    if (buildRequest(conn, NOLT_PKT_TYPE_HANDSHAKE, req_type, timestamp, false) != 0) return -1;
    int rc = nolt_conn_send_padded(conn, conn->hs_pkt);
    if (rc < 0) {
        if (nolt_profile()->classic_hs_send_error_is_p2p_text) {
            NOLT_LOG(NOLT_LOG_WARN, " %s connect_handshake_req send error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
        } else {
            NOLT_LOG(NOLT_LOG_WARN, " %s %s send error %d:%s\n", nolt_conn_name(conn), "connect_handshake_req", errno,
                     strerror(errno));
        }
        return rc;
    }
    return 0;
}

// The same path as connect_handshake_req, but with the longer body that carries srcid and dstid,
// under its own packet type.
int connect_handshake_req_p2pext(nolt_connection_t *conn, int req_type, uint32_t timestamp) {
    if (buildRequest(conn, NOLT_PKT_TYPE_HANDSHAKE_P2PEXT, req_type, timestamp, true) != 0) return -1;
    int rc = nolt_conn_send_padded(conn, conn->hs_pkt);
    if (rc < 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s connect_handshake_req send error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
        return rc;
    }
    NOLT_LOG(NOLT_LOG_INFO, " %s send handshake:%u, srcid:%u, dstid:%u, len:%u\n", nolt_conn_name(conn),
             static_cast<unsigned>(conn->hs_pkt->len), conn->srcid, conn->dstid, 56u);
    return 0;
}

// Chooses the opening request. A rendezvous connection needs the engine's handshake map before
// anything is sent, and takes the extended form when srcid is not 0; any other connection starts
// with NOLT_HS_REQ_FIRST.
int nolt_connect_logic_check(nolt_connection_t *conn) {
    // The header word holds just the low 32 bits. The server copies that word into its answer,
    // where the client takes its RTT sample from it.
    uint32_t start = static_cast<uint32_t>(conn->hs_start);
    if (conn->rendezvous) {
        if (nolt_engine_hsmap_create(conn->engine) != 0) return -1;
        return conn->srcid != 0 ? connect_handshake_req_p2pext(conn, NOLT_HS_RZ_OPEN, start)
                                : connect_handshake_req(conn, NOLT_HS_RZ_OPEN, start);
    }
    return connect_handshake_req(conn, NOLT_HS_REQ_FIRST, start);
}

// Runs twice in a normal connect: the cookie answer makes it send the second request, and the
// final answer makes the connection connected. It returns 0 when such a step was taken and -1 when
// the packet was refused or the step failed.
int nolt_conn_client_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from,
                                  int fromlen) {
    nolt_hs_body_t answer;
    // Only answers from the address connected to, echoing the own ISN.
    if (!nolt_hs_body_read(pkt, &answer, NOLT_HS_BODY_LEN) || !nolt_hs_from_peer(conn, from, fromlen) ||
        answer.isn != conn->hs_body.isn || conn->hs_pkt == nullptr) {
        return -1;
    }
    uint64_t now = nolt_now_us();
    // Tested after the source and ISN checks, so a stray datagram that arrives late cannot fail
    // the connection.
    if (now > conn->hs_deadline) {
        NOLT_LOG(NOLT_LOG_WARN, " %s handshake response timeout\n", nolt_conn_name(conn));
        nolt_connection_connect_failed(conn);
        return -1;
    }
    if (!nolt_hs_body_acceptable(&answer)) return -1;
    if (answer.req_type == NOLT_HS_REQ_FIRST) {
        nolt_conn_rtt_sample(conn, pkt->hdr[3]);
        // Any version other than 2 is treated as 1, so an unexpected value falls back to the older
        // header form.
        int version = pkt->version == 2 ? 2 : 1;
        nolt_hs_body_t &body = conn->hs_body;
        // Just the type and the cookie change. The ISN must stay as it was, since the server
        // computes the cookie from the address and the ISN and would refuse the request otherwise.
        body.req_type = NOLT_HS_REQ_SECOND;
        body.cookie = answer.cookie;
        if (version == 2) {
            uint32_t fec = nolt_profile()->has_fec ? static_cast<uint32_t>(conn->fec_state & 3) : 0;
            // Bits 2 and 3 are replaced by the low two bits of fec_state and the rest is kept.
            // Settings 0x0D with fec 2 become 0x01 | 0x08 = 0x09.
            conn->capability.settings = (conn->capability.settings & ~0xCu) | fec << 2;
        }
        // The second request overwrites the first in hs_pkt, this time with the capability block
        // if the version is 2.
        if (nolt_hs_build(conn, conn->hs_pkt, NOLT_PKT_TYPE_HANDSHAKE, 0, static_cast<uint32_t>(now), &body,
                          conn->hs_body_len, version, true) != 0) {
            return -1;
        }
        conn->hs_first_phase = 0;
        // With no address given the packet goes through nolt_socket_send, and the pad limit of 0
        // leaves this request at its own length.
        int rc = nolt_hs_send(conn, conn->hs_pkt, nullptr, 0, 0);
        if (rc < 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s handshake send error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
            return -1;
        }
        return 0;
    }
    if (answer.req_type == NOLT_HS_REQ_SECOND) {
        conn->hdr_version = pkt->version == 2 ? 2 : 1;
        // In the final answer noltfd is the id of the connection the server created, which becomes
        // the peer id here.
        nolt_connection_set_ids(conn, conn->id, static_cast<uint32_t>(answer.noltfd));
        bool priority = pkt->version == 2 && pkt->ext != nullptr && connect_data_priority_is_enable(conn, pkt);
        // Both mode bits are dropped first, so a setting made before the handshake does not
        // survive unless it was agreed. Data priority comes back if both ends allow it; FEC is not
        // set again here.
        uint32_t mode = conn->mode & ~(NOLT_MODE_DATA_PRIORITY | NOLT_MODE_FEC);
        conn->mode = mode | (priority ? NOLT_MODE_DATA_PRIORITY : 0);
        // The answer may hold a smaller MSS or window than requested, because the server lowers
        // them to its own limits. These are the values to take for the peer.
        if (nolt_handshake_settings_remote(conn->bufmgnt, answer.isn, answer.mss, answer.flow_window) != 0) {
            nolt_connection_connect_failed(conn);
            return -1;
        }
        nolt_on_connect_ok(conn);
        if (!nolt_connection_finish_handshake(conn, NOLT_STATUS_CONNECTED)) return -1;  // a close came first
        conn->hs_first_phase = 0;
        // The timer and the event follow the state change, so a waiter woken by NOLT_EPOLL_OUT
        // finds the handshake finished. The timer is due 10 microseconds after the time read
        // above.
        nolt_connection_arm_timer(conn, now + 10);
        nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
        return 0;
    }
    NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_conn_on_handshake client unkown resp type:%d\n", nolt_conn_name(conn), answer.req_type);
    return -1;
}

// Runs on the listener, whose own state is not advanced. A first request is answered from its own
// contents and stores nothing; a second one with a valid cookie creates a connection or, when
// repeated, gets the recorded id again.
int nolt_conn_server_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from,
                                  int fromlen) {
    nolt_hs_body_t request;
    if (!nolt_hs_body_read(pkt, &request, NOLT_HS_BODY_LEN) || !nolt_hs_body_acceptable(&request)) return -1;
    nolt_engine_t *engine = conn->engine;
    // The length, the fourth header word and the client's id are read now because pkt is rebuilt
    // below as the answer, which overwrites them.
    int received = pkt->len;
    uint32_t w3 = pkt->hdr[3];
    uint32_t client = static_cast<uint32_t>(request.noltfd);
    if (request.req_type == NOLT_HS_REQ_FIRST) {
        // The capability bit decides here, not the packet's version, since a client sends its
        // first request as version 1 even when it can do version 2.
        int version = (pkt->w1_low & NOLT_HDR_V2_CAPABLE) != 0 ? 2 : 1;
        // The answer starts as a copy of the request, so the ISN, MSS and window return unchanged
        // and the client can match the ISN.
        nolt_hs_body_t answer = request;
        answer.cookie = static_cast<int32_t>(nolt_compute_syn_cookie(from, fromlen, static_cast<uint32_t>(request.isn)));
        if (nolt_hs_build(conn, pkt, NOLT_PKT_TYPE_HANDSHAKE, client, w3, &answer, NOLT_HS_BODY_LEN, version, false) !=
            0) {
            return -1;
        }
        // The size of the received request sets the limit for padding the answer.
        int rc = nolt_hs_send(conn, pkt, from, fromlen, nolt_hs_answer_limit(received));
        if (rc < 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s handshake resp error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
            return -1;
        }
        return 0;
    }
    if (request.req_type != NOLT_HS_REQ_SECOND) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_conn_server_on_handshake unkown req type:%d\n", nolt_conn_name(conn),
                 request.req_type);
        return -1;
    }
    // Admission: only the cookie this listener gave to this address and ISN.
    uint32_t cookie = static_cast<uint32_t>(request.cookie);
    // This test comes before the map lookup and before any allocation, so a request with a wrong
    // cookie costs no more than the computation.
    if (nolt_compute_syn_cookie(from, fromlen, static_cast<uint32_t>(request.isn)) != cookie) return -1;
    int version = pkt->version == 2 ? 2 : 1;
    bool priority = version == 2 && pkt->ext != nullptr && connect_data_priority_is_enable(conn, pkt);
    nolt_hs_record_t record;
    // The client's id and the cookie identify a repeated request. If the earlier answer was lost,
    // the resend gets the recorded id and no second connection is created.
    bool repeated = nolt_engine_hsmap_find(engine, client, cookie, &record) == 1;
    nolt_hs_body_t answer = request;
    answer.req_type = NOLT_HS_REQ_SECOND;
    if (repeated) {
        if (record.isn != static_cast<uint32_t>(request.isn)) {
            NOLT_LOG(NOLT_LOG_WARN, " %s nolt_conn_server_on_handshake locate(%d, %d) error hsinfo:%d, %d\n",
                     nolt_conn_name(conn), static_cast<int>(client), static_cast<int>(cookie), static_cast<int>(record.sid),
                     static_cast<int>(record.isn));
        }
        answer.noltfd = static_cast<int32_t>(record.sid);
    } else {
        // A full accept queue or record map: unanswered, the client's resend tries again.
        if (nolt_engine_accept_queue_full(engine) || !nolt_engine_hsmap_room(engine, NOLT_HS_MAP_MAX)) return -1;
        answer.noltfd = nolt_socket_id_get();
    }
    // The MSS is lowered only under NOLT_MODE_MSS_NEGO, the window in either case. With that mode,
    // a request of 1500 at a listener of 1400 is answered with 1400; without it 1500 stands.
    if ((conn->mode & NOLT_MODE_MSS_NEGO) != 0 && conn->mss < answer.mss) answer.mss = conn->mss;
    if (conn->flow_window < answer.flow_window) answer.flow_window = conn->flow_window;
    if (!repeated) {
        // The connection exists before the client hears of it.
        if (nolt_new_conn_can_accept(conn, client, &answer, version, from, fromlen, priority ? 1 : 0) != 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s handshake resp error %d:%s\n", nolt_conn_name(conn), ENOMEM, "connection not created");
            return -1;
        }
        // Recorded after the connection was created, so a failed creation leaves no record and the
        // next resend tries from the start.
        nolt_engine_record_conn(engine, client, static_cast<uint32_t>(answer.noltfd), cookie,
                                static_cast<uint32_t>(request.isn));
    }
    if (nolt_hs_build(conn, pkt, NOLT_PKT_TYPE_HANDSHAKE, client, w3, &answer, NOLT_HS_BODY_LEN, version, true) != 0) {
        return -1;
    }
    // If this send fails the connection and its record remain; a resent request then takes the
    // repeated path and is answered with the same id.
    if (nolt_hs_send(conn, pkt, from, fromlen, 0) < 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s handshake resp error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Creates the connection for an accepted request, gives it the settled values of the answer and
// queues it for accept. On -1 nothing is left for the caller to release.
int nolt_new_conn_can_accept(nolt_connection_t *listener, uint32_t peer_id, const nolt_hs_body_t *answer,
                             int version, const struct sockaddr *from, int fromlen, int data_priority) {
    uint32_t id = static_cast<uint32_t>(answer->noltfd);
    nolt_connection_t *conn = nolt_hs_accepted_init(listener, id);
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_new_conn_can_accept error\n");
        return -1;
    }
    // Of the listener's mode bits only these two pass to the new connection; the others keep what
    // nolt_connection_init gave them.
    uint32_t inherited = listener->mode & (NOLT_MODE_DPLPMTUD | NOLT_MODE_DPLPMTUD_ADAPTIVE);
    conn->mode = (conn->mode & ~(NOLT_MODE_DATA_PRIORITY | NOLT_MODE_FEC)) | inherited |
                 (data_priority ? NOLT_MODE_DATA_PRIORITY : 0);
    conn->pmtu_packets = listener->pmtu_packets;
    if (inherited != 0) conn->pmtud = nolt_dplpmtud_init(conn, true);  // logged when it fails
    conn->hdr_version = static_cast<uint8_t>(version);
    nolt_connection_set_ids(conn, id, peer_id);
    // Both directions start from the client's ISN and use the same settled MSS and window. The
    // first failing step skips the rest, and nolt_hs_accepted_queue then does the cleanup.
    bool ok = nolt_handshake_settings_local(conn->bufmgnt, answer->isn, answer->mss, answer->flow_window) == 0 &&
              nolt_handshake_settings_remote(conn->bufmgnt, answer->isn, answer->mss, answer->flow_window) == 0 &&
              nolt_hs_accepted_connect(conn, from, fromlen);
    if (!nolt_hs_accepted_queue(conn, ok)) return -1;
    nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
    return 0;
}
