// Connection operations the flat interface calls: bind, listen, the
// connect starts, opening without handshake, link migration, names.
#include <stdio.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_random.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_mtu_discover.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket.h"

namespace {

int stateError(const nolt_connection_t *conn) { return -(NOLT_ERR_LINK_STATE_BASE + conn->state.load()); }

void copyLocal(nolt_connection_t *conn) {
    if (conn->engine != nullptr) nolt_socket_local_address(conn->engine->socket, &conn->local);
}

// A new name record, published whole; when none can be had the connection
// keeps the name it has.
void nameWithSocket(nolt_connection_t *conn) {
    nolt_lock_guard guard(conn->path_lock);
    auto *record = nolt_calloc_one<nolt_conn_name_t>();
    if (record == nullptr) return;
    snprintf(record->text, sizeof(record->text), "[cid_%d_did_%d_fd_%d]", static_cast<int>(conn->id),
             static_cast<int>(conn->peer_id), nolt_connection_sysfd(conn));
    record->older = conn->names;
    conn->names = record;
    conn->name_current.store(record->text, std::memory_order_release);
}

// A created or bound connection moves on to `to` (bound, listening,
// connecting). False when it is neither any more: a close that came first
// stands (a closed link is still released).
bool moveFromFresh(nolt_connection_t *conn, int to) {
    for (int state = conn->state.load(); state == NOLT_STATUS_INIT || state == NOLT_STATUS_OPENED;
         state = conn->state.load()) {
        if (nolt_connection_move_state(conn, state, to)) return true;
    }
    return false;
}

// The state check and common steps of both connect starts. 0 or negative.
int beginConnect(nolt_connection_t *conn) {
    int state = conn->state;
    if (state != NOLT_STATUS_INIT && state != NOLT_STATUS_OPENED) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s conn only init or opend status can connect, curr status:%d\n", nolt_conn_name(conn), state);
        return nolt_profile()->connect_state_error;
    }
    if (nolt_socket_set_peer(conn->engine->socket, &conn->peer.sa.sa, conn->peer.addrlen) != 0) return -1;
    uint64_t now = nolt_now_us();
    conn->role = 2;
    conn->hs_start = now;
    conn->hs_last_send = now;
    conn->hs_first_phase = 1;
    conn->hs_resends = 1;
    const nolt_profile_t *p = nolt_profile();
    uint64_t deadline = conn->rendezvous ? p->rendezvous_deadline_us
                                         : (p->handshake_deadline_us != 0 ? p->handshake_deadline_us : 30000000);
    if (p->handshake_deadline_option && conn->connect_timeout_s > 0) {
        deadline = static_cast<uint64_t>(conn->connect_timeout_s) * 1000000;
    }
    conn->hs_deadline = now + deadline;
    conn->hs_interval = conn->rendezvous ? NOLT_HS_INTERVAL_RZ_US : NOLT_HS_INTERVAL_US;
    conn->engine->mode = NOLT_ENGINE_CLIENT;
    nolt_engine_hsmap_create(conn->engine);
    if (!moveFromFresh(conn, NOLT_STATUS_CONNECTING)) {
        conn->role = 0;  // a close came first: nothing of a connect to undo at its release
        NOLT_LOG(NOLT_LOG_ERROR, " %s conn only init or opend status can connect, curr status:%d\n", nolt_conn_name(conn),
                 conn->state.load());
        return nolt_profile()->connect_state_error;
    }
    return 0;
}

int registerLink(nolt_connection_t *conn) {
    nolt_link_priority_insert(nolt_united.link_priority, nolt_united.socket_hash, conn);
    int sysfd = nolt_connection_sysfd(conn);
    if (nolt_united_hsconn_add(sysfd, conn->srcid, conn) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_united_hsconn_add insert error, sysfd:%d, session_cid:%u\n", sysfd, conn->srcid);
        return -1;
    }
    return 0;
}

