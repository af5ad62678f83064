// Connection options: set and get. A value shorter than its type is
// refused before anything is read; options that may change a connected
// connection write the transfer manager's fields under its main lock.
#include <string.h>

#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_link_priority.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {
// Checks option values, applies them to a connection and reads them back. nolt_conn_setsockopt
// turns away broken or closed connections and option numbers above the profile's limit, then
// offers the option to one stage after another: the text and path-MTU options, the handshake
// settings, and last the setters found by intSetter. Numeric values are copied out after a length
// check, so the caller's buffer needs no alignment. Failures come back as negative error codes, or
// as -1 with a logged warning when a value or its timing is refused.
constexpr int kShort = -NOLT_ERR_INVALID_PARAM;
constexpr int kUnknown = -NOLT_ERR_NOT_IMPLEMENTED;
enum { kMinMss = 92, kMaxMss = 1452 };

// The option-12 value: enable, then the path-MTU packet count.
struct PmtuValue {
    int32_t enable;
    uint16_t packets;
    uint16_t unused;
};
// The size matters because setDplpmtud may read the four bytes at offset 4 as one word instead of
// as packets.
static_assert(sizeof(PmtuValue) == 8, "option 12 is 8 bytes");

// Bytes beyond the first int are ignored, and *out stays untouched when the value is too short.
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

// A listening connection already counts as started.
bool beforeConnect(const nolt_connection_t *conn) {
    int state = conn->state;
    return state == NOLT_STATUS_INIT || state == NOLT_STATUS_OPENED;
}

// Refuses (-1) with the warning when the connection has started.
int needBeforeConnect(const nolt_connection_t *conn, const char *tooLate) {
    // The text is used as a log format, so it must take exactly one string, the connection's name.
    if (beforeConnect(conn)) return 0;
    NOLT_LOG(NOLT_LOG_WARN, tooLate, nolt_conn_name(conn));
    return -1;
}

int invalid(const nolt_connection_t *conn) {
    NOLT_LOG(NOLT_LOG_WARN, " %s invalid param\n", nolt_conn_name(conn));
    return -1;
}

void setMode(nolt_connection_t *conn, uint32_t bit, bool on) {
    if (on) {
        // An atomic change of one bit, so a concurrent change to another mode bit is not lost.
        conn->mode.fetch_or(bit);
    } else {
        conn->mode.fetch_and(~bit);
    }
}

int setSndbuf(nolt_connection_t *conn, int v) {
    if (v <= 0) return invalid(conn);
    // The byte size becomes whole packets, capped by the window and by 4096. With an MSS of 1400
    // and a window of 4096, 1,000,000 bytes give 714 packets, and 10,000,000 give 7142, cut to
    // 4096.
    int packets = v / conn->mss;
    if (packets > conn->max_window) packets = conn->max_window;
    if (packets > 4096) packets = 4096;
    nolt_lock_guard guard(conn->bufmgnt->lock);
    conn->sndbuf_bytes = v;
    conn->sndbuf_packets = packets;
    // A size below one MSS yields 0 packets; the transfer manager then keeps the capacity it had.
    if (packets > 0) nolt_bufmgnt_set_capacity(conn->bufmgnt, packets);
    return 0;
}

int setRcvbuf(nolt_connection_t *conn, int v) {
    if (v <= 0) return invalid(conn);
    nolt_lock_guard guard(conn->bufmgnt->lock);
    conn->rcvbuf_bytes = v;
    return 0;
}

int setLinkPriority(nolt_connection_t *conn, int v) {
    int cls = v != 0 ? NOLT_LINK_CLASS_HIGH : NOLT_LINK_CLASS_LOW;
    // Setting the same class again leaves the connection's place in its group alone.
    if (cls == conn->lp_class) return 0;
    // Taken out while lp_class still holds the old class; a connected link is then inserted under
    // the new one. In other states only the class is recorded here.
    nolt_link_priority_erase(nolt_united.link_priority, conn);
    conn->lp_class = cls;
    if (conn->state == NOLT_STATUS_CONNECTED) {
        nolt_link_priority_insert(nolt_united.link_priority, nolt_united.socket_hash, conn);
    }
    return 0;
}

int setDataPriority(nolt_connection_t *conn, int v) {
    int setting = v != 0 ? 1 : 2;
    {
        nolt_lock_guard guard(conn->bufmgnt->lock);
        conn->data_priority = setting;
        // Replaces the low two bits and keeps the rest, among them the FEC bits set by
        // setFecCodec: settings 0x9 with v = 0 becomes 0xA.
        conn->capability.settings = (conn->capability.settings & ~0x3u) | static_cast<uint32_t>(setting);
    }
    NOLT_LOG(NOLT_LOG_INFO, " %s connection set data priority[%d].\n", nolt_conn_name(conn), setting);
    return 0;
}

