// Connection options built so far: the send buffer (1, set and get), the
// link class (4) and the free send-buffer bytes (6, get). The others
// answer -1002 until their module exists.
#include <string.h>

#include "common/linux/nolt_log.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_united.h"

namespace {
constexpr int kShort = -NOLT_ERR_INVALID_PARAM;
constexpr int kUnknown = -NOLT_ERR_NOT_IMPLEMENTED;
enum { kOptSndbuf = 1, kOptLinkPriority = 4, kOptSndbufAvail = 6 };

int readInt(const void *value, int len, int *out) {
    if (len < static_cast<int>(sizeof(int))) return kShort;
    memcpy(out, value, sizeof(int));
    return 0;
}

// A broken or closed connection takes no options: -2006 / -2008.
int refusedState(const nolt_connection_t *conn) {
    int state = conn->state;
    if (state == NOLT_STATUS_BROKEN || state == NOLT_STATUS_CLOSED) return -(NOLT_ERR_LINK_STATE_BASE + state);
    return 0;
}

void writeInt(void *value, int *len, int v) {
    memcpy(value, &v, sizeof(int));
    *len = sizeof(int);
}
}  // namespace

int nolt_conn_setsockopt(nolt_connection_t *conn, int option, const void *value, int len) {
    if (int rc = refusedState(conn)) return rc;
    int v = 0;
    if (option == kOptSndbuf) {
        if (readInt(value, len, &v) != 0) return kShort;
        if (v <= 0) {
            NOLT_LOG(NOLT_LOG_WARN, " %s invalid param\n", conn->name);
            return -1;
        }
        int packets = v / conn->mss;
        if (packets > conn->max_window) packets = conn->max_window;
        if (packets > 4096) packets = 4096;
        conn->sndbuf_bytes = v;
        conn->sndbuf_packets = packets;
        if (packets > 0) nolt_bufmgnt_set_capacity(conn->bufmgnt, packets);
        return 0;
    }
    if (option == kOptLinkPriority) {
        if (readInt(value, len, &v) != 0) return kShort;
        int cls = v != 0 ? NOLT_LINK_CLASS_HIGH : NOLT_LINK_CLASS_LOW;
        if (cls == conn->lp_class) return 0;
        nolt_link_priority_erase(nolt_united.link_priority, conn);
        conn->lp_class = cls;
        if (conn->state == NOLT_STATUS_CONNECTED) {
            nolt_link_priority_insert(nolt_united.link_priority, nolt_united.socket_hash, conn);
        }
        return 0;
    }
    return kUnknown;
}

int nolt_conn_getsockopt(nolt_connection_t *conn, int option, void *value, int *len) {
    if (int rc = refusedState(conn)) return rc;
    if (*len < static_cast<int>(sizeof(int))) return kShort;
    if (option == kOptSndbuf) {
        writeInt(value, len, conn->mss * conn->sndbuf_packets);
        return 0;
    }
    if (option == kOptSndbufAvail) {
        writeInt(value, len, nolt_bufmgnt_send_room(conn->bufmgnt));
        return 0;
    }
    return kUnknown;
}
