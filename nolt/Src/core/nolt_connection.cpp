// The connection record's life: creation with its defaults, the use count
// that decides when it is torn down, the receive thread's entry points,
// the timer that drives every state, close and the send step.
#include "core/nolt_connection.h"

#include <limits.h>
#include <stdio.h>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/generic/nolt_timer.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "common/linux/nolt_thread.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_conn_batch.h"
#include "core/nolt_engine.h"
#include "core/nolt_epoll.h"
#include "core/nolt_handshake.h"
#include "core/nolt_handshake_mgnt.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_mtu_discover.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket.h"

std::atomic<nolt_raise_hook_t> nolt_connection_raise_hook{nullptr};
std::atomic<nolt_conn_send_func_t> nolt_conn_send_hook{nullptr};
std::atomic<nolt_close_hook_t> nolt_connection_close_hook{nullptr};
std::atomic<nolt_close_hook_t> nolt_connection_finish_hook{nullptr};

int nolt_conn_send_datagram(nolt_connection_t *conn, const void *data, int len) {
    nolt_conn_send_func_t hook = nolt_conn_send_hook.load();
    if (hook != nullptr) return hook(conn, data, len);
    // Held across the send: once a migration has returned, nothing leaves
    // through the socket it replaced.
    nolt_lock_guard guard(conn->path_lock);
    nolt_socket_t *socket = (conn->mode & NOLT_MODE_MIGRATED) != 0 && conn->migrated_socket != nullptr
                                ? conn->migrated_socket
                                : (conn->engine != nullptr ? conn->engine->socket : nullptr);
    if (socket == nullptr) return -1;
    // Accepted connections share the listener's socket: each sends to its own peer.
    if (socket != conn->migrated_socket && conn->peer.addrlen > 0) {
        if (nolt_conn_batch_take(conn, socket, data, len, &conn->peer.sa.sa, conn->peer.addrlen)) return len;
        return nolt_socket_sendto(socket, data, len, 0, &conn->peer.sa.sa, conn->peer.addrlen);
    }
    nolt_sockaddr_t peer = nolt_socket_peer(socket);
    if (nolt_conn_batch_take(conn, socket, data, len, &peer.sa.sa, peer.addrlen)) return len;
    return nolt_socket_send(socket, data, len, 0);
}

bool nolt_connection_note_refusal(nolt_connection_t *conn, int sysfd, const struct sockaddr *dest, int destlen) {
    // The socket and the peer a datagram leaves through and to, chosen as
    // nolt_conn_send_datagram chooses them.
    nolt_lock_guard guard(conn->path_lock);
    nolt_socket_t *socket = (conn->mode & NOLT_MODE_MIGRATED) != 0 && conn->migrated_socket != nullptr
                                ? conn->migrated_socket
                                : (conn->engine != nullptr ? conn->engine->socket : nullptr);
    if (socket == nullptr || socket->sock != sysfd) return false;
    const bool own = socket != conn->migrated_socket && conn->peer.addrlen > 0;
    const nolt_sockaddr_t peer = own ? conn->peer : nolt_socket_peer(socket);
    if (!nolt_sockaddr_is_source(&peer, dest, destlen)) return false;
    conn->peer_refusals.fetch_add(1);
    return true;
}