int connectLogic(nolt_connection_t *conn, int ortt, const void *data, int datalen) {
    if (conn->data_priority == 1 && nolt_profile()->has_fec) {
        conn->capability.settings = (conn->capability.settings | 0x8u) & ~0x4u;
        conn->fec_state = 2;
        NOLT_LOG(NOLT_LOG_INFO, " %s data pri open, close fec codec\n", nolt_conn_name(conn));
    }
    conn->ortt = static_cast<uint8_t>(ortt);
    conn->ortt_token = 0;
    if (ortt) {
        if (conn->rendezvous) {
            if (conn->srcid == 0 && conn->dstid == 0) {
                NOLT_LOG(NOLT_LOG_WARN, " %s PTP-0RTT connect must set session_cid:%u, session_did:%u\n", nolt_conn_name(conn),
                         conn->srcid, conn->dstid);
                return -NOLT_ERR_SOCKET_INVALID;
            }
            conn->ortt_isn = 0x04030201;
        } else {
            conn->ortt_token = static_cast<uint64_t>(nolt_united_random_u32()) << 32 | nolt_united_random_u32();
            conn->ortt_isn = nolt_united_random_u32() % 0x40000001u + 0x3FFFFFFFu;
        }
    }
    int rc = beginConnect(conn);
    if (rc != 0) return rc;
    if (nolt_dplpmtud_enable_opt(conn) != 0) return -NOLT_ERR_INTERNAL;
    {
        // The receive thread may answer the peer (and rebuild the stored
        // request, rename the connection) as soon as the state is 3, and a
        // datagram for the id is parsed from then on: the header version,
        // the settings and the buffers a 0-RTT start makes are set under the
        // receive lock, as a completion on the receive thread sets them.
        nolt_lock_guard rx(conn->rx_lock);
        nolt_lock_guard guard(conn->lock);
        rc = ortt ? nolt_connect_logic_check_ortt(conn, data, datalen) : nolt_connect_logic_check(conn);
    }
    if (rc < 0) return rc;
    if (registerLink(conn) != 0) return -NOLT_ERR_INTERNAL;  // logged by registerLink
    nolt_connection_arm_timer(conn, conn->hs_start + conn->hs_interval);
    conn->mode |= NOLT_MODE_STARTED;
    return 0;
}

// A socket object around the caller's socket for a migration. The socket
// stays the caller's: it is neither configured nor ever closed here.
nolt_socket_t *wrapForeignSocket(int udpsock, int32_t noltfd) {
    auto *self = nolt_calloc_one<nolt_socket_t>();
    if (self == nullptr) return nullptr;
    self->sock = udpsock;
    self->noltfd = noltfd;
    self->type = SOCK_DGRAM;
    self->local.family = self->peer.family = NOLT_AF_INET;
    return self;
}

// Under the receive lock: the connection is routable by its id from its
// creation, and the receive thread compares a datagram's source with the
// peer while it handles it.
int storePeer(nolt_connection_t *conn, const struct sockaddr *addr, int len) {
    nolt_lock_guard rx(conn->rx_lock);
    return nolt_sock_addr_format(&conn->peer, addr, len) == 0 ? 0 : -NOLT_ERR_SOCKET_ADDRESS;
}

int storePeerHost(nolt_connection_t *conn, const char *ip, int port) {
    nolt_lock_guard rx(conn->rx_lock);
    return nolt_sock_ip_format(&conn->peer, ip, port & 0xFFFF) == 0 ? 0 : -NOLT_ERR_SOCKET_ADDRESS;
}

}  // namespace

void nolt_connection_set_ids(nolt_connection_t *conn, uint32_t own_id, uint32_t peer_id) {
    conn->id = own_id;
    conn->peer_id = peer_id;
    conn->established = nolt_now_us();
    nolt_lock_guard guard(conn->path_lock);  // the local address and the name
    copyLocal(conn);
    nameWithSocket(conn);
}

int nolt_connection_bind(nolt_connection_t *conn, const struct sockaddr *addr, int len) {
    if (nolt_socket_bind(conn->engine->socket, addr, len) != 0) return -1;
    copyLocal(conn);
    nolt_connection_move_state(conn, NOLT_STATUS_INIT, NOLT_STATUS_OPENED);
    return 0;
}

int nolt_connection_bind_host(nolt_connection_t *conn, const char *ip, int port) {
    if (nolt_socket_bind_host(conn->engine->socket, ip, port) != 0) return -1;
    copyLocal(conn);
    nolt_connection_move_state(conn, NOLT_STATUS_INIT, NOLT_STATUS_OPENED);
    return 0;
}