int setDplpmtud(nolt_connection_t *conn, const void *value, int len) {
    if (len < static_cast<int>(sizeof(PmtuValue))) return kShort;
    PmtuValue v;
    memcpy(&v, value, sizeof(v));
    // Comes after the length check, so a short value gets kShort even on a started connection.
    int rc = needBeforeConnect(conn, " %s connection set dplpmtud enable should be before connect or listen.\n");
    if (rc != 0) return rc;
    setMode(conn, NOLT_MODE_DPLPMTUD, v.enable != 0);
    const nolt_profile_t *p = nolt_profile();
    if (p->opt12_count_whole_word) {
        // The older revision reads the whole second word; 0 keeps the count.
        int32_t count;
        // The two revisions differ when the last two bytes are not zero: on a little-endian
        // machine 1E 00 01 00 counts as 65566 here, but as 30 in the other branch.
        memcpy(&count, static_cast<const char *>(value) + 4, sizeof(count));
        if (count != 0) conn->pmtu_packets = count;
    } else {
        // Here a count of 0 is stored as it is.
        conn->pmtu_packets = v.packets;
    }
    if (p->logs_option_success) {
        NOLT_LOG(NOLT_LOG_INFO, " %s set sockopt dplpmtud enable:%u, pktcnt:%u\n", nolt_conn_name(conn),
                 static_cast<unsigned>(v.enable != 0), static_cast<unsigned>(v.packets));
    }
    return 0;
}

int setDplpmtudAdaptive(nolt_connection_t *conn, int v) {
    // A negative value is refused, whereas setFastRetransmission takes it as off.
    if (v < 0) return invalid(conn);
    int rc = needBeforeConnect(conn, " %s connection set dplpmtud pktcnt should be before connect or listen.\n");
    if (rc != 0) return rc;
    setMode(conn, NOLT_MODE_DPLPMTUD_ADAPTIVE, v > 0);
    return 0;
}

int setFastRetransmission(nolt_connection_t *conn, int v) {
    int rc = needBeforeConnect(conn, " %s connection set fast retransmission should be before connect or listen.\n");
    if (rc != 0) return rc;
    setMode(conn, NOLT_MODE_FAST_RETX, v > 0);
    NOLT_LOG(NOLT_LOG_WARN, " %s connection set fast retransmission.\n", nolt_conn_name(conn));
    return 0;
}

int setFecCodec(nolt_connection_t *conn, int v) {
    // Clears bit 0x4 and sets 0x8 whatever v is, leaving the priority bits alone: 0x5 becomes 0x9.
    conn->capability.settings = (conn->capability.settings & ~0x4u) | 0x8u;
    conn->fec_state = 2;
    NOLT_LOG(NOLT_LOG_INFO, " %s connection set fec codec[%d].\n", nolt_conn_name(conn), v);
    return 0;
}

// Options 3, 5, 9, 10, 11 and 16 (the handshake's settings); kUnknown for the others.
int setHandshakeOption(nolt_connection_t *conn, int option, const void *value, int len) {
    static const char kLinkLate[] = " %s connection set link ID should be before connect or listen.\n";
    int v = 0;
    switch (option) {
        case NOLT_OPT_RZMODE:
            if (readInt(value, len, &v) != 0) return kShort;
            // Too late is answered with the link-state code here, not with the -1 and warning of
            // needBeforeConnect.
            if (!beforeConnect(conn)) return -(NOLT_ERR_LINK_STATE_BASE + conn->state.load());
            conn->rendezvous = v != 0 ? 1 : 0;
            return 0;
        case NOLT_OPT_MSS: {
            if (readInt(value, len, &v) != 0) return kShort;
            const nolt_profile_t *p = nolt_profile();
            if (needBeforeConnect(conn, p->text_mss_too_late) != 0) return -1;
            if (v < kMinMss) {
                NOLT_LOG(NOLT_LOG_WARN, p->text_mss_below_min, nolt_conn_name(conn), v);
                return -1;
            }
            // The limits work differently: 91 is refused above, while 9000 is accepted and lowered
            // to 1452, which is also what a later get reports.
            int effective = v > kMaxMss ? kMaxMss : v;
            conn->mss = effective;
            if (p->logs_option_success) {
                NOLT_LOG(NOLT_LOG_INFO, " %s nolt_set_mss value=%d, effective=%d\n", nolt_conn_name(conn), v, effective);
            }
            return 0;
        }
        case NOLT_OPT_LINK_ID: {
            uint32_t ids[2];
            if (len < static_cast<int>(sizeof(ids))) return kShort;
            memcpy(ids, value, sizeof(ids));
            if (needBeforeConnect(conn, kLinkLate) != 0) return -1;
            conn->srcid = ids[0];
            conn->dstid = ids[1];
            NOLT_LOG(NOLT_LOG_WARN, " %s connection link srcid:%u, dstid:%u\n", nolt_conn_name(conn), ids[0], ids[1]);
            return 0;
        }
        case NOLT_OPT_HS_PADDING:
            if (readInt(value, len, &v) != 0) return kShort;
            if (needBeforeConnect(conn, kLinkLate) != 0) return -1;
            conn->handshake_padding = v > 0 ? 1 : 0;
            return 0;
        case NOLT_OPT_HS_MSS_NEGO:
            if (readInt(value, len, &v) != 0) return kShort;
            if (needBeforeConnect(conn, " %s connection set mss negotiate should be before connect or listen.\n") != 0) {
                return -1;
            }
            setMode(conn, NOLT_MODE_MSS_NEGO, v > 0);
            return 0;
        case NOLT_OPT_CONNECT_TIMEOUT:
            // Zero and negative timeouts share the code for a short value. The state is not
            // checked, so a connection that has started takes the option too.
            if (readInt(value, len, &v) != 0 || v <= 0) return kShort;
            conn->connect_timeout_s = v;
            return 0;
        default:
            // Not yet a failure: the caller goes on to the one-int setters.
            return kUnknown;
    }
}