namespace {

nolt_timer_t *wheelOf(const nolt_connection_t *conn) {
    return conn->engine != nullptr && conn->engine->receiver != nullptr ? conn->engine->receiver->wheel : nullptr;
}

void leaveGroup(nolt_connection_t *conn) { nolt_link_priority_erase(nolt_united.link_priority, conn); }

// From `from` to closed; false when another move came first.
bool toClosed(nolt_connection_t *conn, int from, uint64_t now) {
    conn->closed_time = now;
    return nolt_connection_move_state(conn, from, NOLT_STATUS_CLOSED);
}

constexpr int kAllEvents = NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR;

// The closed state: released 3 s after entering it, once no queue entry is
// pending and nothing else uses the record. True when it is gone.
bool closedStep(nolt_connection_t *conn, uint64_t now) {
    if (conn->accept_pop < conn->accept_push) {
        if (now > conn->closed_time + NOLT_CONN_LINGER_US) {
            NOLT_LOG(NOLT_LOG_WARN, " %s connection closed not accept push:%d pop:%d\n", nolt_conn_name(conn),
                     conn->accept_push.load(), conn->accept_pop.load());
        }
        nolt_connection_arm_timer(conn, now + NOLT_CONN_LINGER_US);
        return false;
    }
    if (now < conn->closed_time + NOLT_CONN_LINGER_US) {
        nolt_connection_arm_timer(conn, now + NOLT_CONN_REARM_US);
        return false;
    }
    leaveGroup(conn);
    // Closed connections are not found by lookups or routing, so once the
    // send thread has let go, only the hash's use remains.
    nolt_iodispatch_retire(conn->dispatcher, conn);
    if (__atomic_load_n(&conn->use_count, __ATOMIC_SEQ_CST) > 1) {
        nolt_connection_arm_timer(conn, now + NOLT_CONN_LINGER_US);
        return false;
    }
    nolt_united_conn_unhook(static_cast<int32_t>(conn->id));
    return true;
}

void transferTick(nolt_connection_t *conn, uint64_t now) {
    if (now < conn->next_transfer_timer) return;
    conn->next_transfer_timer = now + NOLT_CONN_TICK_US;
    if (conn->bufmgnt != nullptr) nolt_bufmgnt_timer(conn->bufmgnt, now);
    // The sender is woken only for work: an idle connection (a tunnel keeps
    // the sub channels of ended sessions for minutes) costs its tick alone.
    if (conn->state == NOLT_STATUS_CONNECTED && nolt_bufmgnt_wants_send(conn->bufmgnt)) {
        nolt_iodispatch_schedule_now(conn->dispatcher, conn);
    }
}

// When path-MTU discovery next needs the timer: never without it (or on a
// sub-link, which follows its main connection), 0 (every tick) while it
// searches, the restart of a finished search.
uint64_t pmtudDue(const nolt_connection_t *conn) {
    if ((conn->mode & NOLT_MODE_DPLPMTUD) == 0 || conn->pmtud == nullptr) return UINT64_MAX;
    switch (conn->pmtud->state.load()) {
        case NOLT_PMTUD_DISABLED:
            return UINT64_MAX;
        case NOLT_PMTUD_COMPLETE:
            return conn->pmtud->next_time + 1;
        default:
            return 0;
    }
}

// A connected connection's next timer run: the next wheel tick while it has
// work, else its next duty (keep-alive, silence limit, path-MTU search).
// The parked flag goes up before the look: a waker that comes after the
// look finds it and arms the next tick; what one did before is seen by the
// look. A close changes the state before it arms its own time.
void armConnected(nolt_connection_t *conn, uint64_t now) {
    conn->timer_parked.store(1);
    uint64_t until = conn->bufmgnt != nullptr ? nolt_bufmgnt_idle_until(conn->bufmgnt) : 0;
    const uint64_t pmtud = pmtudDue(conn);
    if (pmtud < until) until = pmtud;
    if (until == 0) {
        conn->timer_parked.store(0);
        nolt_connection_arm_timer(conn, now + 10);
        return;
    }
    // Parked: the counters' line (benchmarks) is not left a second behind.
    nolt_bufmgnt_stats_flush(conn->bufmgnt);
    // Never before the next transfer tick: a run that cannot tick yet would
    // be armed for a time already passed, again and again.
    if (until < conn->next_transfer_timer) until = conn->next_transfer_timer;
    nolt_connection_arm_timer(conn, until);
    if (conn->timer_parked.load() == 0 || conn->state.load() != NOLT_STATUS_CONNECTED) {
        nolt_connection_arm_timer(conn, now + 10);
    }
}

// The timer's work in every state but closed, under the receive lock. False
// for the closed state, whose step may free the record.
bool timerStep(nolt_connection_t *conn, int state, uint64_t now) {
    switch (state) {
        case NOLT_STATUS_CONNECTING:
            if (now > conn->hs_deadline) {
                if (!nolt_connection_move_state(conn, NOLT_STATUS_CONNECTING, NOLT_STATUS_HS_TIMEOUT)) return true;
                nolt_connection_raise_events(conn, NOLT_EPOLL_ERR, 1);
                if (nolt_profile()->is_pellix_build) {
                    NOLT_LOG(NOLT_LOG_ERROR, nolt_profile()->text_handshake_timeout, nolt_conn_name(conn));
                } else {
                    NOLT_LOG(NOLT_LOG_ERROR, " %s connection handshake timeout=%llus, close now\n", nolt_conn_name(conn),
                             static_cast<unsigned long long>((conn->hs_deadline - conn->hs_start) / 1000000));
                }
            } else if (conn->hs_pkt != nullptr) {
                nolt_connection_arm_timer(conn, nolt_conn_hs_resend(conn, now));
            } else {
                nolt_connection_connect_failed(conn);
                NOLT_LOG(NOLT_LOG_ERROR, " %s connection handshake retry, parame is null\n", nolt_conn_name(conn));
                nolt_connection_arm_timer(conn, now + conn->hs_interval);
            }
            return true;
        case NOLT_STATUS_CONNECTED:
            if (conn->bufmgnt != nullptr) nolt_bufmgnt_window_update(conn->bufmgnt);
            transferTick(conn, now);
            if ((conn->mode & NOLT_MODE_DPLPMTUD) != 0 && conn->pmtud != nullptr) {
                nolt_dplpmtud_check_mtu_probe(conn->pmtud, now);
            }
            armConnected(conn, now);
            return true;
        case NOLT_STATUS_BROKEN:
            if (conn->accept_pop >= conn->accept_push) {
                const bool moved = toClosed(conn, NOLT_STATUS_BROKEN, now);
                nolt_connection_arm_timer(conn, now + NOLT_CONN_REARM_US);
                if (moved) nolt_connection_raise_events(conn, kAllEvents, 1);
            } else {
                if (now > conn->broken_time + NOLT_CONN_LINGER_US) {
                    NOLT_LOG(NOLT_LOG_WARN, " %s connection broken not accept push:%d pop:%d\n", nolt_conn_name(conn),
                             conn->accept_push.load(), conn->accept_pop.load());
                }
                nolt_connection_arm_timer(conn, now + NOLT_CONN_LINGER_US);
            }
            return true;
        case NOLT_STATUS_CLOSING:
            transferTick(conn, now);
            if (now >= conn->last_closing_check + NOLT_CONN_REARM_US) {
                conn->last_closing_check = now;
                if ((nolt_bufmgnt_close_drain(conn->bufmgnt) == 1 || now >= conn->closing_time + NOLT_CONN_CLOSING_LIMIT_US) &&
                    toClosed(conn, NOLT_STATUS_CLOSING, now)) {
                    nolt_connection_raise_events(conn, kAllEvents, 1);
                }
            }
            nolt_connection_arm_timer(conn, now + NOLT_CONN_REARM_US);
            return true;
        case NOLT_STATUS_CLOSED:
            return false;
        default:
            return true;
    }
}

}  // namespace

