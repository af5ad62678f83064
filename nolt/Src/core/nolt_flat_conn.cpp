// The flat interface: calls on one connection. Each checks, finds the
// connection (holding its use until it returns) and hands the work to the
// connection.
#include "common/linux/nolt_log.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_flat_gate.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_id_hash.h"
#include "core/nolt_profile.h"
#include "core/nolt_peer_end.h"
#include "core/nolt_room.h"
#include "core/nolt_send_many.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket_id.h"

namespace {

// Turns calls on an integer id into work on a connection object. A call first passes the gate,
// which tests its arguments and that the library is initialised, and then looks up the connection
// and runs a small lambda on it. Bind and connect calls also create a missing engine, while listen
// and accept refuse to go on without one. A second lookup path, used by the calls at the end,
// reads the id hash directly so that broken or closed connections can still be queried. Errors
// come back as negative codes, and the result of the connection's own function is returned
// unchanged.
constexpr int kInvalid = -NOLT_ERR_INVALID_PARAM;

// A null address or one under 16 bytes is refused, so a length of 15 fails and 16 passes. The
// address family and contents are not looked at here.
int checkAddr(const void *addr, int len) { return addr == nullptr || len < 16 ? kInvalid : 0; }
int checkPtr(const void *p) { return p == nullptr ? kInvalid : 0; }

// Finds the connection (logging the not-found line under `logAs` when
// given) and runs op on it; the lookup's code when it is not there.
template <class Op>
int withConnection(int noltfd, const char *logAs, Op op) {
    // The use is released by the destructor, after op has returned its value. op must therefore
    // not keep the pointer for later unless it takes a hold of its own.
    nolt_conn_use use(noltfd, logAs);
    if (use.get() == nullptr) return use.error();
    return op(use.get());
}

// The connection's engine, created on demand (a new IPv4 UDP socket).
int engineOnDemand(nolt_connection_t *conn) {
    // An engine from an earlier bind or connect is reused, so a bind followed by a connect stays
    // on the same socket.
    if (conn->engine != nullptr) return 0;
    if (nolt_engine_mgnt_create_engine(nolt_united.engine_mgnt, conn) != nullptr) return 0;
    NOLT_LOG(NOLT_LOG_ERROR, " nolt alloc engine %d failed\n", static_cast<int>(conn->id));
    return -NOLT_ERR_INTERNAL;
}

// Engine on demand, then op.
template <class Op>
int withEngine(int noltfd, const char *logAs, Op op) {
    return withConnection(noltfd, logAs, [&](nolt_connection_t *conn) {
        // A failed engine creation ends the call here, so op can rely on an engine being there.
        int rc = engineOnDemand(conn);
        return rc != 0 ? rc : op(conn);
    });
}

// Used by listen and accept, which make no sense on a fresh socket: a connection that was never
// bound gets an error here instead of a new engine. The caller passes its own name so that the log
// line is filed under it.
int needEngine(nolt_connection_t *conn, const char *function) {
    if (conn->engine != nullptr) return 0;
    NOLT_LOG_AS(NOLT_LOG_ERROR, function, " nolt not found engine %d\n", static_cast<int>(conn->id));
    return -NOLT_ERR_INTERNAL;
}

// The name and peer name calls share their checks and their message.
template <class Op>
int nameCall(int noltfd, struct sockaddr *addr, int *len, const char *function, Op op) {
    // Null pointers are refused inside the gate without a log line. The negative id is tested only
    // afterwards, so on a library that is not initialised the caller gets the uninitialised code
    // and not the parameter error.
    int rc = nolt_flat_gate([&] { return addr == nullptr || len == nullptr ? kInvalid : 0; });
    if (rc != 0) return rc;
    if (noltfd < 0) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, function, " %s param error noltfd:%d, addr:%p, alen:%p\n", function, noltfd,
                    static_cast<void *>(addr), static_cast<void *>(len));
        return kInvalid;
    }
    return withConnection(noltfd, function, [&](nolt_connection_t *conn) { return op(conn, addr, len); });
}

}  // namespace