using IntSetter = int (*)(nolt_connection_t *, int);

// The setter of an option whose value is one int, or null.
IntSetter intSetter(int option) {
    switch (option) {
        case NOLT_OPT_SNDBUF:
            return setSndbuf;
        case NOLT_OPT_RCVBUF:
            return setRcvbuf;
        case NOLT_OPT_LINK_PRIORITY:
            return setLinkPriority;
        case NOLT_OPT_DATA_PRIORITY:
            return setDataPriority;
        case NOLT_OPT_DPLPMTUD_ADAPTIVE:
            return setDplpmtudAdaptive;
        case NOLT_OPT_FAST_RETRANSMISSION:
            return setFastRetransmission;
        case NOLT_OPT_FEC_CODEC:
            return setFecCodec;
        default:
            return nullptr;
    }
}

// Writes `count` ints when the caller's room allows: a negative *len or a
// positive one below the size is refused, 0 is taken as room for the value.
int writeInts(void *value, int *len, const int *v, int count) {
    int size = count * static_cast<int>(sizeof(int));
    // Two ints need 8 bytes: a *len of 4 is refused, while 0, 8 and 16 pass and become 8. With 0
    // the caller must still have provided the full size.
    if (*len < 0 || (*len > 0 && *len < size)) return kShort;
    memcpy(value, v, static_cast<size_t>(size));
    *len = size;
    return 0;
}

}  // namespace

int nolt_conn_setsockopt(nolt_connection_t *conn, int option, const void *value, int len) {
    if (int rc = refusedState(conn)) return rc;
    // Only setting is limited by the profile; nolt_conn_getsockopt has no such check.
    if (option > nolt_profile()->max_socket_option) return kUnknown;
    if (option == NOLT_OPT_TLOG) {
        // The text need not end in a NUL: no more than len bytes are read.
        NOLT_LOG(NOLT_LOG_INFO, " %s connection set tlog len:%d, devid[%.*s].\n", nolt_conn_name(conn), len, len,
                 static_cast<const char *>(value));
        return 0;
    }
    if (option == NOLT_OPT_DPLPMTUD) return setDplpmtud(conn, value, len);
    int rc = setHandshakeOption(conn, option, value, len);
    // Any other result is final, so a handshake option refused for its value or timing never
    // reaches the setters below.
    if (rc != kUnknown) return rc;
    IntSetter set = intSetter(option);
    if (set == nullptr) return kUnknown;
    int v = 0;
    // Read only once a setter is found: an unknown option gets kUnknown even when its value is
    // short.
    if (readInt(value, len, &v) != 0) return kShort;
    return set(conn, v);
}

int nolt_conn_getsockopt(nolt_connection_t *conn, int option, void *value, int *len) {
    if (int rc = refusedState(conn)) return rc;
    // One read of the atomic word serves the whole call.
    uint32_t mode = conn->mode;
    switch (option) {
        case NOLT_OPT_SNDBUF: {
            // Computed from whole packets, so it can be less than what was set: 1,000,000 bytes at
            // an MSS of 1400 read back as 714 * 1400 = 999,600.
            int v = conn->mss * conn->sndbuf_packets;
            return writeInts(value, len, &v, 1);
        }
        case NOLT_OPT_RCVBUF:
            return writeInts(value, len, &conn->rcvbuf_bytes, 1);
        case NOLT_OPT_RZMODE: {
            int v = conn->rendezvous;
            return writeInts(value, len, &v, 1);
        }
        case NOLT_OPT_MSS:
            return writeInts(value, len, &conn->mss, 1);
        case NOLT_OPT_SNDBUF_AVAIL: {
            int v = nolt_bufmgnt_send_room(conn->bufmgnt);
            return writeInts(value, len, &v, 1);
        }
        case NOLT_OPT_DPLPMTUD: {
            // Same 8 bytes as the value that is set, with enable reduced to 0 or 1 and the count
            // as a full int.
            int v[2] = {(mode & NOLT_MODE_DPLPMTUD) != 0, conn->pmtu_packets};
            return writeInts(value, len, v, 2);
        }
        case NOLT_OPT_DPLPMTUD_ADAPTIVE: {
            int v = (mode & NOLT_MODE_DPLPMTUD_ADAPTIVE) != 0;
            return writeInts(value, len, &v, 1);
        }
        default:
            // Options that can be set but not read, such as the link priority, end here too.
            return kUnknown;
    }
}