void nolt_connection_set_state(nolt_connection_t *conn, int state) { conn->state = state; }

bool nolt_connection_move_state(nolt_connection_t *conn, int from, int to) {
    return conn->state.compare_exchange_strong(from, to);
}

bool nolt_connection_peer_gone(const nolt_connection_t *conn) {
    return conn->bufmgnt != nullptr && conn->bufmgnt->peer_shutdown.load() != 0;
}

namespace {
// The connection whose receive run the calling thread is in, or null.
thread_local nolt_connection_t *t_rx_run = nullptr;
}  // namespace

void nolt_connection_rx_run_begin(nolt_connection_t *conn) {
    nolt_mutex_lock(conn->rx_lock);
    t_rx_run = conn;
    conn->rx_run_in = 0;
    nolt_conn_batch_begin(conn);
}

void nolt_connection_rx_run_end(nolt_connection_t *conn) {
    t_rx_run = nullptr;
    // The reader first, then the acknowledgements: their system call (on
    // loopback it also carries them into the peer's socket and wakes the
    // peer's receive thread) is no reason to keep a message waiting.
    if (conn->rx_run_in) {
        conn->rx_run_in = 0;
        nolt_connection_raise_events(conn, NOLT_EPOLL_IN, 1);
    }
    // A window update a reader asked for while this run held the lock.
    if (conn->bufmgnt != nullptr && conn->state.load() == NOLT_STATUS_CONNECTED) nolt_bufmgnt_window_update(conn->bufmgnt);
    nolt_conn_batch_end(conn);
    nolt_mutex_unlock(conn->rx_lock);
    nolt_connection_room_notice(conn);
}

void nolt_connection_set_room_notify(nolt_connection_t *conn, void (*notify)(void *), void *context) {
    nolt_lock_guard guard(conn->room_lock);
    conn->room_notify = notify;
    conn->room_context = context;
}

void nolt_connection_room_wake(nolt_connection_t *conn) { nolt_connection_arm_timer(conn, nolt_now_us()); }

