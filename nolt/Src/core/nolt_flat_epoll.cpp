// The flat interface: epoll sets and the blocking connects (which wait on a
// private epoll set).
#include "common/linux/nolt_log.h"
#include "core/nolt_epoll.h"
#include "core/nolt_flat_gate.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket_id.h"

namespace {

// Checks epoll calls and passes them to the shared epoll object, and builds the blocking connects
// on top of them. A blocking connect packs its arguments into a record whose kind picks the
// matching non-blocking connect. It then watches the connection through a temporary epoll set,
// starts the connect and waits once. The set is released on every path after its creation, but the
// connection stays open whatever the outcome, so closing it remains the caller's job.
constexpr int kInvalid = -NOLT_ERR_INVALID_PARAM;
constexpr int kBadEpoll = -NOLT_ERR_EPOLL_ID;

// An id below NOLT_SOCKET_ID_MIN gives the epoll error and not the parameter error, the same code
// as for a bad set.
int checkEpollTarget(int eid, int noltfd) { return eid < 0 || noltfd < NOLT_SOCKET_ID_MIN ? kBadEpoll : 0; }

// The checks shared by the two 0-RTT blocking connects.
int checkZeroRttBlock(int noltfd, const void *target, const void *data, int datalen, int flag, int timeout_ms) {
    if (noltfd < 0 || target == nullptr || timeout_ms <= 0 || flag != 0) return kInvalid;
    // Data and length must agree: null with 0 means no early data and is accepted, while null with
    // 5 or a real pointer with 0 is refused. Address length and the upper data limit are left to
    // the non-blocking connect.
    if (data != nullptr && datalen <= 0) return kInvalid;
    if (data == nullptr && datalen != 0) return kInvalid;
    return 0;
}

int startConnect(int noltfd, const nolt_conn_func_s *f) {
    // The kind decides which fields are read; the others are left null or 0 by the callers below.
    // The numbers must match those used there.
    switch (f->kind) {
        case 1:
            return nolt_connect(noltfd, f->addr, f->addrlen);
        case 2:
            return nolt_connect_host(noltfd, f->host, f->port);
        case 3:
            return nolt_zero_rtt_connect(noltfd, f->addr, f->addrlen, f->data, f->datalen, f->flag);
        case 4:
            return nolt_zero_rtt_connect_host(noltfd, f->host, f->port, f->data, f->datalen, f->flag);
        default:
            return 0;  // nothing started: the wait decides
    }
}

// A private epoll set watching OUT, the connect, one wait: 0 when the
// connection became connected, -1004 on ERR, -2012 when time ran out.
int connectAndWait(int noltfd, int timeout_ms, nolt_conn_func_s *func) {
    int eid = nolt_epoll_create();
    if (eid < 0) return eid;
    // The connection is watched before the connect starts, so a handshake that ends very quickly
    // cannot finish unobserved.
    int rc = nolt_epoll_add(eid, noltfd, NOLT_EPOLL_OUT);
    if (rc < 0) {
        nolt_epoll_release(eid);
        return rc;
    }
    rc = startConnect(noltfd, func);
    // If the connect was refused at once there is nothing to wait for, and its code goes through
    // the cleanup to the caller. An address length of 8, for example, is caught only here, by
    // nolt_connect.
    if (rc >= 0) {
        nolt_epoll_event_t event = {};
        int n = nolt_epoll_wait(eid, &event, 1, timeout_ms);
        if (n > 0) {
            // Only OUT on its own counts as connected. OUT reported together with any other bit is
            // treated as a failure.
            rc = event.events == NOLT_EPOLL_OUT ? 0 : -NOLT_ERR_INTERNAL;
        } else if (n == 0) {
            NOLT_LOG(NOLT_LOG_INFO, " connect type:%d conn handshake timeout\n", func->kind);
            rc = -NOLT_ERR_CONN_HS_TIMEOUT;
        } else {
            rc = n;
        }
    }
    // The results of both cleanup calls are dropped so that they do not hide the outcome of the
    // connect.
    nolt_epoll_remove(eid, noltfd);
    nolt_epoll_release(eid);
    return rc;
}

// The blocking connect after its export's checks.
int blockingConnect(int noltfd, int timeout_ms, nolt_conn_func_s *func) {
    // Both ways end in connectAndWait; the one through nolt_connect_block_impl passes the gate a
    // second time.
    if (nolt_profile()->blocking_connect_via_impl) return nolt_connect_block_impl(noltfd, timeout_ms, func);
    return connectAndWait(noltfd, timeout_ms, func);
}

}  // namespace

