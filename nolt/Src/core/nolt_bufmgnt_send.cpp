// The transfer manager's sending half: the send seam, control packets,
// the send step (retransmissions before new data), the 10 ms timer and the
// close drain.
#include <string.h>

#include "ccctrl/nolt_cc_measure.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"
#include "core/nolt_united.h"

namespace {

constexpr uint64_t kSilenceLimitUs = 60000000;
constexpr uint64_t kKeepAliveUs = 5000000;
constexpr int kInitialBurst = 256;

bool fastMode(const nolt_bufmgnt_t *self) {
    return self->conn->srcid == NOLT_MAIN_LINK_SRCID || (self->conn->mode & NOLT_MODE_FAST_RETX) != 0;
}

int pktVersion(const nolt_bufmgnt_t *self) { return self->conn->hdr_version == 2 ? 2 : 1; }

// A data packet's datagram, copied while the main lock holds the packet: an
// ACK may release the packet as soon as the lock goes, and the user's next
// send then writes new data into the same block while the copy is sent.
struct DataDatagram {
    uint8_t bytes[NOLT_PKT_MAX_LEN + 4];
    int len = 0;
};

// Serialises a data packet taken from the send buffer and copies it out;
// under the main lock (the send buffer stamped its send time when it handed
// the packet out).
void prepareData(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, uint64_t now, int first, DataDatagram *out) {
    pkt->hdr[0] = self->conn->peer_id;
    pkt->hdr[3] = static_cast<uint32_t>(now);
    nolt_pkt_data_serialize(pkt, pktVersion(self), first, (self->conn->mode & NOLT_MODE_FEC) != 0);
    int len = pkt->len < static_cast<int>(sizeof(out->bytes)) ? pkt->len : static_cast<int>(sizeof(out->bytes));
    memcpy(out->bytes, pkt->buf, static_cast<size_t>(len));
    out->len = len;
}

// Sends the copy of a prepared data packet (the packet stays in the buffer).
void sendData(nolt_bufmgnt_t *self, const DataDatagram &datagram, uint64_t now) {
    nolt_conn_send_datagram(self->conn, datagram.bytes, datagram.len);
    self->last_sent = now;
}

int retransmit(nolt_bufmgnt_t *self, nolt_sndloss_t *list, bool fromHigh) {
    uint64_t now = nolt_now_us();
    nolt_pkt_t *pkt = nullptr;
    int32_t seq = -1;
    int lostcnt;
    int32_t lastAck;
    DataDatagram datagram;
    {
        nolt_lock_guard guard(self->lock);
        while (pkt == nullptr && (seq = nolt_sndloss_pop(list)) >= 0) {
            int offset = nolt_seq_off(seq, self->sk.snd_una);
            if (offset < 0) continue;
            pkt = nolt_buff_send_read_data_retx(self->sndbuf, offset);
        }
        lostcnt = self->snd_loss->length + (fromHigh && self->high_loss != nullptr ? self->high_loss->length : 0);
        lastAck = self->sk.last_ack_recv;
        if (pkt != nullptr && pkt->len > NOLT_HDR_LEN) prepareData(self, pkt, now, 0, &datagram);
    }
    if (datagram.len > NOLT_HDR_LEN) {
        sendData(self, datagram, now);
        ++self->stats.retransmitted;
        return NOLT_SEND_OK;
    }
    if (seq >= 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s [SEND RETX] lostseqno:%d, pkt acked, lastack:%d, lostcnt:%d\n",
                 nolt_conn_name(self->conn), seq, lastAck, lostcnt);
    }
    return lostcnt == 0 ? NOLT_SEND_WINDOW_FULL : NOLT_SEND_RETX_EMPTY;
}