void nolt_connection_room_notice(nolt_connection_t *conn) {
    if (conn->room_due.load() == 0 || conn->room_due.exchange(0) == 0) return;
    // Held through the call: whoever changes the notice waits for it. The
    // notice only wakes its sender; it never calls back into the library.
    nolt_lock_guard guard(conn->room_lock);
    if (conn->room_notify != nullptr) conn->room_notify(conn->room_context);
}

void nolt_connection_raise_events(nolt_connection_t *conn, int events, int on) {
    if (t_rx_run == conn && (events & NOLT_EPOLL_IN) != 0) {
        // Within a receive run readability settles at its end.
        conn->rx_run_in = on ? 1 : 0;
        if (on) events &= ~NOLT_EPOLL_IN;
        if (events == 0) return;
    }
    nolt_raise_hook_t hook = nolt_connection_raise_hook.load();
    if (hook != nullptr) hook(conn, events, on);
    if (conn->epoll_binding != nullptr) nolt_epoll_binding_raise(conn->epoll_binding, events, on);
}

void nolt_connection_arm_timer(nolt_connection_t *conn, uint64_t due) {
    nolt_timer_t *wheel = wheelOf(conn);
    if (wheel == nullptr) return;
    nolt_timer_add(wheel, &conn->timer, due);
    nolt_ioreciver_timer_armed(conn->engine->receiver, due);
}

void nolt_connection_wake_timer(nolt_connection_t *conn) {
    if (conn->timer_parked.load() == 0 || conn->timer_parked.exchange(0) == 0) return;
    nolt_connection_arm_timer(conn, nolt_now_us() + 10);
}

void nolt_connection_connect_failed(nolt_connection_t *conn) {
    if (toClosed(conn, NOLT_STATUS_CONNECTING, nolt_now_us())) nolt_connection_raise_events(conn, NOLT_EPOLL_ERR, 1);
}

bool nolt_connection_finish_handshake(nolt_connection_t *conn, int to) {
    if (nolt_close_hook_t hook = nolt_connection_finish_hook.load()) hook(conn);
    return nolt_connection_move_state(conn, NOLT_STATUS_CONNECTING, to);
}

nolt_connection_t *nolt_connection_init(nolt_engine_t *engine, uint32_t id) {
    auto *conn = nolt_calloc_one<nolt_connection_t>();
    if (conn == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d, %s", 12, "no memory");
        return nullptr;
    }
    conn->id = id;
    conn->engine = engine;
    conn->eid = -1;
    conn->state = NOLT_STATUS_INIT;
    conn->mss = nolt_united.default_mss.load();
    conn->rcvbuf_packets = 1024;
    conn->sndbuf_packets = 256;
    conn->rcvbuf_bytes = conn->mss * 1024;
    conn->sndbuf_bytes = conn->mss * 256;
    conn->flow_window = 4096;
    conn->max_window = 4096;
    conn->handshake_padding = 1;
    conn->mode = NOLT_MODE_MSS_NEGO;
    conn->pmtu_packets = 30;
    conn->capability = nolt_capability_t{1, 16, 0x00020100, 0, 1};
    conn->hs_interval = NOLT_HS_INTERVAL_US;
    conn->version = nolt_version();
    conn->use_count = 1;  // the socket hash's
    snprintf(conn->name_initial, sizeof(conn->name_initial), "[cid_%d_did_%d]", static_cast<int>(id), 0);
    nolt_timer_node_init(&conn->timer, nolt_timestampr_func, conn);
    conn->pkt_pool = nolt_buff_pool_init();
    conn->lock = nolt_mutex_create();
    conn->path_lock = nolt_mutex_create();
    conn->rx_lock = nolt_mutex_create();
    conn->room_lock = nolt_mutex_create();
    conn->dispatcher_node = nolt_iodispatch_node_init(conn);
    conn->epoll_binding = nolt_epoll_binding_create(conn);
    if (conn->pkt_pool != nullptr && conn->lock != nullptr && conn->path_lock != nullptr && conn->rx_lock != nullptr &&
        conn->room_lock != nullptr && conn->dispatcher_node != nullptr && conn->epoll_binding != nullptr) {
        conn->dispatcher = nolt_iopool_dispatch_mount(nolt_united.iopool);
    }
    if (conn->dispatcher != nullptr) conn->bufmgnt = nolt_bufmgnt_init(conn);
    if (conn->bufmgnt == nullptr || nolt_united_conn_add(static_cast<int32_t>(id), conn) != 0) {
        conn->engine = nullptr;  // the caller keeps its engine reference
        nolt_connection_release_impl(conn, 0);
        return nullptr;
    }
    return conn;
}

