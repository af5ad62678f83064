// The transfer manager's receiving half: parsing, data packets (the
// native and the SACK path), ACK building and timing, NAKs, the ACK2's
// RTT, and the user's reads.
#include <stdlib.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_pkt.h"
#include "core/nolt_pktwnd.h"
#include "core/nolt_profile.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"
#include "core/nolt_united.h"

namespace {

bool dataPriority(const nolt_bufmgnt_t *self) { return (self->conn->mode & NOLT_MODE_DATA_PRIORITY) != 0; }

void sendNak(nolt_bufmgnt_t *self, int32_t x, int32_t y, const uint32_t *w3) {
    int32_t body[2] = {x, y};
    nolt_bufmgnt_send_ctrl(self, NOLT_PKT_TYPE_NAK, w3, body, sizeof(body));
}

uint32_t ackTimestamp(const nolt_bufmgnt_t *self, uint32_t w3, uint64_t now) {
    if (w3 != 0) return w3;
    if (!self->peer_ts_set) return 0;
    uint64_t since = now > self->peer_ts_arrival ? now - self->peer_ts_arrival : 0;
    return self->peer_ts + static_cast<uint32_t>(since);
}

void ackNowIf(nolt_bufmgnt_t *self, bool ackNow, uint32_t ts) {
    if (ackNow) nolt_bufmgnt_send_ack(self, ts);
}

void drop(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) { nolt_buff_pool_recycle(self->pool, pkt); }

// The receive buffer is full (or the packet lies beyond it).
void dropFull(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, bool ackNow, uint32_t ts) {
    ++self->stats.full_drops;
    uint8_t once = 1;
    nolt_united.debug_once.compare_exchange_strong(once, 0);
    ackNowIf(self, ackNow, ts);
    drop(self, pkt);
    nolt_connection_raise_events(self->conn, NOLT_EPOLL_IN, 1);
}

void sackPath(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, int offset, bool ackNow) {
    nolt_sockpk_t &sk = self->sk;
    int32_t seq = nolt_pkt_data_seq(pkt);
    uint32_t ts = pkt->hdr[3];
    if (offset < 0) {
        ackNowIf(self, ackNow, ts);
        ++self->fec_recv[2];
        drop(self, pkt);
        return;
    }
    // The room the ACKs advertise is the only bound: nothing unread caps
    // it besides (a sender that keeps to it loses nothing here).
    if (offset >= nolt_buff_recv_free_units(self->rcvbuf)) {
        dropFull(self, pkt, ackNow, ts);
        return;
    }
    if (nolt_buff_recv_add(self->rcvbuf, pkt, offset) != 0) {
        ackNowIf(self, ackNow, ts);
        ++self->fec_recv[2];
        drop(self, pkt);
        return;
    }
    if (nolt_seq_cmp(seq, sk.rcv_curr) <= 0) {
        nolt_rcvloss_remove(self->rcv_loss, seq);
        if (seq != sk.rcv_last_ack) nolt_sndloss_insert(self->sack_list, seq, seq);
    } else if (nolt_seq_cmp(seq, nolt_seq_incr(sk.rcv_curr)) > 0) {
        nolt_rcvloss_insert(self->rcv_loss, nolt_seq_incr(sk.rcv_curr), nolt_seq_decr(seq));
        nolt_sndloss_insert(self->sack_list, seq, seq);
        nolt_bufmgnt_send_ack(self, ts);
        sendNak(self, sk.rcv_curr, seq, &ts);
        int lost = nolt_seq_off(seq, sk.rcv_curr) + 1 - 2;
        if (lost > 0) {
            self->stats.receiver_losses += static_cast<uint32_t>(lost);
            self->fec_recv[1] += static_cast<uint32_t>(lost);
        }
        ackNow = false;
        sk.rcv_curr = seq;
    } else {
        if (nolt_rcvloss_length(self->rcv_loss) > 0) nolt_sndloss_insert(self->sack_list, seq, seq);
        sk.rcv_curr = seq;
    }
    ackNowIf(self, ackNow, ts);
}

void nativePath(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, int offset, bool ackNow) {
    nolt_sockpk_t &sk = self->sk;
    int32_t seq = nolt_pkt_data_seq(pkt);
    uint32_t w3 = pkt->hdr[3];
    uint64_t now = sk.now;
    if (offset < 0) {
        ackNowIf(self, ackNow, ackTimestamp(self, w3, now));
        drop(self, pkt);
        return;
    }
    if (offset >= nolt_buff_recv_free_units(self->rcvbuf)) {
        dropFull(self, pkt, ackNow, ackTimestamp(self, w3, now));
        return;
    }
    if (nolt_buff_recv_add(self->rcvbuf, pkt, offset) != 0) {
        ackNowIf(self, ackNow, ackTimestamp(self, w3, now));
        drop(self, pkt);
        return;
    }
    bool gap = nolt_seq_cmp(seq, nolt_seq_incr(sk.rcv_curr)) > 0;
    if (gap || (nolt_rcvloss_length(self->rcv_loss) > 0 && nolt_seq_cmp(seq, sk.rcv_curr) > 0)) {
        if (gap) {
            nolt_rcvloss_insert(self->rcv_loss, nolt_seq_incr(sk.rcv_curr), nolt_seq_decr(seq));
            nolt_bufmgnt_send_ack(self, ackTimestamp(self, w3, now));
            ackNow = false;
            int lost = nolt_seq_off(seq, sk.rcv_curr) + 1 - 2;
            if (lost > 0) self->stats.receiver_losses += static_cast<uint32_t>(lost);
        }
        sendNak(self, sk.rcv_curr, seq, nullptr);
    }
    if (nolt_seq_cmp(seq, sk.rcv_curr) <= 0) {
        nolt_rcvloss_remove(self->rcv_loss, seq);
        sendNak(self, nolt_seq_decr(seq), seq, nullptr);
    } else {
        sk.rcv_curr = seq;
        if (!ackNow) return;
    }
    nolt_bufmgnt_send_ack_due(self, ackTimestamp(self, w3, now), 1);
}

// The FEC path (FEC mode, not native; nothing here switches FEC mode on):
// the payload starts with its kind, in words the sender converted. Kinds 2
// and 3 carry the FEC scheme's own words, which this library has no use
// for; a payload too short for its kind's words is dropped as well. Only
// version-2 packets carry converted words.
bool fecPayloadKept(nolt_pkt_t *pkt) {
    if (pkt->version != 2) return true;
    if (pkt->hlen >= pkt->len || nolt_pkt_read_payload_kind(pkt) != 0) return false;
    return pkt->payload_kind != NOLT_PAYLOAD_KIND2 && pkt->payload_kind != NOLT_PAYLOAD_KIND3;
}

}  // namespace