int nolt_connect_block_impl(int noltfd, int timeout_ms, nolt_conn_func_s *func) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // Only the record itself is checked here. The timeout goes on as given, so a direct caller
    // must choose a sensible one.
    if (func == nullptr) return kInvalid;
    return connectAndWait(noltfd, timeout_ms, func);
}

extern "C" {

int nolt_connect_block(int noltfd, const struct sockaddr *addr, int alen, int timeout_ms) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 || addr == nullptr || timeout_ms <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    // The record lives on the stack and holds the caller's pointers without copying. That works
    // because the call does not return before the wait is over.
    nolt_conn_func_s func = {1, addr, alen, nullptr, 0, nullptr, 0, 0};
    return blockingConnect(noltfd, timeout_ms, &func);
}

int nolt_connect_host_block(int noltfd, const char *ip, int port, int timeout_ms) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 || ip == nullptr || timeout_ms <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    nolt_conn_func_s func = {2, nullptr, 0, ip, port, nullptr, 0, 0};
    return blockingConnect(noltfd, timeout_ms, &func);
}

int nolt_zero_rtt_connect_block(int noltfd, const struct sockaddr *addr, int alen, const void *data, int datalen,
                                int flag, int timeout_ms) {
    int rc = nolt_flat_gate([&] { return checkZeroRttBlock(noltfd, addr, data, datalen, flag, timeout_ms); });
    if (rc != 0) return rc;
    nolt_conn_func_s func = {3, addr, alen, nullptr, 0, data, datalen, flag};
    return blockingConnect(noltfd, timeout_ms, &func);
}

int nolt_zero_rtt_connect_host_block(int noltfd, const char *ip, int port, const void *data, int datalen, int flag,
                                     int timeout_ms) {
    int rc = nolt_flat_gate([&] { return checkZeroRttBlock(noltfd, ip, data, datalen, flag, timeout_ms); });
    if (rc != 0) return rc;
    nolt_conn_func_s func = {4, nullptr, 0, ip, port, data, datalen, flag};
    return blockingConnect(noltfd, timeout_ms, &func);
}

int nolt_epoll_create(void) {
    int rc = nolt_flat_gate();
    return rc != 0 ? rc : nolt_epoll_united_create(nolt_united.epoll);
}

int nolt_epoll_add(int eid, int noltfd, int events) {
    // At least one bit of 0xD must be set: events of 2 alone is refused, while 3 passes and is
    // handed on whole, including the bit outside the mask.
    int rc = nolt_flat_gate([&] { return (events & 0xD) == 0 ? kBadEpoll : checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : nolt_epoll_united_add(nolt_united.epoll, eid, noltfd, events);
}

// Bad arguments give their usual codes; a valid request always ends in -1 and changes nothing.
int nolt_epoll_clear(int eid, int noltfd, int events) {
    int rc = nolt_flat_gate([&] { return (events & 0xD) == 0 ? kBadEpoll : checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : -1;  // not implemented by design
}

// Unlike add, the event mask is not tested here, so 0 reaches the epoll object.
int nolt_epoll_modify(int eid, int noltfd, int events) {
    int rc = nolt_flat_gate([&] { return checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : nolt_epoll_united_modify(nolt_united.epoll, eid, noltfd, events);
}

int nolt_epoll_remove(int eid, int noltfd) {
    int rc = nolt_flat_gate([&] { return checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : nolt_epoll_united_remove(nolt_united.epoll, eid, noltfd);
}

int nolt_epoll_wait(int eid, nolt_epoll_event_t *events, int max, int timeout_ms) {
    // A negative set id gives the parameter error here, whereas the other epoll calls answer it
    // with the epoll error. The timeout is passed on unchecked.
    int rc = nolt_flat_gate([&] { return eid < 0 || events == nullptr || max <= 0 ? kInvalid : 0; });
    return rc != 0 ? rc : nolt_epoll_united_wait(nolt_united.epoll, eid, events, max, timeout_ms);
}

int nolt_epoll_release(int eid) {
    int rc = nolt_flat_gate([&] { return eid < 0 ? kBadEpoll : 0; });
    return rc != 0 ? rc : nolt_epoll_united_destroy(nolt_united.epoll, eid);
}

int nolt_epoll_notify(int eid) {
    int rc = nolt_flat_gate([&] { return eid < 0 ? kBadEpoll : 0; });
    return rc != 0 ? rc : nolt_epoll_united_notify(nolt_united.epoll, eid);
}

}  // extern "C"