int nolt_connection_listen(nolt_connection_t *conn) {
    conn->mode |= NOLT_MODE_STARTED;
    conn->role = 1;
    moveFromFresh(conn, NOLT_STATUS_LISTENING);
    return 0;
}

int nolt_conn_connect(nolt_connection_t *conn, const struct sockaddr *addr, int len) {
    int rc = storePeer(conn, addr, len);
    return rc != 0 ? rc : connectLogic(conn, 0, nullptr, 0);
}

int nolt_conn_connect_host(nolt_connection_t *conn, const char *ip, int port) {
    if (storePeerHost(conn, ip, port) != 0) return -NOLT_ERR_SOCKET_ADDRESS;
    return connectLogic(conn, 0, nullptr, 0) < 0 ? -1 : 0;
}

int nolt_conn_zero_rtt_connect(nolt_connection_t *conn, const struct sockaddr *addr, int len, const void *data,
                               int datalen, int) {
    int rc = storePeer(conn, addr, len);
    return rc != 0 ? rc : connectLogic(conn, 1, data, datalen);
}

int nolt_conn_zero_rtt_connect_host(nolt_connection_t *conn, const char *ip, int port, const void *data, int datalen,
                                    int) {
    int rc = storePeerHost(conn, ip, port);
    return rc != 0 ? rc : connectLogic(conn, 1, data, datalen);
}

int nolt_conn_getpeername(nolt_connection_t *conn, struct sockaddr *addr, int *len) {
    if (conn->state != NOLT_STATUS_CONNECTED) return stateError(conn);
    nolt_lock_guard guard(conn->path_lock);  // against a link migration
    const nolt_sockaddr_t &peer = (conn->mode & NOLT_MODE_MIGRATED) != 0 ? conn->migrated_peer : conn->peer;
    int room = *len;
    if (room > 0) memcpy(addr, &peer.sa, static_cast<size_t>(room < peer.addrlen ? room : peer.addrlen));
    *len = peer.addrlen;
    return 0;
}

int nolt_conn_getsockname(nolt_connection_t *conn, struct sockaddr *addr, int *len) {
    nolt_lock_guard guard(conn->path_lock);  // against a link migration
    if (conn->local.family == 0 || conn->local.port == 0) {
        if (conn->engine == nullptr) return -conn->state;
        int rc = nolt_socket_getsockname(conn->engine->socket, &conn->local);
        if (rc != 0) return rc;
    }
    int room = *len;
    if (room > 0) memcpy(addr, &conn->local.sa, static_cast<size_t>(room < conn->local.addrlen ? room : conn->local.addrlen));
    *len = conn->local.addrlen;
    return 0;
}

int nolt_conn_get_actual_mss(nolt_connection_t *conn, int *mss) {
    if (conn->state != NOLT_STATUS_CONNECTED) return -conn->state;
    return nolt_dplpmtud_get_actual(conn->pmtud, mss) == 0 ? 0 : -NOLT_ERR_INTERNAL;
}

int nolt_conn_without_hs(nolt_connection_t *conn, const struct sockaddr *addr, int len) {
    int state = conn->state;
    if (state != NOLT_STATUS_INIT && state != NOLT_STATUS_OPENED) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s conn only init status can connect, curr status:%d\n", nolt_conn_name(conn), state);
        return -1;
    }
    if (nolt_dplpmtud_enable_opt(conn) != 0) return -NOLT_ERR_INTERNAL;
    if (storePeer(conn, addr, len) != 0 || nolt_socket_set_peer(conn->engine->socket, addr, len) != 0) return -1;
    conn->role = 2;
    conn->engine->mode = NOLT_ENGINE_CLIENT;
    conn->hs_start = nolt_now_us();
    if (!moveFromFresh(conn, NOLT_STATUS_CONNECTING)) {
        conn->role = 0;  // a close came first
        return -1;
    }
    if (registerLink(conn) != 0) return -1;
    conn->mode |= NOLT_MODE_NO_HANDSHAKE;
    return 0;
}

