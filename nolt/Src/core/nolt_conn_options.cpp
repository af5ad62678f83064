// Connection options built so far: the send buffer (1, set and get), the
// link class (4), the free send-buffer bytes (6, get) and the handshake
// settings (3, 5, 9, 10, 11, 16: set). The others answer -1002 until their
// module exists.
#include <string.h>

#include "common/linux/nolt_log.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

namespace {
constexpr int kShort = -NOLT_ERR_INVALID_PARAM;
constexpr int kUnknown = -NOLT_ERR_NOT_IMPLEMENTED;
enum {
    kOptSndbuf = 1,
    kOptRzMode = 3,
    kOptLinkPriority = 4,
    kOptMss = 5,
    kOptSndbufAvail = 6,
    kOptLinkId = 9,
    kOptHsPadding = 10,
    kOptHsMssNego = 11,
    kOptConnectTimeout = 16
};
enum { kMinMss = 92, kMaxMss = 1452 };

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

bool beforeConnect(const nolt_connection_t *conn) {
    int state = conn->state;
    return state == NOLT_STATUS_INIT || state == NOLT_STATUS_OPENED;
}

// A setting that is taken only before connect or listen: -1 and the warning after.
bool tooLate(const nolt_connection_t *conn, const char *text) {
    if (beforeConnect(conn)) return false;
    NOLT_LOG(NOLT_LOG_WARN, text, conn->name);
    return true;
}

void setMode(nolt_connection_t *conn, uint32_t bit, bool on) {
    if (on) {
        conn->mode |= bit;
    } else {
        conn->mode &= ~bit;
    }
}

// Options 3, 5, 9, 10, 11 and 16; kUnknown for the others.
int setHandshakeOption(nolt_connection_t *conn, int option, const void *value, int len) {
    static const char kLinkLate[] = " %s connection set link ID should be before connect or listen.\n";
    int v = 0;
    switch (option) {
        case kOptRzMode:
            if (readInt(value, len, &v) != 0) return kShort;
            if (!beforeConnect(conn)) return -(NOLT_ERR_LINK_STATE_BASE + conn->state.load());
            conn->rendezvous = v != 0 ? 1 : 0;
            return 0;
        case kOptMss: {
            if (readInt(value, len, &v) != 0) return kShort;
            if (tooLate(conn, " %s nolt_set_mss should be before connect or listen\n")) return -1;
            if (v < kMinMss) {
                NOLT_LOG(NOLT_LOG_WARN, " %s nolt_set_mss invalid param %d\n", conn->name, v);
                return -1;
            }
            int effective = v > kMaxMss ? kMaxMss : v;
            conn->mss = effective;
            NOLT_LOG(NOLT_LOG_INFO, " %s nolt_set_mss value=%d, effective=%d\n", conn->name, v, effective);
            return 0;
        }
        case kOptLinkId: {
            uint32_t ids[2];
            if (len < static_cast<int>(sizeof(ids))) return kShort;
            memcpy(ids, value, sizeof(ids));
            if (tooLate(conn, kLinkLate)) return -1;
            conn->srcid = ids[0];
            conn->dstid = ids[1];
            NOLT_LOG(NOLT_LOG_WARN, " %s connection link srcid:%u, dstid:%u\n", conn->name, ids[0], ids[1]);
            return 0;
        }
        case kOptHsPadding:
            if (readInt(value, len, &v) != 0) return kShort;
            if (tooLate(conn, kLinkLate)) return -1;
            conn->handshake_padding = v > 0 ? 1 : 0;
            return 0;
        case kOptHsMssNego:
            if (readInt(value, len, &v) != 0) return kShort;
            if (tooLate(conn, " %s connection set mss negotiate should be before connect or listen.\n")) return -1;
            setMode(conn, NOLT_MODE_MSS_NEGO, v > 0);
            return 0;
        case kOptConnectTimeout:
            if (readInt(value, len, &v) != 0 || v <= 0) return kShort;
            conn->connect_timeout_s = v;
            return 0;
        default:
            return kUnknown;
    }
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
    if (option > nolt_profile()->max_socket_option) return kUnknown;
    return setHandshakeOption(conn, option, value, len);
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