// Takes the next new packet and copies it out; under the main lock, in the
// same hold as the choice that found the window open.
int takeNewData(nolt_bufmgnt_t *self, uint64_t now, DataDatagram *datagram) {
    nolt_pkt_t *pkt = nolt_buff_send_read_data(self->sndbuf);
    if (pkt == nullptr) {
        self->last_timeout = 0;
        ++self->stats.empty_sends;
        return NOLT_SEND_NO_DATA;
    }
    if (pkt->len - NOLT_HDR_LEN <= 0) {
        NOLT_LOG(NOLT_LOG_FATAL, "%s get user data pkt length:%d\n", nolt_conn_name(self->conn), pkt->len - NOLT_HDR_LEN);
        nolt_assert_line(__func__, "0");
        self->last_timeout = 0;
        return NOLT_SEND_NO_DATA;
    }
    prepareData(self, pkt, now, 1, datagram);
    ++self->sk.data_pkts_sent;
    int boundary = nolt_pkt_data_boundary(pkt);
    if (boundary & NOLT_BOUNDARY_FIRST) self->sk.in_message = 1;
    if (boundary & NOLT_BOUNDARY_LAST) self->sk.in_message = 0;
    return NOLT_SEND_OK;
}

// Sends what takeNewData copied out, outside the lock.
int sendNewData(nolt_bufmgnt_t *self, const DataDatagram &datagram, uint64_t now) {
    if (self->initial_burst <= kInitialBurst) ++self->initial_burst;
    sendData(self, datagram, now);
    ++self->stats.data_sent;
    return NOLT_SEND_OK;
}

bool highWaiting(nolt_bufmgnt_t *self) {
    nolt_lock_guard guard(self->sndbuf->lock);
    return self->sndbuf->hi_unsent > 0;
}

// What the send step does next; the congestion state and the loss lists
// change on the receive thread, so they are read under the main lock.
enum class SendChoice { HighRetx, Retx, NewData, WindowFull };

// Under the main lock.
SendChoice choose(nolt_bufmgnt_t *self, uint64_t *period) {
    nolt_sockpk_t &sk = self->sk;
    *period = sk.send_period;
    bool windowOpen = nolt_sockpk_in_flight(&sk) < sk.snd_cwnd;
    bool roomOpen = nolt_bufmgnt_peer_has_room(self);
    if (self->high_loss != nullptr) {
        if (self->high_loss->length > 0) return SendChoice::HighRetx;
        if (!highWaiting(self)) {
            if (self->snd_loss->length > 0) return SendChoice::Retx;
            return windowOpen && roomOpen ? SendChoice::NewData : SendChoice::WindowFull;
        }
        return roomOpen ? SendChoice::NewData : SendChoice::WindowFull;
    }
    if (self->snd_loss->length > 0) return SendChoice::Retx;
    bool burst = nolt_profile()->initial_burst_counter && self->initial_burst <= kInitialBurst;
    return (burst || windowOpen) && roomOpen ? SendChoice::NewData : SendChoice::WindowFull;
}

int chooseAndSend(nolt_bufmgnt_t *self, uint64_t *period) {
    uint64_t now = nolt_now_us();
    DataDatagram datagram;
    SendChoice choice;
    int taken = NOLT_SEND_NO_DATA;
    {
        // One hold for the choice and the packet it takes: the receive
        // thread's ACKs and the writer's sends want the same lock.
        nolt_lock_guard guard(self->lock);
        choice = choose(self, period);
        if (choice == SendChoice::NewData) taken = takeNewData(self, now, &datagram);
    }
    switch (choice) {
        case SendChoice::HighRetx:
            return retransmit(self, self->high_loss, true);
        case SendChoice::Retx:
            return retransmit(self, self->snd_loss, false);
        case SendChoice::NewData:
            return taken == NOLT_SEND_OK ? sendNewData(self, datagram, now) : taken;
        default:
            return NOLT_SEND_WINDOW_FULL;
    }
}

