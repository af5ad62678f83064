// The connection record's life: creation with its defaults and the use
// count that decides when it is freed.
#include <stdio.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_sync.h"
#include "common/linux/nolt_thread.h"
#include "core/nolt_internal.h"
#include "core/nolt_united.h"

nolt_connection_t *nolt_connection_new(uint32_t id) {
    auto *conn = nolt_calloc_one<nolt_connection_t>();
    if (conn == nullptr) return nullptr;
    conn->id = id;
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
    conn->version = nolt_version();
    conn->use_count = 1;
    snprintf(conn->name, sizeof(conn->name), "[cid_%d_did_%d]", static_cast<int>(id), 0);
    return conn;
}

void nolt_connection_hold(nolt_connection_t *conn) { nolt_atomic_inc(&conn->use_count); }

void nolt_connection_put(nolt_connection_t *conn) {
    if (nolt_atomic_dec(&conn->use_count) == 0) nolt_connection_release_impl(conn);
}

void nolt_connection_release_impl(nolt_connection_t *conn) { nolt_free(conn); }