extern "C" {

// The returned id is the handle the other calls take. Bad arguments, no free id and a failed
// connection setup all answer -1, whereas an uninitialised library answers its own code through
// the gate. No engine is made yet; that waits for a bind or connect.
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
    // The id is obtained first because the connection is created under it. A negative id must stop
    // here, since the cast to unsigned below would turn it into a large valid-looking number.
    int32_t id = nolt_socket_id_get();
    if (id < 0) return -1;
    nolt_connection_t *conn = nolt_connection_init(nullptr, static_cast<uint32_t>(id));
    return conn != nullptr ? id : -1;
}

int nolt_bind(int noltfd, const struct sockaddr *addr, int len) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, len); });
    if (rc != 0) return rc;
    // Capturing by reference is fine in these lambdas because they run before the call returns; a
    // lambda that was stored or queued would need copies.
    return withEngine(noltfd, "nolt_united_bind",
                      [&](nolt_connection_t *conn) { return nolt_connection_bind(conn, addr, len); });
}

int nolt_bind_host(int noltfd, const char *ip, int port) {
    int rc = nolt_flat_gate([&] { return checkPtr(ip); });
    if (rc != 0) return rc;
    return withEngine(noltfd, "nolt_united_bind_host",
                      [&](nolt_connection_t *conn) { return nolt_connection_bind_host(conn, ip, port); });
}

// Puts the connection on a UDP socket the caller already has. Unlike the other binds it does not
// create an engine on demand, since the engine has to be built around the given descriptor.
int nolt_bind_udp(int noltfd, int udpsock) {
    int rc = nolt_flat_gate([&] {
        // Descriptor 0 is refused together with the negative ones.
        if (udpsock > 0) return 0;
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_bind_udp", " nolt_united_bind_udp param error, noltfd:%d, udpsock:%d\n",
                    noltfd, udpsock);
        return kInvalid;
    });
    if (rc != 0) return rc;
    return withConnection(noltfd, "nolt_united_bind_udp", [udpsock](nolt_connection_t *conn) {
        if (conn->engine != nullptr) {
            NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_united_bind_udp", " nolt conn engine not null:%p\n",
                        static_cast<void *>(conn->engine));
            // The pointer is cleared before the old engine is given back, so the connection does
            // not refer to an engine that is being released. The old engine is not restored if the
            // allocation below fails.
            nolt_engine_t *old = conn->engine;
            conn->engine = nullptr;
            nolt_engine_mgnt_dealloc(nolt_united.engine_mgnt, old);
        }
        if (nolt_engine_mgnt_alloc_byfd(nolt_united.engine_mgnt, udpsock, conn) == nullptr) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_bind_udp", " nolt conn engine alloc error:\n");
            return -NOLT_ERR_INTERNAL;
        }
        return 0;
    });
}

int nolt_listen(int noltfd, int backlog) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // The backlog is brought into 1..256 instead of being refused: -5 and 0 become 1, 10 stays 10
    // and 300 becomes 256.
    backlog = backlog <= 0 ? 1 : (backlog > 256 ? 256 : backlog);
    return withConnection(noltfd, "nolt_united_listen", [backlog, noltfd](nolt_connection_t *conn) {
        int rc = needEngine(conn, "nolt_united_listen");
        return rc != 0 ? rc : nolt_engine_listen(conn->engine, noltfd, backlog);
    });
}

int nolt_accept(int noltfd, struct sockaddr *peer, int *len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // peer and len are handed on without a check here, so what a null one means is decided by
    // nolt_engine_accept.
    return withConnection(noltfd, "nolt_united_accept", [&](nolt_connection_t *conn) {
        int rc2 = needEngine(conn, "nolt_united_accept");
        return rc2 != 0 ? rc2 : nolt_engine_accept(conn->engine, noltfd, peer, len);
    });
}

