// The rendezvous handshake: both sides connect at once and resend their
// stored packet; an opening (0) is answered (-1), an answer completes the
// receiver and draws the final packet (-2), which completes the other side.
// The P2P-extension form (type 10) carries the link ids and is routed by
// them. Packets count only from the peer address the connect named.
#include <errno.h>
#include <string.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake.h"
#include "core/nolt_profile.h"

namespace {

int minInt(int a, int b) { return a < b ? a : b; }

// Takes the peer's settings and enters state 4; -1 when a close came first.
int complete(nolt_connection_t *conn, const nolt_pkt_t *pkt, const nolt_hs_body_t *peer, const struct sockaddr *from,
             int fromlen, uint64_t now) {
    // A packet version other than 2 is stored as 1, so hdr_version leaves its pre-handshake 0
    // here.
    conn->hdr_version = pkt->version == 2 ? 2 : 1;
    nolt_connection_set_ids(conn, conn->id, static_cast<uint32_t>(peer->noltfd));
    // This comes before role, peer address and state are set: if the peer's settings cannot be
    // applied, the connect is marked failed and the caller gets -1.
    if (nolt_handshake_settings_remote(conn->bufmgnt, peer->isn, peer->mss, peer->flow_window) != 0) {
        nolt_connection_connect_failed(conn);
        return -1;
    }
    nolt_on_connect_ok(conn);
    conn->role = 2;
    // The peer first: from state 4 on only its address counts.
    if (nolt_sock_addr_format(&conn->peer, from, fromlen) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_sock_addr_format error\n", nolt_conn_name(conn));
    }
    // The move can lose to a close. Then the timer is not armed and OUT is not raised, and the -1
    // keeps the answer path from sending its final packet.
    if (!nolt_connection_finish_handshake(conn, NOLT_STATUS_CONNECTED)) return -1;
    conn->hs_first_phase = 0;
    // The timer is due 10 microseconds after the time taken when handling of this packet began, so
    // it starts almost at once.
    nolt_connection_arm_timer(conn, now + 10);
    nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
    return 0;
}

// Serves both forms; p2p picks the packet type, the body length and the id swap. Returns 0 for a
// packet that was handled or came too late to matter, -1 for one refused or failed. When both
// sides open at once, each answers the other's opening, each completes on the answer it receives,
// and the two finals then cross and change nothing.
int rendezvous(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen, bool p2p) {
    const char *fn = p2p ? "nolt_conn_rzmode_on_handshake_p2pext" : "nolt_conn_rzmode_on_handshake";
    int body_len = p2p ? NOLT_HS_P2P_BODY_LEN : NOLT_HS_BODY_LEN;
    nolt_hs_body_t peer;
    if (!nolt_hs_body_read(pkt, &peer, body_len)) return -1;
    if (p2p || nolt_profile()->logs_classic_rendezvous_packets) {
        NOLT_LOG(NOLT_LOG_INFO, " %s %s local noltfd:%d , reqtype:%d .\n", nolt_conn_name(conn), fn, static_cast<int>(conn->id),
                 peer.req_type);
    }
    // Replies are built into the stored packet, so without hs_pkt there is nothing to answer with.
    if (conn->hs_pkt == nullptr || !nolt_hs_body_acceptable(&peer)) return -1;
    int state = conn->state;
    uint64_t now = nolt_now_us();
    int type = p2p ? NOLT_PKT_TYPE_HANDSHAKE_P2PEXT : NOLT_PKT_TYPE_HANDSHAKE;
    // A reference, not a copy: what is set below stays in the connection's stored body, and the
    // next packet starts from those values.
    nolt_hs_body_t &own = conn->hs_body;
    bool nego = (conn->mode & NOLT_MODE_MSS_NEGO) != 0;
    // Connected is accepted beside connecting because the peer may still repeat its opening or
    // answer after this side has finished. In other states both are refused; a final is judged
    // separately below.
    if (peer.req_type == NOLT_HS_RZ_OPEN || peer.req_type == NOLT_HS_REQ_SECOND) {
        if (state != NOLT_STATUS_CONNECTING && state != NOLT_STATUS_CONNECTED) {
            NOLT_LOG(NOLT_LOG_WARN, " %s rzmode handshake current status %d\n", nolt_conn_name(conn), state);
            return -1;
        }
    }
    if (p2p) {
        // The ids swap sides: a peer that sends srcid 7 and dstid 9 gets srcid 9 and dstid 7 back.
        own.srcid = peer.dstid;
        own.dstid = peer.srcid;
    }
    uint32_t peer_id = static_cast<uint32_t>(peer.noltfd);
    // An opening does not complete anything: the connection stays in its state until an answer or
    // a final arrives, so a repeated opening just draws another answer.
    if (peer.req_type == NOLT_HS_RZ_OPEN) {
        int received = pkt->len;
        // An opening offers version 2 through a capability bit, while an answer further down is
        // judged by the version of the packet itself.
        int version = (pkt->w1_low & NOLT_HDR_V2_CAPABLE) != 0 ? 2 : 1;
        own.req_type = NOLT_HS_REQ_SECOND;
        own.cookie = peer.cookie;
        // With version 2 and negotiation on, the smaller mss wins: 1400 from the peer against 1452
        // here gives 1400. Otherwise the peer's value goes back unchanged.
        own.mss = version == 2 && nego ? minInt(peer.mss, conn->mss) : peer.mss;
        if (nolt_hs_build(conn, conn->hs_pkt, type, peer_id, static_cast<uint32_t>(now), &own, body_len, version,
                          true) != 0) {
            return -1;
        }
        if (nolt_hs_send(conn, conn->hs_pkt, nullptr, 0, nolt_hs_answer_limit(received)) < 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s rzmode handshake send error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
            return -1;
        }
        return 0;
    }
    if (peer.req_type == NOLT_HS_REQ_SECOND) {
        nolt_conn_rtt_sample(conn, pkt->hdr[3]);
        int version = pkt->version == 2 ? 2 : 1;
        own.req_type = NOLT_HS_RZ_FINAL;
        own.cookie = peer.cookie;
        own.noltfd = static_cast<int32_t>(conn->id);
        // The order of the tests matters: the extension is examined only when the packet is
        // version 2 and has one.
        bool priority = version == 2 && pkt->ext != nullptr && connect_data_priority_is_enable(conn, pkt);
        own.mss = version == 2 && nego ? minInt(peer.mss, conn->mss) : peer.mss;
        own.flow_window = minInt(peer.flow_window, conn->flow_window);
        uint32_t cookie = static_cast<uint32_t>(peer.cookie);
        nolt_hs_record_t record;
        bool found = nolt_engine_hsmap_find(conn->engine, peer_id, cookie, &record) == 1;
        // A first answer has no record and finds the connection connecting, so it completes it. If
        // the final is then lost and the peer repeats its answer, the state is already connected,
        // this block is skipped and the final is sent again.
        if (!found && state == NOLT_STATUS_CONNECTING) {
            // Room is checked before anything is recorded or completed, so a full map leaves the
            // connection connecting and a repeated answer can try again.
            if (!nolt_engine_hsmap_room(conn->engine, NOLT_HS_MAP_MAX)) return -1;
            nolt_engine_record_conn(conn->engine, peer_id, conn->id, cookie, static_cast<uint32_t>(own.isn));
            conn->mode = (conn->mode & ~NOLT_MODE_DATA_PRIORITY) | (priority ? NOLT_MODE_DATA_PRIORITY : 0);
            if (complete(conn, pkt, &peer, from, fromlen, now) != 0) return -1;
        } else if (found && state == NOLT_STATUS_CONNECTING && record.sid != conn->id) {
            NOLT_LOG(NOLT_LOG_WARN, " %s rzmode handshake error locate(%d, %d) != hsinfo(%d, %d)\n", nolt_conn_name(conn),
                     static_cast<int>(peer_id), static_cast<int>(cookie), static_cast<int>(record.sid),
                     static_cast<int>(record.isn));
        }
        uint32_t echo = pkt->hdr[3];
        // Built only after completion, so a connection that was closed meanwhile sends no final.
        if (nolt_hs_build(conn, conn->hs_pkt, type, peer_id, echo, &own, body_len, version, true) != 0) return -1;
        if (nolt_hs_send(conn, conn->hs_pkt, nullptr, 0, 0) < 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s rzmode handshake send error %d:%s\n", nolt_conn_name(conn), errno, strerror(errno));
            return -1;
        }
        conn->hs_first_phase = 0;
        return 0;
    }
    if (peer.req_type == NOLT_HS_RZ_FINAL) {
        if (state != NOLT_STATUS_CONNECTING) return 0;  // connected already: the crossing final is ignored
        // Here the peer completed first, on this side's answer. Its final completes this side too
        // and needs no reply.
        return complete(conn, pkt, &peer, from, fromlen, now);
    }
    NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_conn_on_handshake client unkown resp type:%d\n", nolt_conn_name(conn), peer.req_type);
    return -1;
}

}  // namespace