int nolt_conn_set_handshakeinfo(nolt_connection_t *conn, const nolt_handshake_info_t *info) {
    // The receive thread parses by the header version and fills the buffers
    // made here: the whole completion is one step of the receive side.
    nolt_lock_guard rx(conn->rx_lock);
    if (conn->state != NOLT_STATUS_CONNECTING) return stateError(conn);
    uint64_t now = nolt_now_us();
    conn->hdr_version = 2;
    nolt_connection_set_ids(conn, conn->id, static_cast<uint32_t>(info->peer_noltfd));
    conn->hs_duration = now - conn->hs_start;
    nolt_bufmgnt_set_isn(conn->bufmgnt, 1);
    if (nolt_handshake_settings_remote(conn->bufmgnt, 1, info->peer_mss, conn->flow_window) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_handshake4_settings error, cid:%d, did:%u\n", static_cast<int>(conn->id),
                 conn->peer_id);
        return -1003;
    }
    if (!nolt_connection_finish_handshake(conn, NOLT_STATUS_CONNECTED)) return stateError(conn);  // a close came first
    nolt_connection_arm_timer(conn, now + 10);
    nolt_connection_raise_events(conn, NOLT_EPOLL_OUT, 1);
    return 0;
}

int nolt_conn_link_migration(nolt_connection_t *conn, int udpsock, const struct sockaddr *peer, int len) {
    nolt_socket_t *target = wrapForeignSocket(udpsock, static_cast<int32_t>(conn->id));
    if (target == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " target socket create error\n");
        return -1;
    }
    int oldfd = nolt_connection_sysfd(conn);
    nolt_sockaddr_t migrated = {};
    if (nolt_sock_addr_format(&migrated, peer, len) != 0 || nolt_socket_set_peer(target, peer, len) != 0 ||
        nolt_united_hsconn_add(udpsock, conn->srcid, conn) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_united_hsconn_add insert error, sysfd:%d, newfd:%d session_cid:%u\n", oldfd,
                 udpsock, conn->srcid);
        nolt_socket_release(target, 0);  // the caller's socket stays open
        return -1;
    }
    if (nolt_united_hsconn_find(oldfd, conn->srcid) == conn) nolt_united_hsconn_remove(oldfd, conn->srcid);
    if (nolt_conn_is_sub_link(conn)) {
        nolt_conn_main_unbind_sub(conn, oldfd);
        nolt_conn_main_bind_sub(conn, udpsock);
    }
    nolt_socket_t *previous;
    {
        // The receive side and every send see the old path or the new one,
        // never a mix; a send in progress ends before the swap.
        nolt_lock_guard rx(conn->rx_lock);
        nolt_lock_guard path(conn->path_lock);
        previous = conn->migrated_socket;
        conn->migrated_peer = migrated;
        conn->migrated_socket = target;
        ++conn->path_generation;
        conn->mode |= NOLT_MODE_MIGRATED;
        nameWithSocket(conn);
        if (nolt_socket_local_address(target, &conn->local) != 0) NOLT_LOG(NOLT_LOG_WARN, " nolt_engine_cp_laddr error.\n");
        nolt_bufmgnt_path_reset(conn->bufmgnt);
    }
    if (previous != nullptr) nolt_socket_release(previous, 0);  // no send can hold it any more
    return 0;
}

int nolt_conn_epoll_add(nolt_connection_t *conn, int eid) {
    conn->eid = eid;
    return nolt_conn_epoll_modify(conn, eid);
}

int nolt_conn_epoll_modify(nolt_connection_t *conn, int) {
    switch (conn->role) {
        case 0:
            return 0;
        case 1:
            return conn->engine != nullptr ? nolt_engine_accept_ready(conn->engine) : 0;
        case 2:
            if (conn->state == NOLT_STATUS_CONNECTED) {
                int events = (nolt_bufmgnt_readable(conn->bufmgnt) ? NOLT_EPOLL_IN : 0) |
                             (nolt_bufmgnt_writable(conn->bufmgnt) ? NOLT_EPOLL_OUT : 0);
                if (events != 0) nolt_connection_raise_events(conn, events, 1);
            }
            return 0;
        default:
            NOLT_LOG(NOLT_LOG_ERROR, " %s [%s] unkown connection type:%d\n", "nolt_conn_epoll_modify", nolt_conn_name(conn),
                     conn->role.load());
            return -1;
    }
}
