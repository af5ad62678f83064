// The flat interface: calls on one connection. Each checks, finds the
// connection (holding its use until it returns) and hands the work to the
// connection; operations whose modules are not part of this build answer
// -1002.
#include "common/linux/nolt_log.h"
#include "core/nolt_flat_gate.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket_id.h"

namespace {

constexpr int kInvalid = -NOLT_ERR_INVALID_PARAM;
constexpr int kNotBuilt = -NOLT_ERR_NOT_IMPLEMENTED;

int checkAddr(const void *addr, int len) { return addr == nullptr || len < 16 ? kInvalid : 0; }
int checkPtr(const void *p) { return p == nullptr ? kInvalid : 0; }

// Finds the connection (logging the not-found line under `logAs` when
// given) and runs op on it; the lookup's code when it is not there.
template <class Op>
int withConnection(int noltfd, const char *logAs, Op op) {
    nolt_conn_use use(noltfd, logAs);
    if (use.get() == nullptr) return use.error();
    return op(use.get());
}

// The connection's engine, created on demand. Engines are not part of this
// build yet.
int engineOnDemand(nolt_connection_t *conn) { return conn->engine != nullptr ? 0 : kNotBuilt; }

int needEngine(nolt_connection_t *conn, const char *function) {
    if (conn->engine != nullptr) return 0;
    NOLT_LOG_AS(NOLT_LOG_ERROR, function, " nolt not found engine %d\n", static_cast<int>(conn->id));
    return -NOLT_ERR_INTERNAL;
}

}  // namespace

extern "C" {

int nolt_socket(int domain, int type, int protocol) {
    int rc = nolt_flat_gate([&] {
        if (domain != 2 && domain != 23 && domain != 10) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_socket", " %s param error, domain:%d\n", "nolt_united_socket", domain);
            return -1;
        }
        if (type != 1 && type != 2) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_socket", " %s param error, type:%d\n", "nolt_united_socket", type);
            return -1;
        }
        if (protocol != 0) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_socket", " %s param error, protocol:%d\n", "nolt_united_socket",
                        protocol);
            return -1;
        }
        return 0;
    });
    if (rc != 0) return rc;
    int32_t id = nolt_socket_id_get();
    if (id < 0) return -1;
    nolt_connection_t *conn = nolt_connection_new(static_cast<uint32_t>(id));
    if (conn == nullptr) return -1;
    if (nolt_united_conn_add(id, conn) != 0) {
        nolt_connection_release_impl(conn);
        return -1;
    }
    return id;
}

int nolt_bind(int noltfd, const struct sockaddr *addr, int len) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, len); });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_bind", engineOnDemand);
}

int nolt_bind_host(int noltfd, const char *ip, int) {
    int rc = nolt_flat_gate([&] { return checkPtr(ip); });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_bind_host", engineOnDemand);
}

int nolt_bind_udp(int noltfd, int udpsock) {
    int rc = nolt_flat_gate([&] {
        if (udpsock > 0) return 0;
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_bind_udp", " nolt_united_bind_udp param error, noltfd:%d, udpsock:%d\n",
                    noltfd, udpsock);
        return kInvalid;
    });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_bind_udp", [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_listen(int noltfd, int backlog) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    backlog = backlog <= 0 ? 1 : (backlog > 256 ? 256 : backlog);
    return withConnection(noltfd, "nolt_united_listen", [backlog](nolt_connection_t *conn) {
        (void)backlog;  // the engine's listen takes it
        return needEngine(conn, "nolt_united_listen");
    });
}

int nolt_accept(int noltfd, struct sockaddr *, int *) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_accept",
                          [](nolt_connection_t *conn) { return needEngine(conn, "nolt_united_accept"); });
}

int nolt_connect(int noltfd, const struct sockaddr *addr, int len) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, len); });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_connect", engineOnDemand);
}

int nolt_connect_host(int noltfd, const char *ip, int) {
    int rc = nolt_flat_gate([&] { return checkPtr(ip); });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_connect_host", engineOnDemand);
}

int nolt_zero_rtt_connect(int noltfd, const struct sockaddr *addr, int alen, const void *, int datalen, int) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, alen); });
    if (rc != 0) return rc;
    if (datalen > 65536) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_zero_rtt_connect", " %s param error, noltfd:%d, addr:%p, len:%d\n",
                    "nolt_united_zero_rtt_connect", noltfd, static_cast<const void *>(addr), alen);
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_zero_rtt_connect", engineOnDemand);
}