nolt_pkt_t *nolt_bufmgnt_recv_logic(nolt_bufmgnt_t *self, const void *data, int len) {
    ++self->datagrams;
    nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(self->pool, 0);
    if (pkt == nullptr) return nullptr;
    int version = self->conn->hdr_version;
    int rc = version == 2 ? nolt_pkt_deserialize_v2(pkt, data, len)
                          : (version == 1 ? nolt_pkt_deserialize_v1(pkt, data, len) : nolt_pkt_deserialize(pkt, data, len));
    if (rc != 0) {
        nolt_buff_pool_recycle(self->pool, pkt);
        return nullptr;
    }
    if (version == 0 && !nolt_pkt_is_ctrl(pkt)) {
        NOLT_LOG(NOLT_LOG_WARN, " %s nolt_bufmgnt_recv_logic recv data before handshake:%d .\n", nolt_conn_name(self->conn), len);
        nolt_buff_pool_recycle(self->pool, pkt);
        return nullptr;
    }
    return pkt;
}

void nolt_bufmgnt_on_data(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    nolt_connection_t *conn = self->conn;
    // The state first: a user thread opening without handshake creates the
    // buffers before it enters state 4.
    if (conn->state != NOLT_STATUS_CONNECTED || self->rcvbuf == nullptr) {
        drop(self, pkt);
        return;
    }
    nolt_sockpk_t &sk = self->sk;
    uint64_t now = nolt_now_us();
    self->last_recv = now;
    uint32_t w3 = pkt->hdr[3];
    if (w3 != 0 && (!self->peer_ts_set || static_cast<int32_t>(self->peer_ts - w3) < 0)) {
        self->peer_ts = w3;
        self->peer_ts_arrival = now;
        self->peer_ts_set = 1;
    }
    ++self->fec_recv[0];
    nolt_lock_guard guard(self->rcv_lock);
    bool native = self->cc.id == NOLT_CC_NATIVE;
    if (!native && (conn->mode & NOLT_MODE_FEC) != 0 && !fecPayloadKept(pkt)) {
        drop(self, pkt);
        return;
    }
    sk.now = now;
    ++self->stats.data_received;
    ++self->pkts_since_ack;
    int32_t seq = nolt_pkt_data_seq(pkt);
    nolt_pktwnd_on_arrival(self->pktwnd, now);
    if ((seq & 0xF) == 0) nolt_pktwnd_probe1(self->pktwnd, now);
    if ((seq & 0xF) == 1) nolt_pktwnd_probe2(self->pktwnd, now);
    bool ackNow = (nolt_pkt_data_boundary(pkt) & NOLT_BOUNDARY_LAST) != 0 || self->pkts_since_ack >= 16 ||
                  now > self->last_ack_time + 5000;
    int offset = nolt_seq_off(seq, sk.rcv_last_ack);
    if (native) {
        nativePath(self, pkt, offset, ackNow);
    } else {
        sackPath(self, pkt, offset, ackNow);
    }
}

