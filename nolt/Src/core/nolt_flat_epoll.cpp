// The flat interface: epoll sets and the blocking connects (which wait on a
// private epoll set). The epoll manager is not part of this build yet: once
// the checks pass, these calls answer -1002.
#include "common/linux/nolt_log.h"
#include "core/nolt_flat_gate.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket_id.h"

namespace {

constexpr int kInvalid = -NOLT_ERR_INVALID_PARAM;
constexpr int kBadEpoll = -NOLT_ERR_EPOLL_ID;
constexpr int kNotBuilt = -NOLT_ERR_NOT_IMPLEMENTED;

int checkEpollTarget(int eid, int noltfd) { return eid < 0 || noltfd < NOLT_SOCKET_ID_MIN ? kBadEpoll : 0; }

// The checks shared by the two 0-RTT blocking connects.
int checkZeroRttBlock(int noltfd, const void *target, const void *data, int datalen, int flag, int timeout_ms) {
    if (noltfd < 0 || target == nullptr || timeout_ms <= 0 || flag != 0) return kInvalid;
    if (data != nullptr && datalen <= 0) return kInvalid;
    if (data == nullptr && datalen != 0) return kInvalid;
    return 0;
}

// The blocking connect after its export's checks: a private epoll set,
// the connect, one wait.
int blockingConnect(int noltfd, int timeout_ms, nolt_conn_func_s *func) {
    if (nolt_profile()->blocking_connect_via_impl) return nolt_connect_block_impl(noltfd, timeout_ms, func);
    int eid = nolt_epoll_create();
    return eid < 0 ? eid : kNotBuilt;
}

}  // namespace

int nolt_connect_block_impl(int noltfd, int timeout_ms, nolt_conn_func_s *func) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    (void)noltfd;
    (void)timeout_ms;
    if (func == nullptr) return kInvalid;
    int eid = nolt_epoll_create();
    return eid < 0 ? eid : kNotBuilt;
}

extern "C" {

int nolt_connect_block(int noltfd, const struct sockaddr *addr, int alen, int timeout_ms) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 || addr == nullptr || timeout_ms <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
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
    return rc != 0 ? rc : kNotBuilt;
}

int nolt_epoll_add(int eid, int noltfd, int events) {
    int rc = nolt_flat_gate([&] { return (events & 0xD) == 0 ? kBadEpoll : checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : kNotBuilt;
}

int nolt_epoll_clear(int eid, int noltfd, int events) {
    int rc = nolt_flat_gate([&] { return (events & 0xD) == 0 ? kBadEpoll : checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : -1;  // not implemented by design
}

int nolt_epoll_modify(int eid, int noltfd, int) {
    int rc = nolt_flat_gate([&] { return checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : kNotBuilt;
}

int nolt_epoll_remove(int eid, int noltfd) {
    int rc = nolt_flat_gate([&] { return checkEpollTarget(eid, noltfd); });
    return rc != 0 ? rc : kNotBuilt;
}

int nolt_epoll_wait(int eid, nolt_epoll_event_t *events, int max, int) {
    int rc = nolt_flat_gate([&] { return eid < 0 || events == nullptr || max <= 0 ? kInvalid : 0; });
    return rc != 0 ? rc : kNotBuilt;
}

int nolt_epoll_release(int eid) {
    int rc = nolt_flat_gate([&] { return eid < 0 ? kBadEpoll : 0; });
    return rc != 0 ? rc : kNotBuilt;
}

int nolt_epoll_notify(int eid) {
    int rc = nolt_flat_gate([&] { return eid < 0 ? kBadEpoll : 0; });
    return rc != 0 ? rc : kNotBuilt;
}

}  // extern "C"