int nolt_connect(int noltfd, const struct sockaddr *addr, int len) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, len); });
    if (rc != 0) return rc;
    // An unbound connection gets its engine here, so a client may connect without calling bind
    // first.
    return withEngine(noltfd, "nolt_united_connect",
                      [&](nolt_connection_t *conn) { return nolt_conn_connect(conn, addr, len); });
}

int nolt_connect_host(int noltfd, const char *ip, int port) {
    int rc = nolt_flat_gate([&] { return checkPtr(ip); });
    if (rc != 0) return rc;
    return withEngine(noltfd, "nolt_united_connect_host",
                      [&](nolt_connection_t *conn) { return nolt_conn_connect_host(conn, ip, port); });
}

int nolt_zero_rtt_connect(int noltfd, const struct sockaddr *addr, int alen, const void *data, int datalen, int flag) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, alen); });
    if (rc != 0) return rc;
    // The limit is inclusive: 65536 bytes pass and 65537 are refused. The test runs before the
    // engine is created, so an oversized request leaves the connection as it was.
    if (datalen > 65536) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_zero_rtt_connect", " %s param error, noltfd:%d, addr:%p, len:%d\n",
                    "nolt_united_zero_rtt_connect", noltfd, static_cast<const void *>(addr), alen);
        return kInvalid;
    }
    return withEngine(noltfd, "nolt_united_zero_rtt_connect", [&](nolt_connection_t *conn) {
        return nolt_conn_zero_rtt_connect(conn, addr, alen, data, datalen, flag);
    });
}

int nolt_zero_rtt_connect_host(int noltfd, const char *ip, int port, const void *data, int datalen, int flag) {
    int rc = nolt_flat_gate([&] { return checkPtr(ip); });
    if (rc != 0) return rc;
    // Only the low 16 bits of the port are tested, so 65536 is refused just like 0. The connection
    // still receives the port as the caller gave it.
    if ((port & 0xFFFF) == 0 || datalen > 65536) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_zero_rtt_connect_host",
                    " %s param error, noltfd:%d, hostip:%p, hport:%d\n", "nolt_united_zero_rtt_connect_host", noltfd,
                    static_cast<const void *>(ip), port & 0xFFFF);
        return kInvalid;
    }
    return withEngine(noltfd, "nolt_united_zero_rtt_connect_host", [&](nolt_connection_t *conn) {
        return nolt_conn_zero_rtt_connect_host(conn, ip, port, data, datalen, flag);
    });
}

int nolt_connect_without_hs(int noltfd, const struct sockaddr *addr, int len) {
    int rc = nolt_flat_gate([&] { return checkAddr(addr, len); });
    if (rc != 0) return rc;
    return withEngine(noltfd, "nolt_united_connect_without_hs",
                      [&](nolt_connection_t *conn) { return nolt_conn_without_hs(conn, addr, len); });
}

int nolt_set_handshakeinfo(int noltfd, nolt_handshake_info_t *info) {
    // The id is tested before the pointer, but both give the same code. With no log name passed
    // below, a connection that is not found is reported only through the return value.
    int rc = nolt_flat_gate([&] { return noltfd < 0 ? kInvalid : checkPtr(info); });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr,
                          [&](nolt_connection_t *conn) { return nolt_conn_set_handshakeinfo(conn, info); });
}

int nolt_link_migration(int noltfd, int udpsock, const struct sockaddr *peer, int len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // These checks sit after the gate and not in it, so the uninitialised code takes precedence
    // over them in both profile orders. The same holds for the other calls that test their
    // arguments after an empty gate.
    if (udpsock <= 0 || peer == nullptr || len < 16) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_link_migration",
                    " nolt_united_linkMigration param error, noltfd:%d, udpsock:%d addr:%p len:%d\n", noltfd, udpsock,
                    static_cast<const void *>(peer), len);
        return kInvalid;
    }
    // No engine is created or demanded at this level; the new socket and peer go straight to the
    // connection.
    return withConnection(noltfd, "nolt_united_link_migration",
                          [&](nolt_connection_t *conn) { return nolt_conn_link_migration(conn, udpsock, peer, len); });
}