// 60 s without a datagram from the peer break a connected link; true when
// the silence was found. A closing link has its own 180 s limit, so a close
// that moved the link after the look keeps it closing: the move is made
// from connected alone.
bool breakWhenSilent(nolt_bufmgnt_t *self, uint64_t now) {
    nolt_connection_t *conn = self->conn;
    if (conn->state.load() != NOLT_STATUS_CONNECTED || now <= self->last_recv.load() + kSilenceLimitUs) return false;
    NOLT_LOG(NOLT_LOG_ERROR, " %s peer silent for 60 s, broken\n", nolt_conn_name(conn));
    conn->broken_time = nolt_now_us();  // read only in the broken state
    if (nolt_connection_move_state(conn, NOLT_STATUS_CONNECTED, NOLT_STATUS_BROKEN)) {
        nolt_connection_raise_events(conn, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR, 1);
    }
    return true;
}

}  // namespace

void nolt_bufmgnt_high_link_active(nolt_bufmgnt_t *self) {
    nolt_connection_t *conn = self->conn;
    if (conn->lp_in_group && conn->lp_class == NOLT_LINK_CLASS_HIGH) nolt_conn_high_link_active(conn);
}

bool nolt_bufmgnt_send_pkt(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    if (pkt->len < NOLT_HDR_LEN) return false;
    return nolt_conn_send_datagram(self->conn, pkt->buf, pkt->len) > 0;
}

void nolt_bufmgnt_finish_ctrl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, int type) {
    if (nolt_bufmgnt_send_pkt(self, pkt)) {
        self->last_sent = nolt_now_us();
        ++self->stats.ctrl_sent;
        nolt_buff_pool_recycle(self->pool, pkt);
        return;
    }
    ++self->stats.ctrl_send_failures;
    if (type == NOLT_PKT_TYPE_ACK2) {
        nolt_buff_pool_recycle(self->pool, pkt);
    } else {
        nolt_buff_pool_recycle(self->ctrl_queue, pkt);
    }
}

void nolt_bufmgnt_send_ctrl(nolt_bufmgnt_t *self, int type, const uint32_t *value, const void *body, int body_len) {
    nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(self->pool, 0);
    if (pkt == nullptr) return;
    uint32_t w2 = 0, w3 = 0;
    const void *sendBody = nullptr;
    int sendLen = 0;
    switch (type) {
        case NOLT_PKT_TYPE_KEEPALIVE:
        case NOLT_PKT_TYPE_SHUTDOWN:
            break;
        case NOLT_PKT_TYPE_NAK:
            if (value != nullptr) w3 = *value;
            sendBody = body;
            sendLen = body_len;
            break;
        case 0:
            sendBody = body;
            sendLen = body_len;
            break;
        case NOLT_PKT_TYPE_ACK2:
        case NOLT_PKT_TYPE_PEER:
            if (value != nullptr) w2 = *value;
            break;
        case NOLT_PKT_TYPE_DROP:
            if (value != nullptr) w2 = *value;
            sendBody = body;
            sendLen = body_len;
            break;
        case NOLT_PKT_TYPE_RESERVE:
            sendBody = body;
            sendLen = body_len;
            NOLT_LOG(NOLT_LOG_ERROR, " %s send ctrl message reserved, len:%d\n", nolt_conn_name(self->conn), body_len);
            break;
        default:
            nolt_buff_pool_recycle(self->pool, pkt);
            return;
    }
    nolt_pkt_set_ctrl(pkt, self->conn->peer_id, type, w2, w3);
    if (nolt_pkt_ctrl_serialize(pkt, sendBody, sendLen, pktVersion(self)) != 0) {
        nolt_buff_pool_recycle(self->pool, pkt);
        return;
    }
    if (type == NOLT_PKT_TYPE_SHUTDOWN && nolt_bufmgnt_send_pkt(self, pkt)) ++self->stats.ctrl_sent;
    nolt_bufmgnt_finish_ctrl(self, pkt, type);
}