void nolt_connection_hold(nolt_connection_t *conn) { nolt_atomic_inc(&conn->use_count); }

void nolt_connection_put(nolt_connection_t *conn) {
    if (nolt_atomic_dec(&conn->use_count) == 0) nolt_connection_release_impl(conn, 0);
}

void nolt_connection_release_impl(nolt_connection_t *conn, int remove_from_hash) {
    conn->tlog = nullptr;
    if (nolt_timer_t *wheel = wheelOf(conn)) nolt_timer_del(wheel, &conn->timer);
    if (conn->epoll_binding != nullptr) nolt_epoll_united_leave(nolt_united.epoll, conn->epoll_binding);
    int sysfd = conn->engine != nullptr ? nolt_engine_sysfd(conn->engine) : -1;
    if ((conn->mode & NOLT_MODE_MIGRATED) != 0 && conn->migrated_socket != nullptr) sysfd = conn->migrated_socket->sock;
    if (sysfd >= 0 && nolt_united_hsconn_find(sysfd, conn->srcid) == conn) nolt_united_hsconn_remove(sysfd, conn->srcid);
    if (nolt_conn_is_sub_link(conn) && conn->role == 2) nolt_conn_main_unbind_sub(conn, sysfd);
    if (remove_from_hash) {
        nolt_id_hash_t *hash = nolt_united.socket_hash;
        if (hash != nullptr) nolt_united_conn_unhook(static_cast<int32_t>(conn->id));
    }
    nolt_iodispatch_retire(conn->dispatcher, conn);
    if (conn->hs_pkt != nullptr) nolt_pkt_free(conn->hs_pkt);
    if (conn->bufmgnt != nullptr) nolt_bufmgnt_destroy(conn->bufmgnt);
    if (conn->pkt_pool != nullptr) nolt_buff_pool_destroy(conn->pkt_pool);
    nolt_idmap_destroy(conn->subs, nullptr);
    nolt_dplpmtud_free(conn->pmtud);
    nolt_epoll_binding_destroy(conn->epoll_binding);
    nolt_iodispatch_node_release(conn->dispatcher_node);
    if (conn->engine != nullptr) nolt_engine_forget(conn->engine, conn);
    nolt_engine_mgnt_dealloc(nolt_united.engine_mgnt, conn->engine);
    nolt_iopool_dispatch_umount(nolt_united.iopool, conn->dispatcher);
    // The migrated socket is the caller's: never closed here.
    if (conn->migrated_socket != nullptr) nolt_socket_release(conn->migrated_socket, 0);
    while (nolt_conn_name_t *record = conn->names) {
        conn->names = record->older;
        nolt_free(record);
    }
    nolt_mutex_destroy(conn->sub_lock);
    nolt_mutex_destroy(conn->rx_lock);
    nolt_mutex_destroy(conn->room_lock);
    nolt_mutex_destroy(conn->path_lock);
    nolt_mutex_destroy(conn->lock);
    if (conn->ortt_token != 0 && conn->role == 2 && nolt_united.handshake_mgnt != nullptr) {
        nolt_handshake_ortt_remove_impl(conn->ortt_token, conn);
    }
    nolt_free(conn);
}

void nolt_connection_on_recv(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                             int fromlen) {
    nolt_lock_guard rx(conn->rx_lock);
    int state = conn->state;
    if (state <= NOLT_STATUS_OPENED || state == NOLT_STATUS_BROKEN || state == NOLT_STATUS_CLOSED ||
        state == NOLT_STATUS_NONEXIST) {
        return;
    }
    // Whatever the datagram brings (data to acknowledge, a shutdown) is the
    // timer's to follow up; it runs after this one, under the same lock.
    nolt_connection_wake_timer(conn);
    nolt_pkt_t *pkt = nolt_bufmgnt_recv_logic(conn->bufmgnt, data, len);
    if (pkt == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_bufmgnt_recv_logic error\n", nolt_conn_name(conn));
        return;
    }
    if (!nolt_pkt_is_ctrl(pkt)) {
        nolt_bufmgnt_on_data(conn->bufmgnt, pkt);  // stored or recycled there
        return;
    }
    int type = nolt_pkt_ctrl_type(pkt);
    if (type == NOLT_PKT_TYPE_HANDSHAKE) {
        nolt_lock_guard guard(conn->lock);  // against the connecting thread's first request
        nolt_conn_on_handshake(conn, pkt, from, fromlen);
    } else if (type == NOLT_PKT_TYPE_HANDSHAKE_P2PEXT) {
        nolt_lock_guard guard(conn->lock);
        nolt_conn_on_handshake_p2p_ext(conn, pkt, from, fromlen);
    } else {
        nolt_bufmgnt_on_ctrl(conn->bufmgnt, pkt);
    }
    nolt_bufmgnt_recycle(conn->bufmgnt, pkt);
}

