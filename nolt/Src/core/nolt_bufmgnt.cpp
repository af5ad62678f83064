// The transfer manager's life (creation, handshake settings, release) and
// its user side (send, readiness, send room).
#include "core/nolt_bufmgnt.h"

#include <errno.h>
#include <string.h>

#include "ccctrl/nolt_cc_measure.h"
#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_connection.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_mtu_discover.h"
#include "core/nolt_pktwnd.h"
#include "core/nolt_profile.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"
#include "core/nolt_united.h"

namespace {

void fatalCreation(const char *text, const char *function) {
    NOLT_LOG_AS(NOLT_LOG_FATAL, function, "%s", text);
    nolt_assert_line(function, "0");
}

// Everything the handshake settings create, freed; the record stays.
void releaseBuffers(nolt_bufmgnt_t *self) {
    if (self->cc_ready) nolt_ccctrl_exit(&self->cc);
    self->cc_ready = 0;
    nolt_pktwnd_destroy(self->pktwnd);
    nolt_ackwnd_destroy(self->ackwnd);
    nolt_sndloss_destroy(self->sack_list);
    nolt_rcvloss_destroy(self->rcv_loss);
    nolt_sndloss_destroy(self->high_loss);
    nolt_sndloss_destroy(self->snd_loss);
    nolt_buff_recv_destroy(self->rcvbuf);
    nolt_buff_send_release(self->sndbuf);
    self->pktwnd = nullptr;
    self->ackwnd = nullptr;
    self->sack_list = self->high_loss = self->snd_loss = nullptr;
    self->rcv_loss = nullptr;
    self->rcvbuf = nullptr;
    self->sndbuf = nullptr;
}

bool dataPriority(const nolt_bufmgnt_t *self) { return (self->conn->mode & NOLT_MODE_DATA_PRIORITY) != 0; }

// Room in the send loss lists: lost numbers are numbers of the send
// buffer, and lie within twice the largest window of the first one
// outstanding (what the receiver may hold ahead of it, plus the window):
// twice the smaller of the two, never below 64.
int lossCapacity(const nolt_sockpk_t &sk, uint32_t packets) {
    uint64_t bound = packets < sk.max_window ? packets : sk.max_window;
    return bound < 32 ? 64 : static_cast<int>(2 * bound);
}

// Under the main lock: the send loss lists hold a send buffer of `packets`;
// false (logged) when they cannot grow to it.
bool reserveLossLists(nolt_bufmgnt_t *self, uint32_t packets) {
    for (nolt_sndloss_t *list : {self->snd_loss, self->high_loss}) {
        if (list != nullptr && nolt_sndloss_reserve(list, lossCapacity(self->sk, packets)) != 0) {
            NOLT_LOG(NOLT_LOG_ERROR, " %s %s cannot grow to %u packets\n", nolt_conn_name(self->conn), list->name, packets);
            return false;
        }
    }
    return true;
}

}  // namespace