uint64_t nolt_bufmgnt_send_logic(nolt_bufmgnt_t *self) {
    if (self == nullptr || self->sndbuf == nullptr) return 0;
    nolt_connection_t *conn = self->conn;
    uint64_t now = nolt_now_us();
    uint64_t period = 0;
    while (nolt_pkt_t *pkt = nolt_buff_pool_take(self->ctrl_queue)) {
        if (conn->state > NOLT_STATUS_CLOSING) {
            NOLT_LOG(NOLT_LOG_INFO, " %s %s conn closed, ctrlpool:%d\n", nolt_conn_name(conn), "nolt_bufmgnt_send_logic",
                     self->ctrl_queue->count + 1);
            nolt_buff_pool_recycle(self->pool, pkt);
            return 0;
        }
        nolt_bufmgnt_send_pkt(self, pkt);
        self->last_sent = now;
        ++self->stats.ctrl_sent;
        nolt_buff_pool_recycle(self->pool, pkt);
    }
    int result = chooseAndSend(self, &period);
    if (result == NOLT_SEND_OK && conn->lp_in_group && conn->lp_class == NOLT_LINK_CLASS_HIGH &&
        conn->lp_active_high.load() != 0 && nolt_bufmgnt_has_work(self) == 0) {
        int active = 1;
        if (conn->lp_active_high.compare_exchange_strong(active, 0)) {
            nolt_link_priority_dec(nolt_united.link_priority, conn);
        }
    }
    self->last_send_result = static_cast<uint8_t>(result);
    switch (result) {
        case NOLT_SEND_OK:
            return now + period;
        case NOLT_SEND_RETX_EMPTY:
            ++self->stats.fruitless_retx;
            return now + period / 4;
        default:
            return 0;
    }
}

int nolt_bufmgnt_timer(nolt_bufmgnt_t *self, uint64_t now) {
    nolt_connection_t *conn = self->conn;
    // After the peer's goodbye the link only waits for its reader: nothing is
    // owed to a peer that is gone (acknowledgements, resends, keep-alives),
    // and its silence says nothing new, so what it sent before stays
    // readable however late the reader comes.
    if (self->peer_shutdown.load() != 0) return 0;
    if (self->sndbuf == nullptr || self->rcvbuf == nullptr) {
        breakWhenSilent(self, now);  // no buffers: only a silent peer is watched for
        return 0;
    }
    nolt_sockpk_t &sk = self->sk;
    sk.now = now;
    nolt_bufmgnt_window_update(self);  // one a reader asked for
    // The receiver's ACK rule.
    if (nolt_seq_cmp(sk.rcv_curr, sk.rcv_last_ack) > 1) nolt_bufmgnt_send_ack_due(self, 0, 0);
    {
        nolt_lock_guard guard(self->lock);
        if (sk.packets_out > 0) nolt_rack_detect_loss(self->sndbuf, nullptr);
    }
    if (sk.rto < 1) sk.rto = 10000;
    bool fast = fastMode(self);
    uint64_t interval;
    if (fast) {
        interval = sk.rtt > 50000 ? sk.rtt : 50000;
    } else {
        interval = static_cast<uint64_t>(self->backoff) * sk.rto;
        if (interval < 200000) interval = 200000;
    }
    if (now > self->last_response.load() + interval) {
        bool waitsForRoom;
        {
            nolt_lock_guard guard(self->lock);
            waitsForRoom = nolt_seq_incr(sk.snd_curr) == sk.last_ack_recv && !nolt_bufmgnt_peer_has_room(self);
        }
        if (waitsForRoom && nolt_buff_send_queued(self->sndbuf) > 0) {
            // Everything sent was acknowledged and the peer's room is used
            // up: nothing was lost, its reader is slow. No resend, no loss
            // state: a keep-alive asks for the room again (its window update
            // may have been lost).
            ++self->stats.window_probes;
            nolt_bufmgnt_send_ctrl(self, NOLT_PKT_TYPE_KEEPALIVE, nullptr, nullptr, 0);
        } else if (nolt_buff_send_queued(self->sndbuf) > 0) {
            bool unacked;
            {
                // The send state and the congestion state the send thread reads.
                nolt_lock_guard guard(self->lock);
                unacked = nolt_seq_incr(sk.snd_curr) != sk.last_ack_recv;
                if (unacked && self->snd_loss->length == 0) {
                    nolt_buff_send_enter_loss_v2(self->sndbuf, now, fast ? sk.rtt : sk.rto);
                } else if (unacked) {
                    nolt_sndloss_insert(self->snd_loss, sk.last_ack_recv, sk.last_ack_recv);
                }
                if (self->cc.ops.set_state != nullptr) self->cc.ops.set_state(&sk, NOLT_CA_LOSS);
                sk.ca_state = NOLT_CA_LOSS;
            }
            if (unacked) nolt_bufmgnt_high_link_active(self);
            if (!fast) ++self->backoff;
            self->last_timeout = now;
            nolt_iodispatch_schedule_now(conn->dispatcher, conn);
        }
        self->last_response = now;
    }
    nolt_bufmgnt_stats_line(self, now);
    if (breakWhenSilent(self, now)) return 0;
    if (now > self->last_sent.load() + kKeepAliveUs) nolt_bufmgnt_send_ctrl(self, NOLT_PKT_TYPE_KEEPALIVE, nullptr, nullptr, 0);
    return 0;
}