namespace {

// windowUpdate: sent for the room alone (the reader freed it after the room
// advertised last had run low), even when nothing new is acknowledged.
int sendAck(nolt_bufmgnt_t *self, uint32_t timestamp, bool windowUpdate) {
    nolt_connection_t *conn = self->conn;
    nolt_sockpk_t &sk = self->sk;
    uint64_t now = nolt_now_us();
    int32_t ack = nolt_rcvloss_length(self->rcv_loss) > 0 ? nolt_rcvloss_first(self->rcv_loss) : nolt_seq_incr(sk.rcv_curr);
    int cmp = nolt_seq_cmp(ack, sk.rcv_last_ack);
    if (cmp > 0) {
        nolt_buff_recv_ack(self->rcvbuf, nolt_seq_off(ack, sk.rcv_last_ack));
        sk.rcv_last_ack = ack;
        if (!dataPriority(self)) nolt_connection_raise_events(conn, NOLT_EPOLL_IN, 1);
    } else if (cmp < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s send ack logic apply nolt pkt error\n", nolt_conn_name(conn));
        return -1;
    }
    bool sackPending = self->sack_list->length > 0;
    if (nolt_seq_cmp(sk.rcv_last_ack, sk.rcv_last_ack_ack) <= 0 && !sackPending && !windowUpdate) return -1;
    if (dataPriority(self) && nolt_buff_recv_assemble(self->rcvbuf) > 0) {
        nolt_connection_raise_events(conn, NOLT_EPOLL_IN, 1);
    }
    nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(self->pool, 0);
    if (pkt == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s send ack logic apply nolt pkt error\n", nolt_conn_name(conn));
        return -1;
    }
    sk.ack_seq = sk.ack_seq == NOLT_SEQ_MAX ? 0 : sk.ack_seq + 1;
    nolt_pkt_set_ctrl(pkt, conn->peer_id, NOLT_PKT_TYPE_ACK, static_cast<uint32_t>(sk.ack_seq), timestamp);
    int version = conn->hdr_version == 2 ? 2 : 1;
    if (version == 2 && self->cc.id != NOLT_CC_NATIVE && sackPending) {
        int32_t ranges[NOLT_EXT_SACK_MAX_RANGES][2];
        int n = nolt_sndloss_get_ranges(self->sack_list, ranges, NOLT_EXT_SACK_MAX_RANGES);
        uint32_t record[2 + 2 * NOLT_EXT_SACK_MAX_RANGES];
        int length = 8 + 8 * n;
        record[0] = static_cast<uint32_t>(length) << 16 | NOLT_EXT_SACK;
        record[1] = static_cast<uint32_t>(n);
        for (int i = 0; i < n; ++i) {
            record[2 + 2 * i] = static_cast<uint32_t>(ranges[i][0]);
            record[3 + 2 * i] = static_cast<uint32_t>(ranges[i][1]);
        }
        if (n > 0 && nolt_pkt_ext_append(pkt, record, length) == 0) {
            int32_t end = ranges[n - 1][1];
            int before = self->sack_list->length;
            nolt_sndloss_remove_upto(self->sack_list, end);
            if (before == self->sack_list->length) {
                NOLT_LOG(NOLT_LOG_ERROR, " internal error ii:%d (%d, %d)\n", n, ranges[n - 1][0], end);
            }
        }
    }
    int32_t body[6] = {ack, static_cast<int32_t>(sk.rtt), static_cast<int32_t>(sk.rtt_var), 0, 0, 0};
    // The room from `ack` on: exactly what the receive buffer will store
    // (nolt_bufmgnt_on_data drops a packet at or beyond it), so a sender that
    // keeps to it loses nothing for a full buffer. 0 when full: the reader's
    // reads send the room again once it has grown (window updates).
    int freeUnits = nolt_buff_recv_free_units(self->rcvbuf);
    body[3] = freeUnits;
    self->advertised_room = freeUnits;
    self->stats.probe_bandwidth = static_cast<uint32_t>(nolt_pktwnd_bandwidth(self->pktwnd));
    if (self->cc.id == NOLT_CC_NATIVE && now > self->last_rate_report + 10000) {
        body[4] = nolt_pktwnd_recv_speed(self->pktwnd);
        body[5] = nolt_pktwnd_bandwidth(self->pktwnd);
        self->last_rate_report = now;
    }
    nolt_ackwnd_store(self->ackwnd, sk.ack_seq, ack);
    if (nolt_pkt_ctrl_serialize(pkt, body, sizeof(body), version) != 0) {
        nolt_buff_pool_recycle(self->pool, pkt);
        return -1;
    }
    self->last_ack_time = now;
    self->pkts_since_ack = 0;
    nolt_bufmgnt_finish_ctrl(self, pkt, NOLT_PKT_TYPE_ACK);
    if (windowUpdate) ++self->stats.window_updates;
    return 1;
}

}  // namespace