namespace {

// Whether the connection has settled on a peer whose address every
// datagram must come from. Read under the receive lock, which a link
// migration holds while it moves the peer.
bool peerSettled(const nolt_connection_t *conn) {
    if (conn->role != 2) return false;
    int state = conn->state;
    if (state == NOLT_STATUS_CONNECTED || state == NOLT_STATUS_CLOSING) return true;
    return state == NOLT_STATUS_CONNECTING && (conn->mode & NOLT_MODE_NO_HANDSHAKE) != 0;
}

bool fromSettledPeer(const nolt_connection_t *conn, const struct sockaddr *from, int fromlen) {
    const bool migrated = (conn->mode & NOLT_MODE_MIGRATED) != 0;
    return nolt_sockaddr_is_source(migrated ? &conn->migrated_peer : &conn->peer, from, fromlen);
}

}  // namespace

void nolt_connection_on_routed(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                               int fromlen) {
    nolt_lock_guard rx(conn->rx_lock);
    const bool fromPeer = fromSettledPeer(conn, from, fromlen);
    if (peerSettled(conn) && !fromPeer) {
        ++conn->bufmgnt->stats.foreign_drops;
        return;
    }
    // The peer answers: the refusals before were stray, or from before it
    // came back.
    if (fromPeer && conn->peer_refusals.load(std::memory_order_relaxed) != 0) conn->peer_refusals.store(0);
    nolt_connection_on_recv(conn, data, len, from, fromlen);
}

int nolt_connection_on_ortt(nolt_connection_t *conn, const void *data, int len, const struct sockaddr *from,
                            int fromlen) {
    int state = conn->state;
    if (state < NOLT_STATUS_LISTENING || state > NOLT_STATUS_CONNECTED) return -1;
    nolt_lock_guard rx(conn->rx_lock);
    nolt_lock_guard guard(conn->lock);  // against the connecting thread's request and data
    return nolt_conn_on_ortt_packet(conn, data, len, from, fromlen);
}

void nolt_timestampr_func(nolt_timer_node_t *, void *data) {
    auto *conn = static_cast<nolt_connection_t *>(data);
    uint64_t now = nolt_now_us();
    ++conn->timer_runs;
    bool open;
    {
        nolt_lock_guard rx(conn->rx_lock);
        open = timerStep(conn, conn->state.load(), now);
    }
    if (open) {
        nolt_connection_room_notice(conn);  // one a sender made due (nolt_connection_room_wake)
        return;
    }
    closedStep(conn, now);  // outside the receive lock: the record may be gone now
}

namespace {

// Closed at once: nothing more goes out (unopened, handshaking, or a peer
// that said goodbye and acknowledges nothing).
bool closeAtOnce(nolt_connection_t *conn, int from, uint64_t now) {
    if (!toClosed(conn, from, now)) return false;
    nolt_connection_arm_timer(conn, now + NOLT_CONN_REARM_US);
    return true;
}

// A connected link drains what it sent before it closes; once the peer said
// goodbye nothing can be acknowledged any more, so it closes at once. The
// goodbye sets its flag before it looks at the state, and this moves the
// state before it looks at the flag: one of them sees the other, so a
// goodbye that comes during the move never leaves the link draining.
bool closeConnected(nolt_connection_t *conn, uint64_t now) {
    if (nolt_connection_peer_gone(conn)) return closeAtOnce(conn, NOLT_STATUS_CONNECTED, now);
    conn->closing_time = now;
    conn->last_closing_check = now;
    if (!nolt_connection_move_state(conn, NOLT_STATUS_CONNECTED, NOLT_STATUS_CLOSING)) return false;
    nolt_connection_arm_timer(conn, now + NOLT_CONN_REARM_US);
    if (nolt_connection_peer_gone(conn)) closeAtOnce(conn, NOLT_STATUS_CLOSING, now);
    return true;
}

}  // namespace