int nolt_zero_rtt_connect_host(int noltfd, const char *ip, int port, const void *, int datalen, int) {
    int rc = nolt_flat_gate([&] { return checkPtr(ip); });
    if (rc != 0) return rc;
    if ((port & 0xFFFF) == 0 || datalen > 65536) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_zero_rtt_connect_host",
                    " %s param error, noltfd:%d, hostip:%p, hport:%d\n", "nolt_united_zero_rtt_connect_host", noltfd,
                    static_cast<const void *>(ip), port & 0xFFFF);
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_zero_rtt_connect_host", engineOnDemand);
}

int nolt_connect_without_hs(int noltfd, const struct sockaddr *addr, int len) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, len); });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_connect_without_hs", engineOnDemand);
}

int nolt_set_handshakeinfo(int noltfd, nolt_handshake_info_t *info) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 ? kInvalid : checkPtr(info); });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_link_migration(int noltfd, int udpsock, const struct sockaddr *peer, int len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    if (udpsock <= 0 || peer == nullptr || len < 16) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_link_migration",
                    " nolt_united_linkMigration param error, noltfd:%d, udpsock:%d addr:%p len:%d\n", noltfd, udpsock,
                    static_cast<const void *>(peer), len);
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_link_migration", [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_close(int noltfd) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [noltfd](nolt_connection_t *conn) {
        // A connection that was only created leaves the hash at once; the
        // record goes when the last call using it returns.
        if (conn->state == NOLT_STATUS_INIT) {
            nolt_united_conn_unhook(noltfd);
            return 0;
        }
        return kNotBuilt;
    });
}

// The name and peer name calls share their checks and their message.
static int nameCall(int noltfd, struct sockaddr *addr, int *len, const char *function) {
    int rc = nolt_flat_gate([&] { return addr == nullptr || len == nullptr ? kInvalid : 0; });
    if (rc != 0) return rc;
    if (noltfd < 0) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, function, " %s param error noltfd:%d, addr:%p, alen:%p\n", function, noltfd,
                    static_cast<void *>(addr), static_cast<void *>(len));
        return kInvalid;
    }
    return withConnection(noltfd, function, [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_getpeername(int noltfd, struct sockaddr *addr, int *len) {
    return nameCall(noltfd, addr, len, "nolt_united_getpeername");
}

int nolt_getsockname(int noltfd, struct sockaddr *addr, int *len) {
    return nameCall(noltfd, addr, len, "nolt_united_getsockname");
}

int nolt_getsockopt(int noltfd, int, int, void *value, int *len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    if (noltfd < 0 || value == nullptr || len == nullptr) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_getsockopt",
                    " nolt_united_getsockopt param error noltfd:%d, optname:%p, optlen:%p\n", noltfd, value,
                    static_cast<void *>(len));
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_getsockopt", [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_setsockopt(int noltfd, int, int, const void *value, int len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    if (noltfd < 0 || value == nullptr || len <= 0) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_setsockopt",
                    " nolt_united_getsockopt param error noltfd:%d, optval:%p, optlen:%d\n", noltfd, value, len);
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_setsockopt", [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_getsockstatus(int noltfd) {
    if (!nolt_united_ready()) return NOLT_STATUS_NONEXIST;
    return nolt_united_state_of(noltfd);
}

int nolt_send(int noltfd, const char *data, int len, int) {
    int rc = nolt_flat_gate([&] { return data == nullptr || len <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_recv(int noltfd, char *buf, int len, int) {
    int rc = nolt_flat_gate([&] { return buf == nullptr || len <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_get_traceinfo(int noltfd, nolt_traceinfo_t *trace) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 ? kInvalid : checkPtr(trace); });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_get_actualMSS(int noltfd, int *mss) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 ? kInvalid : checkPtr(mss); });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return kNotBuilt; });
}

int nolt_tlog_info(int noltfd, int, const void *data, int len) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 || data == nullptr || len <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    // No connection carries a tracing object in this library.
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return -NOLT_ERR_INTERNAL; });
}

}  // extern "C"