// The lookup's use is still held while nolt_connection_close runs, so the connection cannot
// disappear in the middle of its own close.
int nolt_close(int noltfd) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // A connection that was only created leaves the hash at once; the
    // record goes when the last call using it returns.
    return withConnection(noltfd, nullptr, nolt_connection_close);
}

int nolt_getpeername(int noltfd, struct sockaddr *addr, int *len) {
    return nameCall(noltfd, addr, len, "nolt_united_getpeername", nolt_conn_getpeername);
}

int nolt_getsockname(int noltfd, struct sockaddr *addr, int *len) {
    return nameCall(noltfd, addr, len, "nolt_united_getsockname", nolt_conn_getsockname);
}

// The unnamed third argument of the usual socket call is accepted and ignored; optname alone
// selects the option.
int nolt_getsockopt(int noltfd, int, int optname, void *value, int *len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // A negative room is refused before anything is written; 0 means "room
    // for the value".
    if (noltfd < 0 || value == nullptr || len == nullptr || *len < 0) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_getsockopt",
                    " nolt_united_getsockopt param error noltfd:%d, optname:%p, optlen:%p\n", noltfd, value,
                    static_cast<void *>(len));
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_getsockopt", [&](nolt_connection_t *conn) {
        return nolt_conn_getsockopt(conn, optname, value, len);
    });
}

int nolt_setsockopt(int noltfd, int, int optname, const void *value, int len) {
    int rc = nolt_flat_gate();
    if (rc != 0) return rc;
    // Unlike the getter, a length of 0 is refused here, because a value to be set must have some
    // bytes.
    if (noltfd < 0 || value == nullptr || len <= 0) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_setsockopt",
                    " nolt_united_getsockopt param error noltfd:%d, optval:%p, optlen:%d\n", noltfd, value, len);
        return kInvalid;
    }
    return withConnection(noltfd, "nolt_united_setsockopt", [&](nolt_connection_t *conn) {
        return nolt_conn_setsockopt(conn, optname, value, len);
    });
}

// Bypasses the gate because the result is a state and not an error code. A library that is not
// initialised therefore reports the connection as nonexistent instead of returning a negative
// error.
int nolt_getsockstatus(int noltfd) {
    if (!nolt_united_ready()) return NOLT_STATUS_NONEXIST;
    return nolt_united_state_of(noltfd);
}

// An empty send is an argument error, not a successful send of 0 bytes. A missing connection is
// not logged, which keeps a caller that goes on sending after a close from filling the log.
int nolt_send(int noltfd, const char *data, int len, int flags) {
    int rc = nolt_flat_gate([&] { return data == nullptr || len <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr,
                          [&](nolt_connection_t *conn) { return nolt_connection_send(conn, data, len, flags); });
}

// A buffer without room is refused up front, so a 0 from this call cannot be caused by a zero
// length.
int nolt_recv(int noltfd, char *buf, int len, int flags) {
    int rc = nolt_flat_gate([&] { return buf == nullptr || len <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr,
                          [&](nolt_connection_t *conn) { return nolt_connection_recv(conn, buf, len, flags); });
}

int nolt_get_traceinfo(int noltfd, nolt_traceinfo_t *trace) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 ? kInvalid : checkPtr(trace); });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr,
                          [&](nolt_connection_t *conn) { return nolt_conn_get_traceinfo(conn, trace); });
}

// The value is delivered through mss; the return value only tells whether the call worked.
int nolt_get_actualMSS(int noltfd, int *mss) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 ? kInvalid : checkPtr(mss); });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [&](nolt_connection_t *conn) { return nolt_conn_get_actual_mss(conn, mss); });
}