int nolt_connection_close(nolt_connection_t *conn) {
    uint64_t now = nolt_now_us();
    // Each move is made from the state looked at; when another thread moved
    // it first (the reader's break after the goodbye, the receive thread),
    // the close looks again.
    for (bool moved = false; !moved;) {
        const int state = conn->state.load();
        if (nolt_close_hook_t hook = nolt_connection_close_hook.load()) hook(conn);
        switch (state) {
            case NOLT_STATUS_INIT:
                nolt_united_conn_unhook(static_cast<int32_t>(conn->id));
                return 0;
            case NOLT_STATUS_CONNECTED:
                moved = closeConnected(conn, now);
                break;
            case NOLT_STATUS_BROKEN:
            case NOLT_STATUS_CLOSING:
            case NOLT_STATUS_CLOSED:
            case NOLT_STATUS_NONEXIST:
                moved = true;
                break;
            case NOLT_STATUS_OPENED:
            case NOLT_STATUS_LISTENING:
            case NOLT_STATUS_CONNECTING:
            case NOLT_STATUS_HS_TIMEOUT:
                moved = closeAtOnce(conn, state, now);
                break;
            default:
                NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_connection_close unkown status:%d\n", nolt_conn_name(conn), state);
                return 0;
        }
    }
    leaveGroup(conn);
    return 0;
}

namespace {

// A send at the connection's edge: push queues under the connection's lock
// and answers what it took (above 0: something was queued).
template <class Push>
int sendAtEdge(nolt_connection_t *conn, int flags, const char *function, Push push) {
    if ((conn->mode & NOLT_MODE_DATA_PRIORITY) != 0 && (flags & 3) == 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s %s data_prio_link_send not set flags:%d\n", nolt_conn_name(conn), function, flags);
    }
    int state = conn->state;
    // After the peer's goodbye the link stays connected only for its reader:
    // nothing sent can arrive, so a send is refused as on a broken link.
    if (state == NOLT_STATUS_CONNECTED && nolt_connection_peer_gone(conn)) state = NOLT_STATUS_BROKEN;
    if (state == NOLT_STATUS_CONNECTED) {
        nolt_lock_guard guard(conn->lock);
        int rc = push(conn->bufmgnt);
        if (rc > 0) {
            nolt_iodispatch_schedule(conn->dispatcher, conn, 1);
            nolt_connection_wake_timer(conn);  // the data is watched from the next tick on
        }
        return rc;
    }
    if (state == NOLT_STATUS_CONNECTING) return 0;
    return -(NOLT_ERR_LINK_STATE_BASE + state);
}

}  // namespace

int nolt_connection_send(nolt_connection_t *conn, const char *data, int len, int flags) {
    return sendAtEdge(conn, flags, "nolt_connection_send",
                      [&](nolt_bufmgnt_t *bm) { return nolt_bufmgnt_user_send(bm, data, len, flags); });
}

int nolt_connection_send_many(nolt_connection_t *conn, const char *const *data, const int *len, int count, int flags) {
    return sendAtEdge(conn, flags, "nolt_connection_send_many", [&](nolt_bufmgnt_t *bm) {
        return nolt_bufmgnt_user_send_many(bm, data, len, count, flags);
    });
}

int nolt_connection_recv(nolt_connection_t *conn, char *buf, int len, int flags) {
    int state = conn->state;
    if (state == NOLT_STATUS_CONNECTED) return nolt_bufmgnt_user_recv(conn->bufmgnt, buf, len, flags);
    // Data that arrived in order before the peer's shutdown stays readable.
    if ((state == NOLT_STATUS_BROKEN || state == NOLT_STATUS_CLOSED) && conn->bufmgnt != nullptr &&
        conn->bufmgnt->peer_shutdown.load()) {
        int n = nolt_bufmgnt_user_recv(conn->bufmgnt, buf, len, flags);
        return n > 0 ? n : -(NOLT_ERR_LINK_STATE_BASE + NOLT_STATUS_BROKEN);
    }
    if (state == NOLT_STATUS_CONNECTING && nolt_profile()->recv_zero_while_connecting) return 0;
    if (!nolt_profile()->is_pellix_build) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt_connection_recv only connected can recv, status:%d\n", nolt_conn_name(conn), state);
    }
    return -(NOLT_ERR_LINK_STATE_BASE + state);
}