int nolt_bufmgnt_send_ack(nolt_bufmgnt_t *self, uint32_t timestamp) { return sendAck(self, timestamp, false); }

void nolt_bufmgnt_window_update(nolt_bufmgnt_t *self) {
    if (self->window_update_due.load() == 0 || self->window_update_due.exchange(0) == 0) return;
    if (self->conn->state.load() != NOLT_STATUS_CONNECTED || self->rcvbuf == nullptr) return;
    sendAck(self, ackTimestamp(self, 0, nolt_now_us()), true);
}

void nolt_bufmgnt_window_probed(nolt_bufmgnt_t *self) {
    // The sender found no room for a while and asks: the room is sent again
    // when it is more than what was advertised last (that ACK was lost).
    if (self->rcvbuf == nullptr) return;
    if (nolt_buff_recv_free_units(self->rcvbuf) > self->advertised_room.load()) {
        self->window_update_due.store(1);
        nolt_bufmgnt_window_update(self);
    }
}

void nolt_bufmgnt_send_ack_due(nolt_bufmgnt_t *self, uint32_t timestamp, int forced) {
    uint64_t now = nolt_now_us();
    if (!forced && now < self->next_ack_time) return;
    uint32_t ts = ackTimestamp(self, timestamp, now);
    if (nolt_bufmgnt_send_ack(self, ts) == 1) {
        self->next_ack_time = now + (self->sk.rtt <= 5000 ? 2ull * self->sk.rtt : 10000);
    }
}

void nolt_bufmgnt_on_ack2(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    nolt_sockpk_t &sk = self->sk;
    int32_t dataSeq = 0;
    int64_t r = nolt_ackwnd_acknowledge(self->ackwnd, static_cast<int32_t>(pkt->hdr[2]), &dataSeq);
    if (r <= 0) return;
    if (r > 60000000) r = 60000000;
    // The send thread and a statistics reader read the RTT under the main lock.
    nolt_lock_guard guard(self->lock);
    int64_t rtt = sk.rtt;
    sk.rtt_var = static_cast<uint32_t>((3 * static_cast<int64_t>(sk.rtt_var) + llabs(rtt - r)) >> 2);
    sk.rtt = static_cast<uint32_t>((7 * rtt + r) >> 3);
    if (nolt_seq_cmp(dataSeq, sk.rcv_last_ack_ack) > 0) sk.rcv_last_ack_ack = dataSeq;
}