// Never succeeds. The lookup still runs, so a caller can tell an unknown connection, which gives
// the lookup's code, from a known one, which gives the internal error.
int nolt_tlog_info(int noltfd, int, const void *data, int len) {
    int rc = nolt_flat_gate([&] { return noltfd < 0 || data == nullptr || len <= 0 ? kInvalid : 0; });
    if (rc != 0) return rc;
    // No connection carries a tracing object in this library.
    return withConnection(noltfd, nullptr, [](nolt_connection_t *) { return -NOLT_ERR_INTERNAL; });
}

}  // extern "C"

namespace {

// Finds the connection in any state (a broken or closed one too) and runs
// op on it; -2010 when it is not there.
template <class Op>
int withConnectionInAnyState(int noltfd, Op op) {
    // These calls skip the gate, so the missing hash stands in for the initialised test.
    nolt_id_hash_t *hash = nolt_united.socket_hash;
    if (hash == nullptr) return -NOLT_ERR_UNINITIALIZED;
    nolt_connection_t *conn = nullptr;
    {
        // Finding the node and taking the hold must happen under one lock. If the lock were
        // dropped in between, another thread could release the connection before it is held.
        nolt_lock_guard guard(hash->lock);
        nolt_id_hash_node_t *node = nolt_id_hash_find(hash, noltfd);
        // A node without a connection counts as not found.
        if (node != nullptr && node->conn != nullptr) {
            conn = node->conn;
            nolt_connection_hold(conn);
        }
    }
    if (conn == nullptr) return -NOLT_ERR_CONN_NOT_FOUND;
    // op runs after the hash lock is released, so it may take its time or take other locks without
    // blocking lookups. Its result is saved first because the connection may be gone after the put
    // below.
    const int rc = op(conn);
    nolt_connection_put(conn);
    return rc;
}

}  // namespace

// Works on a broken or closed connection too and answers 0 whenever the connection is found.
int nolt_set_room_notify(int noltfd, void (*notify)(void *), void *context) {
    return withConnectionInAnyState(noltfd, [&](nolt_connection_t *conn) {
        nolt_connection_set_room_notify(conn, notify, context);
        return 0;
    });
}

int nolt_send_many(int noltfd, const char *const *data, const int *len, int count, int flags) {
    int rc = nolt_flat_gate([&] {
        if (data == nullptr || len == nullptr || count <= 0) return kInvalid;
        // The whole batch is checked before any of it is handed over, so one bad entry refuses the
        // call with nothing sent. With lengths 5, 0 and 7 the second entry fails and the first is
        // not sent either.
        for (int i = 0; i < count; ++i) {
            if (data[i] == nullptr || len[i] <= 0) return kInvalid;
        }
        return 0;
    });
    if (rc != 0) return rc;
    return withConnection(noltfd, nullptr, [&](nolt_connection_t *conn) {
        return nolt_connection_send_many(conn, data, len, count, flags);
    });
}

// Has three outcomes: 1 for yes, 0 for no and a negative code when there is no connection to ask.
// Callers must compare with 1 or test for a positive value, since an error is also nonzero.
int nolt_peer_said_goodbye(int noltfd) {
    return withConnectionInAnyState(noltfd,
                                    [](nolt_connection_t *conn) { return nolt_connection_peer_gone(conn) ? 1 : 0; });
}

int nolt_peer_refusals(int noltfd) {
    return withConnectionInAnyState(noltfd, [](nolt_connection_t *conn) {
        // The counter is read once, so the comparison and the returned value use the same number
        // even while it is being raised.
        const uint32_t refusals = conn->peer_refusals.load();
        // The count is capped so that a large one cannot turn negative and be taken for an error:
        // 3000000000 is returned as 2147483647.
        return refusals > INT32_MAX ? INT32_MAX : static_cast<int>(refusals);
    });
}