uint64_t nolt_connection_send_schedule(nolt_connection_t *conn) {
    nolt_connection_hold(conn);
    uint64_t next = 0;
    int state = conn->state;
    if (state == NOLT_STATUS_CONNECTED) {
        if (!conn->lp_in_group) {
            next = nolt_bufmgnt_send_logic(conn->bufmgnt);
        } else if (conn->lp_class == NOLT_LINK_CLASS_HIGH) {
            next = nolt_bufmgnt_send_logic(conn->bufmgnt);
            if (next == 0 && conn->lp_active_high.load() == 0) nolt_link_priority_wake_group(nolt_united.link_priority, conn);
        } else if (nolt_link_priority_check_empty(nolt_united.link_priority, conn) == 0) {
            next = nolt_bufmgnt_send_logic(conn->bufmgnt);
        }
    } else if (state == NOLT_STATUS_CLOSING) {
        next = nolt_bufmgnt_send_logic(conn->bufmgnt);
    }
    nolt_connection_put(conn);
    return next;
}

void nolt_conn_high_link_active(nolt_connection_t *conn) {
    int inactive = 0;
    if (conn->lp_active_high.compare_exchange_strong(inactive, 1)) {
        nolt_link_priority_inc(nolt_united.link_priority, conn);
    }
}

void nolt_on_connect_ok(nolt_connection_t *conn) {
    conn->hs_duration = nolt_now_us() - conn->hs_start;
    const nolt_profile_t *p = nolt_profile();
    if (p->is_pellix_build) {
        int pri = (conn->mode & NOLT_MODE_DATA_PRIORITY) != 0;
        NOLT_LOG(NOLT_LOG_WARN, p->text_established, nolt_conn_name(conn), p->revision,
                 static_cast<unsigned long long>(conn->hs_duration), pri, pri, conn->sndbuf_packets,
                 conn->rcvbuf_packets);
    } else {
        NOLT_LOG(NOLT_LOG_WARN,
                 " %s SVNVERSION:%s handshake use:%lluus 0RTT:%d, P2P:%u, priority:%d, fec:%d, sndbuf:%d, rcvbuf:%d\n",
                 nolt_conn_name(conn), p->revision, static_cast<unsigned long long>(conn->hs_duration), conn->ortt,
                 conn->rendezvous, (conn->mode & NOLT_MODE_DATA_PRIORITY) != 0, (conn->mode & NOLT_MODE_FEC) != 0,
                 conn->sndbuf_packets, conn->rcvbuf_packets);
    }
}

uint64_t nolt_conn_hs_resend(nolt_connection_t *conn, uint64_t now) {
    nolt_pkt_t *pkt = conn->hs_pkt;
    int rc = 1;
    if (pkt->len >= NOLT_HDR_LEN && conn->engine != nullptr) {
        nolt_pkt_set_timestamp(pkt, static_cast<uint32_t>(now));
        // The first request stays padded while it is being resent.
        rc = nolt_hs_send(conn, pkt, nullptr, 0, conn->hs_first_phase ? INT_MAX : 0);
    }
    if (rc < 0 && nolt_profile()->handshake_resend_retry_50ms) return now + 50000;
    uint64_t base = conn->hs_rtt != 0 ? conn->hs_rtt : 150000;
    uint64_t wait = base + (base / 4) * conn->hs_resends;
    wait = wait < 40000 ? 40000 : (wait > 400000 ? 400000 : wait);
    if (conn->hs_resends < 255) ++conn->hs_resends;
    return now + wait;
}

void nolt_conn_rtt_sample(nolt_connection_t *conn, uint32_t echoed) {
    uint32_t s = static_cast<uint32_t>(nolt_now_us()) - echoed;
    if (s > 0x80000000u) s = 0u - s;
    if (s == 0 || s >= nolt_profile()->handshake_rtt_sample_limit_us) return;
    if (conn->hs_rtt == 0) {
        conn->hs_rtt = s;
        conn->hs_resends = 1;
    } else {
        conn->hs_rtt = (conn->hs_rtt + 3 * s) / 4;
    }
    if (nolt_profile()->handshake_rtt_seeds_transfer) nolt_bufmgnt_rtt_sample(conn->bufmgnt, s);
}

int nolt_connection_sysfd(const nolt_connection_t *conn) {
    nolt_lock_guard guard(conn->path_lock);
    if ((conn->mode & NOLT_MODE_MIGRATED) != 0 && conn->migrated_socket != nullptr) return conn->migrated_socket->sock;
    return nolt_engine_sysfd(conn->engine);
}