uint64_t nolt_bufmgnt_idle_until(nolt_bufmgnt_t *self) {
    // No duty after the peer's goodbye (nolt_bufmgnt_timer): a look a minute.
    if (self->peer_shutdown.load() != 0) return nolt_now_us() + kSilenceLimitUs;
    const uint64_t silence = self->last_recv.load() + kSilenceLimitUs + 1;
    if (self->sndbuf == nullptr || self->rcvbuf == nullptr) return silence;
    nolt_sockpk_t &sk = self->sk;
    // Acknowledgements owed (the timer's ACK rule) or ranges missed.
    if (nolt_seq_cmp(sk.rcv_curr, sk.rcv_last_ack) > 1 || nolt_rcvloss_length(self->rcv_loss) > 0) return 0;
    if (self->window_update_due.load() != 0) return 0;  // a reader asked for one (noteRoomFreed)
    if (nolt_bufmgnt_wants_send(self)) return 0;
    {
        // In flight or queued: RACK and the time-out watch them each tick.
        nolt_lock_guard guard(self->lock);
        if (sk.packets_out > 0 || nolt_buff_send_queued(self->sndbuf) > 0) return 0;
    }
    const uint64_t keepAlive = self->last_sent.load() + kKeepAliveUs + 1;
    return keepAlive < silence ? keepAlive : silence;
}

int nolt_bufmgnt_close_drain(nolt_bufmgnt_t *self) {
    if (self == nullptr || self->sndbuf == nullptr) return 1;
    nolt_connection_t *conn = self->conn;
    if (nolt_buff_send_queued(self->sndbuf) > 0) {
        nolt_iodispatch_schedule_now(conn->dispatcher, conn);
        return 0;
    }
    bool allAcked;
    {
        nolt_lock_guard guard(self->lock);
        allAcked = nolt_seq_cmp(self->sk.snd_una, self->sk.snd_curr) > 0;
    }
    if (allAcked) {
        nolt_bufmgnt_send_ctrl(self, NOLT_PKT_TYPE_SHUTDOWN, nullptr, nullptr, 0);
        return 1;
    }
    return 0;
}

void nolt_bufmgnt_send_probe(nolt_bufmgnt_t *self, int type, const void *data, int len) {
    if (data == nullptr || len <= 0 || len > NOLT_PKT_MAX_LEN - NOLT_HDR_LEN) return;
    nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(self->pool, 0);
    if (pkt == nullptr) return;
    pkt->version = 2;
    nolt_pkt_set_ctrl(pkt, self->conn->peer_id, type, 0, 0);
    // The words are converted whole; the datagram then ends at len again.
    uint8_t body[NOLT_PKT_MAX_LEN] = {};
    memcpy(body, data, static_cast<size_t>(len));
    int rounded = (len + 3) & ~3;
    if (nolt_pkt_ctrl_serialize(pkt, body, rounded, 2) == 0) {
        pkt->len -= rounded - len;
        if (nolt_bufmgnt_send_pkt(self, pkt)) {
            self->last_sent = nolt_now_us();
            ++self->stats.ctrl_sent;
        }
    }
    nolt_buff_pool_recycle(self->pool, pkt);
}