namespace {

// The peer said goodbye and all it sent before is read: a connected link
// breaks, and the broken state's step tells the reader. The receive thread
// and the reader may both get here, and a close may come at the same time:
// only the move from connected counts, so neither undoes the other. False
// when the link was no longer connected.
bool breakAfterShutdown(nolt_bufmgnt_t *self) {
    nolt_connection_t *conn = self->conn;
    conn->broken_time = nolt_now_us();  // read only in the broken state
    if (!nolt_connection_move_state(conn, NOLT_STATUS_CONNECTED, NOLT_STATUS_BROKEN)) return false;
    nolt_connection_wake_timer(conn);
    return true;
}

// The reader freed room. Once the room advertised last ran below half the
// buffer and has grown by a quarter since, the sender (which keeps to what it
// was told, perhaps 0) hears of it now rather than at its next probe: the
// connection's receive thread sends the window update (its timer run or its
// next receive run, which hold the receive lock the ACKs are built under).
void noteRoomFreed(nolt_bufmgnt_t *self) {
    const int units = self->rcvbuf->unit_count;
    const int advertised = self->advertised_room.load();
    if (advertised >= units / 2 || self->window_update_due.load() != 0) return;
    if (nolt_buff_recv_free_units(self->rcvbuf) < advertised + units / 4) return;
    self->window_update_due.store(1);
    nolt_connection_wake_timer(self->conn);
}

}  // namespace

void nolt_bufmgnt_end_after_shutdown(nolt_bufmgnt_t *self) {
    if (nolt_bufmgnt_goodbye_hook_t hook = nolt_bufmgnt_goodbye_hook.load()) hook(self);
    // The flag is set before this looks at the state; a close moves the
    // state before it looks at the flag (nolt_connection_close).
    while (self->conn->state.load() == NOLT_STATUS_CONNECTED) {
        bool readable;
        {
            nolt_lock_guard guard(self->rcv_lock);
            readable = self->rcvbuf != nullptr && nolt_buff_recv_readable(self->rcvbuf);
        }
        // What the peer sent before its shutdown is read first: the link
        // breaks once the receive buffer is empty (the reader's recv does it
        // then).
        if (readable) {
            nolt_connection_raise_events(self->conn, NOLT_EPOLL_IN, 1);
            return;
        }
        if (breakAfterShutdown(self)) return;
    }
    // No reader is left to wait for (a closing link's peer is gone and will
    // acknowledge nothing more): the goodbye breaks it at once. A close that
    // saw the flag first closed the link itself, and it stays closed.
    nolt_bufmgnt_mark_broken(self, 0);
}

int nolt_bufmgnt_user_recv(nolt_bufmgnt_t *self, char *buf, int len, int flags) {
    if (self == nullptr || self->rcvbuf == nullptr) return 0;
    int n;
    bool drainedAfterShutdown;
    {
        nolt_lock_guard guard(self->rcv_lock);
        n = nolt_buff_recv_read(self->rcvbuf, buf, len, flags);
        drainedAfterShutdown = self->peer_shutdown.load() != 0 && !nolt_buff_recv_readable(self->rcvbuf);
    }
    if (drainedAfterShutdown) breakAfterShutdown(self);
    if (n > 0) noteRoomFreed(self);
    if (!nolt_buff_recv_readable(self->rcvbuf)) {
        nolt_connection_raise_events(self->conn, NOLT_EPOLL_IN, 0);
        // The receive thread may have acknowledged more between the test and
        // the clear; its raise came first and the clear would hide it from a
        // reader that waits for the event, for good.
        if (nolt_buff_recv_readable(self->rcvbuf)) nolt_connection_raise_events(self->conn, NOLT_EPOLL_IN, 1);
    }
    if (n > 0) self->stats.bytes_received += static_cast<uint64_t>(n);
    return n;
}

int nolt_bufmgnt_readable(nolt_bufmgnt_t *self) {
    if (self == nullptr || self->rcvbuf == nullptr) return 0;
    return nolt_buff_recv_readable(self->rcvbuf) ? 1 : 0;
}
