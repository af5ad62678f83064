// The transfer manager's part of a 0-RTT start: the first data goes into
// the send buffer as ordinary data packets, and each one leaves behind the
// request in one datagram. The packets stay in the send buffer and are
// retransmitted as usual once the connection is up.
#include <string.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake.h"
#include "core/nolt_handshake_ortt.h"
#include "socket/nolt_socket.h"

namespace {

// Request and data packet (and zeros up to the MSS when padding is on) as one datagram.
int sendWithData(nolt_connection_t *conn, const nolt_pkt_t *request, const nolt_pkt_t *data) {
    static const uint8_t kZeros[NOLT_PKT_MAX_LEN] = {};
    nolt_iovec_t iov[3] = {{request->buf, request->len}, {data->buf, data->len}, {kZeros, 0}};
    int total = request->len + data->len;
    if (conn->handshake_padding && total < conn->mss) iov[2].len = conn->mss - total;
    return nolt_socket_sendn(conn->engine->socket, iov, iov[2].len > 0 ? 3 : 2);
}

}  // namespace

int nolt_bufmgnt_send_logic_ortt(nolt_bufmgnt_t *self, int type, const nolt_ortt_block_t *block, const void *data,
                                 int len) {
    nolt_connection_t *conn = self->conn;
    nolt_pkt_t *request = conn->hs_pkt;
    nolt_ortt_block_t b = *block;
    uint32_t now = static_cast<uint32_t>(nolt_now_us());
    if (data == nullptr || len <= 0) {
        if (nolt_ortt_build(request, type, 0, now, &b) != 0) return -1;
        return nolt_conn_send_padded(conn, request) < 0 ? -1 : 0;
    }
    // Request header and block (48 bytes) and the data packet's header fit the MSS.
    int payload = conn->mss - 2 * NOLT_HDR_LEN - NOLT_ORTT_BLOCK_LEN;
    if (payload <= 0 || nolt_buff_send_add_impl(self->sndbuf, data, len, 0, static_cast<uint32_t>(payload)) <= 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s %s add buff failed\n", nolt_conn_name(conn), "nolt_bufmgnt_send_logic_ortt");
        return -1;
    }
    int sent = 0;
    for (;;) {
        nolt_pkt_t *pkt;
        uint64_t at = nolt_now_us();
        {
            // An ACK may already release the packet on the receive thread.
            nolt_lock_guard guard(self->lock);
            pkt = nolt_buff_send_read_data(self->sndbuf);
            if (pkt == nullptr) break;
            pkt->send_time = at;
            pkt->hdr[0] = conn->peer_id;
            pkt->hdr[3] = static_cast<uint32_t>(at);
            nolt_pkt_data_serialize(pkt, 2, 1);
            ++self->sk.data_pkts_sent;
        }
        b.data_follows = 1;
        b.data_offset = NOLT_ORTT_BLOCK_LEN;
        b.data_len = static_cast<uint16_t>(pkt->len);
        if (nolt_ortt_build(request, type, 0, static_cast<uint32_t>(at), &b) != 0) break;
        if (sendWithData(conn, request, pkt) > 0) ++sent;
        ++self->stats.data_sent;
        self->last_sent = at;
    }
    // The timer's resends carry no data.
    b.data_follows = 0;
    b.data_offset = 0;
    b.data_len = 0;
    nolt_ortt_build(request, type, 0, now, &b);
    return sent > 0 ? 0 : -1;
}