nolt_bufmgnt_t *nolt_bufmgnt_init(nolt_connection_t *conn) {
    auto *self = nolt_calloc_one<nolt_bufmgnt_t>();
    if (self != nullptr) {
        self->lock = nolt_mutex_create();
        self->rcv_lock = nolt_mutex_create();
        self->ctrl_queue = nolt_buff_pool_init();
        if (self->lock == nullptr || self->rcv_lock == nullptr || self->ctrl_queue == nullptr) {
            nolt_mutex_destroy(self->lock);
            nolt_mutex_destroy(self->rcv_lock);
            nolt_buff_pool_destroy(self->ctrl_queue);
            nolt_free(self);
            self = nullptr;
        }
    }
    if (self == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt malloc self, error %d, %s", nolt_conn_name(conn), nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    uint64_t now = nolt_now_us();
    self->conn = conn;
    self->pool = conn->pkt_pool;
    self->stats.created = now;
    nolt_sockpk_t &sk = self->sk;
    sk.rtt = 100000;
    sk.rtt_var = 50000;
    sk.rto = 300000;
    sk.mss = static_cast<uint32_t>(nolt_united.default_mss.load());
    sk.payload_size = sk.mss - 16;
    sk.flow_window = sk.recv_window = sk.snd_cwnd = 256;
    sk.send_capacity = static_cast<uint32_t>(conn->sndbuf_packets);
    sk.max_window = static_cast<uint32_t>(conn->max_window);
    self->last_rate_report = self->last_ack_time = self->last_ack2_time = now;
    self->last_response = self->last_recv = self->last_sent = self->last_timeout = now;
    self->next_ack_time = now + 10000;
    self->msg_continue = 1;
    return self;
}

void nolt_bufmgnt_destroy(nolt_bufmgnt_t *self) {
    if (self == nullptr) return;
    nolt_bufmgnt_stats_flush(self);
    releaseBuffers(self);
    nolt_buff_pool_destroy(self->ctrl_queue);
    nolt_mutex_destroy(self->lock);
    nolt_mutex_destroy(self->rcv_lock);
    nolt_free(self);
}

int nolt_handshake_settings_remote(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window) {
    nolt_connection_t *conn = self->conn;
    nolt_sockpk_t &sk = self->sk;
    uint64_t now = nolt_now_us();
    nolt_buff_pool_set_version(self->pool, conn->hdr_version);
    sk.rcv_curr = nolt_seq_decr(isn);
    self->last_recv = self->last_sent = now;
    self->last_ack2_time = now;
    sk.rcv_last_ack = sk.rcv_last_ack_ack = isn;
    sk.max_window = static_cast<uint32_t>(conn->max_window);
    // A send buffer set below one MSS has 0 packets: the capacity stays as it was.
    if (conn->sndbuf_packets > 0) sk.send_capacity = static_cast<uint32_t>(conn->sndbuf_packets);
    int ownMss = conn->mss;
    if ((conn->mode & NOLT_MODE_MSS_NEGO) != 0 && mss > 0 && mss < ownMss) ownMss = mss;
    sk.mss = static_cast<uint32_t>(ownMss);
    sk.payload_size = sk.mss - 16;
    sk.flow_window = sk.recv_window = static_cast<uint32_t>(conn->flow_window);
    uint32_t peerWindow = window > 0 ? static_cast<uint32_t>(window) : 0;
    // Until its first ACK the peer's room is the flow window it named.
    if (peerWindow > 0 && peerWindow < sk.flow_window) sk.flow_window = peerWindow;
    sk.snd_cwnd_clamp = peerWindow < sk.max_window ? peerWindow : sk.max_window;
    int flags = (dataPriority(self) ? NOLT_SNDBUF_DATA_PRIORITY : 0) |
                ((conn->mode & NOLT_MODE_FEC) != 0 ? NOLT_SNDBUF_FEC : 0);

    bool ok = true;
    self->rcvbuf = nolt_buff_recv_init(self->pool, conn->flow_window + 16, flags & NOLT_RCVBUF_DATA_PRIORITY);
    if (self->rcvbuf == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s +++ nolt_buff_recv_init error +++\n", nolt_conn_name(conn));
        ok = false;
    } else {
        self->advertised_room = nolt_buff_recv_free_units(self->rcvbuf);
    }
    nolt_buff_send_links_t links = {self, conn, &sk, self->pool, nullptr, nullptr};
    self->sndbuf = ok ? nolt_buff_send_init(&links, sk.payload_size, flags) : nullptr;
    if (ok && self->sndbuf == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s +++ nolt_buff_send_init error +++\n", nolt_conn_name(conn));
        ok = false;
    }
    sk.ack_seq = 0;
    sk.bandwidth = 1;
    if (ok) {
        const char *fn = "nolt_handshake_settings_remote";
        // Only packets of the send buffer are ever lost: the lists grow with
        // its capacity (nolt_bufmgnt_set_capacity, path-MTU changes).
        int lossCap = lossCapacity(sk, sk.send_capacity);
        self->snd_loss = nolt_sndloss_init(lossCap, "send_loss_list");
        if (self->snd_loss == nullptr) {
            fatalCreation("----- internal_strerror  ---->  nolt_sndloss_init malloc error\n", fn);
            ok = false;
        }
        if (ok && dataPriority(self)) {
            self->high_loss = nolt_sndloss_init(lossCap, "high_level_send_loss_list");
            if (self->high_loss == nullptr) {
                fatalCreation("----- internal_strerror  ---->  nolt_sndloss_init high level list malloc error.\n", fn);
                ok = false;
            }
        }
        // Missing numbers lie between the ACK point and the furthest packet
        // the receive ring stores: within its units.
        if (ok && (self->rcv_loss = nolt_rcvloss_init(conn->flow_window + 16)) == nullptr) {
            fatalCreation("----- internal_strerror  ---->  nolt_rcvloss_init malloc error\n", fn);
            ok = false;
        }
        if (ok && (self->sack_list = nolt_sndloss_init(static_cast<int>(sk.recv_window), "sack_list")) == nullptr) {
            fatalCreation("----- internal_strerror  ---->  nolt_sndloss_init malloc error\n", fn);
            ok = false;
        }
        if (ok && (self->ackwnd = nolt_ackwnd_init(static_cast<int>(sk.recv_window))) == nullptr) {
            fatalCreation("----- internal_strerror  ---->  nolt_ackwnd_init malloc error\n", fn);
            ok = false;
        }
        if (ok && (self->pktwnd = nolt_pktwnd_init_def()) == nullptr) {
            fatalCreation("----- internal_strerror  ---->  nolt_pktwnd_init_def malloc error\n", fn);
            ok = false;
        }
        if (ok) nolt_buff_send_set_loss_lists(self->sndbuf, self->snd_loss, self->high_loss);
    }
    if (ok) {
        // The control's reset keeps what the handshake measured.
        uint32_t rtt = sk.rtt, rttVar = sk.rtt_var;
        int id = nolt_ccctrl_choose(conn->hdr_version);
        if (nolt_ccctrl_init(&self->cc, &sk, id) != 0) {
            NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_ccctrl_init error\n", nolt_conn_name(conn));
            ok = false;
        } else {
            self->cc_ready = 1;
        }
        sk.rtt = rtt;
        sk.rtt_var = rttVar;
        if (conn->hs_rtt != 0) sk.rto = conn->hs_rtt + 10000;
    }
    if (!ok) {
        releaseBuffers(self);
        return -1;
    }
    return 0;
}

int nolt_handshake_settings_local(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window) {
    nolt_sockpk_t &sk = self->sk;
    self->last_ack2_time = nolt_now_us();
    sk.mss = static_cast<uint32_t>(mss);
    sk.payload_size = sk.mss - 16;
    sk.flow_window = sk.recv_window = sk.snd_cwnd_clamp = static_cast<uint32_t>(window);
    sk.snd_curr = nolt_seq_decr(isn);
    sk.snd_una = sk.last_ack2_seq = sk.last_ack_recv = isn;
    return 0;
}

void nolt_bufmgnt_set_isn(nolt_bufmgnt_t *self, int32_t seq) {
    nolt_sockpk_t &sk = self->sk;
    sk.last_ack_recv = sk.snd_una = sk.last_ack2_seq = seq;
    sk.snd_curr = nolt_seq_decr(seq);
    self->last_ack2_time = nolt_now_us();
}

void nolt_bufmgnt_rtt_sample(nolt_bufmgnt_t *self, uint32_t rtt) {
    if (rtt == 0) return;
    // A repeated rendezvous answer brings its sample while the send thread
    // already numbers packets (the estimator reads `snd_curr`).
    nolt_lock_guard guard(self->lock);
    nolt_rtt_estimator(&self->sk, rtt);
    self->sk.rtt = self->sk.srtt_us >> 3;
    self->sk.rtt_var = self->sk.mdev_us >> 2;
}

void nolt_bufmgnt_path_reset(nolt_bufmgnt_t *self) { self->backoff = 1; }

void nolt_bufmgnt_recycle(nolt_bufmgnt_t *self, nolt_pkt_t *pkt) {
    if (pkt != nullptr) nolt_buff_pool_recycle(self->pool, pkt);
}

namespace {

// The send buffer's capacity in packets and the payload per packet: path-MTU
// refreshes and options change them under the main lock from any thread.
void sendLimits(nolt_bufmgnt_t *self, uint32_t *capacity, uint32_t *payload) {
    nolt_lock_guard guard(self->lock);
    *capacity = self->sk.send_capacity;
    *payload = self->sk.payload_size;
}

}  // namespace

namespace {

// Only a link still handshaking, connected or draining can break. One that a
// close, the handshake time-out or another break ended stays as it is: a
// closed link moved back to broken would raise its events a second time
// through the broken state's step, and a timed-out one has no timer left to
// take it on to closed.
bool canBreak(int state) {
    return state == NOLT_STATUS_CONNECTING || state == NOLT_STATUS_CONNECTED || state == NOLT_STATUS_CLOSING;
}

}  // namespace

void nolt_bufmgnt_mark_broken(nolt_bufmgnt_t *self, int events) {
    nolt_connection_t *conn = self->conn;
    conn->broken_time = nolt_now_us();
    // The state is tested before every move, the first one too: a close may
    // have ended the link after the caller's own look.
    int state = conn->state.load();
    do {
        if (!canBreak(state)) return;
    } while (!conn->state.compare_exchange_strong(state, NOLT_STATUS_BROKEN));
    if (events != 0) nolt_connection_raise_events(conn, events, 1);
}

namespace {

// At least a quarter of the send buffer's packets free.
bool quarterFree(uint32_t capacity, int queued) {
    return (static_cast<int64_t>(capacity) - queued) * 4 >= static_cast<int64_t>(capacity);
}

// A sender waits for room and a quarter of the buffer is free: the notice
// becomes due (once: true for the call that made it so).
bool makeRoomDue(nolt_bufmgnt_t *self) {
    if (self->room_wanted.load() == 0) return false;
    uint32_t capacity, payload;
    sendLimits(self, &capacity, &payload);
    if (!quarterFree(capacity, nolt_buff_send_queued(self->sndbuf))) return false;
    if (self->room_wanted.exchange(0) == 0) return false;
    self->conn->room_due.store(1);
    return true;
}

// A sender that looked and found less than a quarter free asks for the
// notice. An acknowledgement handled on the receive thread between that
// look and the store frees the room without finding the flag, and with
// nothing else in flight no later one comes: so the sender looks again
// after the store, and finding the room there makes the notice due itself
// and wakes the receive thread, which delivers it as it delivers the others.
void askRoomNotice(nolt_bufmgnt_t *self) {
    if (nolt_bufmgnt_room_look_hook_t hook = nolt_bufmgnt_room_look_hook.load()) hook(self);
    self->room_wanted.store(1);
    if (makeRoomDue(self)) nolt_connection_room_wake(self->conn);
}

}  // namespace

std::atomic<nolt_bufmgnt_room_look_hook_t> nolt_bufmgnt_room_look_hook{nullptr};
std::atomic<nolt_bufmgnt_goodbye_hook_t> nolt_bufmgnt_goodbye_hook{nullptr};

int nolt_bufmgnt_send_room(nolt_bufmgnt_t *self) {
    if (self->sndbuf == nullptr) return 0;
    // As a send would first: the room told is the room a send then takes.
    nolt_bufmgnt_pmtu_refresh(self);
    return nolt_bufmgnt_send_room_as_is(self);
}

int nolt_bufmgnt_send_room_as_is(nolt_bufmgnt_t *self) {
    if (self->sndbuf == nullptr) return 0;
    uint32_t capacity, payload;
    sendLimits(self, &capacity, &payload);
    const int queued = nolt_buff_send_queued(self->sndbuf);
    if (!quarterFree(capacity, queued)) askRoomNotice(self);
    int64_t room = static_cast<int64_t>(capacity) - queued;
    room = room > 0 ? room * payload : 0;
    return room > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(room);
}

void nolt_bufmgnt_room_check(nolt_bufmgnt_t *self) {
    if (self == nullptr || self->sndbuf == nullptr) return;
    makeRoomDue(self);  // delivered at the end of the receive run
}

void nolt_bufmgnt_set_capacity(nolt_bufmgnt_t *self, int packets) {
    if (packets <= 0) return;
    nolt_lock_guard guard(self->lock);
    if (reserveLossLists(self, static_cast<uint32_t>(packets))) self->sk.send_capacity = static_cast<uint32_t>(packets);
}

void nolt_bufmgnt_pmtu_refresh(nolt_bufmgnt_t *self) {
    nolt_connection_t *conn = self->conn;
    if (conn->pmtud == nullptr || (conn->mode & (NOLT_MODE_DPLPMTUD | NOLT_MODE_DPLPMTUD_ADAPTIVE)) == 0) return;
    int payload = nolt_dplpmtud_payload(conn->pmtud);
    if (payload <= 0) return;
    nolt_sockpk_t &sk = self->sk;
    nolt_lock_guard guard(self->lock);
    if (payload == static_cast<int>(sk.payload_size)) return;
    uint64_t capacity = static_cast<uint64_t>(sk.mss) * sk.send_capacity / static_cast<uint64_t>(payload + 16);
    uint32_t packets = static_cast<uint32_t>(capacity < sk.max_window ? capacity : sk.max_window);
    if (!reserveLossLists(self, packets)) return;  // stays at the size it has
    sk.send_capacity = packets;
    sk.payload_size = static_cast<uint32_t>(payload);
}

int nolt_bufmgnt_writable(nolt_bufmgnt_t *self) {
    if (self == nullptr || self->sndbuf == nullptr) return 0;
    nolt_bufmgnt_pmtu_refresh(self);
    uint32_t capacity, payload;
    sendLimits(self, &capacity, &payload);
    return nolt_buff_send_queued(self->sndbuf) < static_cast<int>(capacity) ? 1 : 0;
}

bool nolt_bufmgnt_nothing_to_send(nolt_bufmgnt_t *self) {
    return self->sk.lost_out == 0 && !nolt_bufmgnt_has_work(self);
}

bool nolt_bufmgnt_wants_send(nolt_bufmgnt_t *self) {
    if (self == nullptr) return false;
    {
        nolt_lock_guard guard(self->ctrl_queue->lock);
        if (self->ctrl_queue->count > 0) return true;
    }
    nolt_lock_guard guard(self->lock);
    return !nolt_bufmgnt_nothing_to_send(self);
}

int nolt_bufmgnt_has_work(nolt_bufmgnt_t *self) {
    if (self == nullptr || self->sndbuf == nullptr) return 0;
    if (nolt_buff_send_has_unsent(self->sndbuf)) return 1;
    if (self->snd_loss != nullptr && self->snd_loss->length > 0) return 1;
    return self->high_loss != nullptr && self->high_loss->length > 0 ? 1 : 0;
}

namespace {

// A send refused for want of room takes the writable event away; an
// acknowledgement on the receive thread may have freed room since the
// caller looked, and its raise came before this clear: raised again then,
// or a writer that waits for the event would wait for good.
template <class StillFull>
void refuseForRoom(nolt_bufmgnt_t *self, StillFull stillFull) {
    askRoomNotice(self);
    nolt_connection_raise_events(self->conn, NOLT_EPOLL_OUT, 0);
    if (!stillFull()) nolt_connection_raise_events(self->conn, NOLT_EPOLL_OUT, 1);
}

// The limits are the caller's (read once for a run of sends).
int plainPush(nolt_bufmgnt_t *self, const char *data, int len, int flags, uint32_t capacity, uint32_t payload) {
    int queuedBefore = 0;
    int n = nolt_buff_send_add_within(self->sndbuf, data, len, payload, capacity, &queuedBefore);
    if (n < 0) {
        refuseForRoom(self, [&] { return nolt_buff_send_queued(self->sndbuf) >= static_cast<int>(capacity); });
        return 0;
    }
    if (n == 0) return 0;  // FEC mode is never switched on here: data is always queued
    if (queuedBefore == 0) self->last_response = nolt_now_us();
    if (n == len) {
        if (self->msg_continue) self->msg_continue = 0;
        if (flags & 8) self->msg_continue = 1;
    }
    return n;
}

int priorityPush(nolt_bufmgnt_t *self, const char *data, int len, int flags) {
    uint32_t capacity, payload;
    sendLimits(self, &capacity, &payload);
    nolt_buff_send_t *snd = self->sndbuf;
    int ordinary, high;
    auto count = [&] {
        nolt_lock_guard guard(snd->lock);
        ordinary = snd->queued;
        high = snd->hi_queued;
    };
    bool highClass = (flags & 3) == 2;
    auto full = [&] {
        if (flags == 0) return ordinary >= static_cast<int>(capacity);
        int sameClass = highClass ? high : ordinary;
        return (static_cast<int64_t>(capacity) - sameClass) * payload < len;
    };
    count();
    if (full()) {
        refuseForRoom(self, [&] {
            count();
            return full();
        });
        return 0;
    }
    if (ordinary + high == 0) self->last_response = nolt_now_us();
    int msgFlags = highClass ? NOLT_MSG_HIGH : 0;
    if (self->msg_continue) {
        self->msg_continue = 0;
        msgFlags |= NOLT_MSG_BEGIN;
    }
    if ((flags & 8) != 0 || flags == 0) {
        msgFlags |= NOLT_MSG_END;
        self->msg_continue = 1;
    }
    // All or nothing: a ring that cannot grow queues nothing and answers 0.
    return nolt_buff_send_data_priority_add_buff(snd, data, len, msgFlags);
}

}  // namespace

namespace {

// What a send does before it queues: the path's payload, the rate sample's
// application limit, and the limits the send (or the run of sends) keeps to.
// The congestion state belongs to the receive and send threads: read and
// written here under the main lock. (`sk.now` is the receive thread's event
// time; nothing on this path reads it.)
void beforePush(nolt_bufmgnt_t *self, uint32_t *capacity, uint32_t *payload) {
    nolt_bufmgnt_pmtu_refresh(self);
    nolt_lock_guard guard(self->lock);
    nolt_rate_check_app_limited(&self->sk, nolt_bufmgnt_nothing_to_send(self));
    *capacity = self->sk.send_capacity;
    *payload = self->sk.payload_size;
}

int push(nolt_bufmgnt_t *self, const char *data, int len, int flags, uint32_t capacity, uint32_t payload) {
    int result = dataPriority(self) ? priorityPush(self, data, len, flags)
                                    : plainPush(self, data, len, flags, capacity, payload);
    if (result > 0) self->stats.bytes_sent += static_cast<uint64_t>(result);
    return result;
}

// What a send does once it queued: the send thread is told at once when
// nothing is in flight (no acknowledgement will wake it), when it found
// nothing to send last time, and on sub links.
void afterPush(nolt_bufmgnt_t *self) {
    nolt_connection_t *conn = self->conn;
    bool nothingInFlight;
    {
        nolt_lock_guard guard(self->lock);
        nothingInFlight = self->sk.packets_out == 0;
    }
    if (nothingInFlight || self->last_send_result == NOLT_SEND_NO_DATA || conn->srcid != 0) {
        nolt_bufmgnt_high_link_active(self);
        bool held = conn->lp_in_group && conn->lp_class != NOLT_LINK_CLASS_HIGH &&
                    nolt_link_priority_check_empty(nolt_united.link_priority, conn) != 0;
        if (!held) nolt_iodispatch_schedule_now(conn->dispatcher, conn);
    }
}

}  // namespace

int nolt_bufmgnt_user_send(nolt_bufmgnt_t *self, const char *data, int len, int flags) {
    if (self == nullptr || data == nullptr || len <= 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_bufmgnt_push param error, obj:%p, data:%p, len:%d\n",
                 static_cast<void *>(self), static_cast<const void *>(data), len);
        return -1;
    }
    if (self->sndbuf == nullptr) return 0;
    uint32_t capacity, payload;
    beforePush(self, &capacity, &payload);
    int result = push(self, data, len, flags, capacity, payload);
    afterPush(self);
    return result;
}

int nolt_bufmgnt_user_send_many(nolt_bufmgnt_t *self, const char *const *data, const int *len, int count, int flags) {
    if (self == nullptr || data == nullptr || len == nullptr || count <= 0) return -1;
    if (self->sndbuf == nullptr) return 0;
    // One look at the limits for the run: a path-MTU change between two of
    // its messages takes effect with the next run.
    uint32_t capacity, payload;
    beforePush(self, &capacity, &payload);
    int taken = 0;
    while (taken < count) {
        int result = push(self, data[taken], len[taken], flags, capacity, payload);
        if (result <= 0) break;
        ++taken;
        if (result < len[taken - 1]) break;  // the buffer is full now
    }
    afterPush(self);
    return taken;
}