// The source address is compared before the body is read, so a packet from elsewhere cannot alter
// the stored request.
int nolt_conn_rzmode_on_handshake(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from, int fromlen) {
    if (!nolt_hs_from_peer(conn, from, fromlen)) return -1;
    return rendezvous(conn, pkt, from, fromlen, false);
}

// Compares neither address nor link ids itself; nolt_conn_on_handshake_p2p_ext does both before
// calling it, and another caller would have to do the same.
int nolt_conn_rzmode_on_handshake_p2pext(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from,
                                         int fromlen) {
    return rendezvous(conn, pkt, from, fromlen, true);
}

// Connection kind, length, source address and link ids must all fit before the shared handler may
// change the stored body. A refusal returns -1 and leaves the handshake as it was.
int nolt_conn_on_handshake_p2p_ext(nolt_connection_t *conn, nolt_pkt_t *pkt, const struct sockaddr *from,
                                   int fromlen) {
    static const char kFn[] = "nolt_conn_on_handshake_p2p_ext";
    // Counted ahead of the checks, so refused datagrams are included.
    ++conn->p2p_hs_datagrams;
    bool no_handshake = (conn->mode & NOLT_MODE_NO_HANDSHAKE) != 0;
    if (conn->role != 2 || !conn->rendezvous || no_handshake) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s type:%d, rzmod:%d, hs:%d\n", nolt_conn_name(conn), kFn, conn->role.load(), conn->rendezvous,
                 no_handshake ? 1 : 0);
        return -1;
    }
    // Tested before the body is read: 71 bytes are refused, 72 pass.
    if (pkt->len < 72) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s alen:%u, minlen:%u\n", nolt_conn_name(conn), kFn, static_cast<unsigned>(pkt->len), 72u);
        return -1;
    }
    if (!nolt_hs_from_peer(conn, from, fromlen)) {
        char text[64] = "get addr error";
        // The fallback text is written again because a failed conversion may have changed the
        // buffer. A null address skips the conversion and is logged with port 0.
        if (from == nullptr || nolt_get_addr_hip(from, fromlen, text, sizeof(text)) == nullptr) {
            strcpy(text, "get addr error");
        }
        unsigned port = from != nullptr ? nolt_get_addr_hport(from, fromlen) : 0;
        NOLT_LOG(NOLT_LOG_WARN, " %s %s pkt addr[%s:%u], conn peer addr:[%s:%u]\n", nolt_conn_name(conn), kFn, text, port,
                 conn->peer.ip, static_cast<unsigned>(conn->peer.port));
        return -1;
    }
    nolt_hs_body_t body;
    if (!nolt_hs_body_read(pkt, &body, NOLT_HS_P2P_BODY_LEN)) return -1;
    // The sender's ids mirror the receiver's: its srcid is our dstid, its dstid our srcid.
    if (body.srcid != conn->dstid || body.dstid != conn->srcid) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s local session[cid:%d, did:%d], handshake[cid:%d, did:%d]\n", nolt_conn_name(conn), kFn,
                 static_cast<int>(conn->srcid), static_cast<int>(conn->dstid), static_cast<int>(body.srcid),
                 static_cast<int>(body.dstid));
        return -1;
    }
    // Since the ids were just matched, the swap in the handler writes this connection's own srcid
    // and dstid into the stored body.
    return nolt_conn_rzmode_on_handshake_p2pext(conn, pkt, from, fromlen);
}
