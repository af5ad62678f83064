// Vornex::Ryts: the socket-style names over the flat interface.
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "Memory/Packet.h"
#include "common/linux/nolt_clock.h"
#include "nolt/nolt.h"
#include "nolt/ryts.h"

namespace Vornex {
namespace Ryts {

namespace {

// Gives the socket-style calls their behaviour by passing them to the flat nolt_* functions, most
// of them unchanged. Options go through a translation table first, and the flat answers for
// states, epoll records and trace data are rewritten into this interface's types. The packet
// overloads of send and recv wrap the same flat calls but turn a result of 0 into -1. The only
// state kept here is the start time that perfmon measures from; sockets and epoll sets are known
// just by the ids passed through.
constexpr int kInvalid = -NOLT_ERR_INVALID_PARAM;
constexpr int kIpUdpHeaders = 20 + 8;  // counted by RYTS_MSS, not by the library's MSS
constexpr int kPacketRoom = 1500;

// These numbers are passed to nolt_setsockopt and nolt_getsockopt as they stand. They start at 1,
// which leaves 0 free as flatOption's answer for "no such option".
enum FlatOption { kSndbuf = 1, kRcvbuf = 2, kRzmode = 3, kLinkPriority = 4, kMss = 5, kSndbufAvail = 6, kDataPriority = 7 };

// The flat option behind a Ryts option both set and get know; 0 for none.
int flatOption(int opt) {
    switch (opt) {
    case RYTS_MSS: return kMss;
    case RYTS_SNDBUF: return kSndbuf;
    case RYTS_RCVBUF: return kRcvbuf;
    case RYTS_RENDEZVOUS: return kRzmode;
    case RYTS_LINK_PRIORITY: return kLinkPriority;
    // RYTS_STATE, RYTS_SNDBUF_AVAIL and RYTS_DATA_PRIORITY also land here, because each works in
    // one direction only and its caller handles it separately.
    default: return 0;
    }
}

int startWith(int threads) {
    // Zeroing the whole record first means every setting other than the thread count reaches the
    // library as 0.
    nolt_init_config_t config = {};
    config.thread_count = threads;
    return nolt_initialization(&config);
}

// The trace record's fields perfmon reads (byte offsets of nolt_traceinfo_t).
struct TraceFields {
    int32_t sent, retransmitted, received;
    double sendRate, recvRate;
};

int readTrace(int noltfd, TraceFields *out) {
    // The flat call fills this buffer as if it were its own record, so it is aligned for the
    // doubles inside. The last field read ends at byte 104 of the 200.
    alignas(8) unsigned char raw[200] = {};
    int rc = nolt_get_traceinfo(noltfd, reinterpret_cast<nolt_traceinfo_t *>(raw));
    // On failure *out stays uninitialised, so callers must check the result before reading any
    // field.
    if (rc != 0) return rc;
    memcpy(&out->sent, raw + 0, 4);
    memcpy(&out->retransmitted, raw + 4, 4);
    memcpy(&out->received, raw + 12, 4);
    memcpy(&out->sendRate, raw + 88, 8);
    memcpy(&out->recvRate, raw + 96, 8);
    return 0;
}

// The record's layout is part of the interface (natural alignment).
static_assert(offsetof(CPerfMon, packetsReceived) == 24, "CPerfMon layout");
// Padding decides these offsets: zero1 ends at 40 + 28 = 68, and the next int64_t moves up to 72.
// Adding or resizing a field shifts what callers already compiled against the record will read.
static_assert(offsetof(CPerfMon, zero2) == 72, "CPerfMon layout");
static_assert(offsetof(CPerfMon, packetsRetransmitted) == 88, "CPerfMon layout");
static_assert(offsetof(CPerfMon, sendRateKbps) == 112, "CPerfMon layout");
static_assert(offsetof(CPerfMon, zero7) == 176, "CPerfMon layout");
static_assert(offsetof(CPerfMon, untouched) == 184, "CPerfMon layout");
static_assert(sizeof(CPerfMon) == 208, "CPerfMon layout");

// Makes the first perfmon call set the start time exactly once, even when several threads arrive
// together; the others wait until it is written.
std::once_flag g_perfmonStartOnce;
uint64_t g_perfmonStartMs = 0;

}  // namespace

int startup() { return startWith(2); }

int startupEx(unsigned int threads, int, int, int) { return startWith(static_cast<int>(threads)); }

int cleanup() { return nolt_deinitialization(); }

int socket(int domain, int type, int protocol) { return nolt_socket(domain, type, protocol); }

int mpsocket(int domain, int type, int protocol) { return nolt_socket(domain, type, protocol); }

int bind(int noltfd, const sockaddr *addr, int len) { return nolt_bind(noltfd, addr, len); }

int bind2(int noltfd, int udpsock) { return nolt_bind_udp(noltfd, udpsock); }

int listen(int noltfd, int backlog) { return nolt_listen(noltfd, backlog); }

int accept(int noltfd, sockaddr *peer, int *len) { return nolt_accept(noltfd, peer, len); }

int connect(int noltfd, const sockaddr *addr, int len) { return nolt_connect(noltfd, addr, len); }

int close(int noltfd) { return nolt_close(noltfd); }

int getpeername(int noltfd, sockaddr *addr, int *len) { return nolt_getpeername(noltfd, addr, len); }

int getsockname(int noltfd, sockaddr *addr, int *len) { return nolt_getsockname(noltfd, addr, len); }

int setsockopt(int noltfd, int level, RYTSOpt opt, const void *value, int len) {
    // Both options are rebuilt as an int before the flat call, so the length handed on is
    // sizeof(int) and not the caller's len.
    if (opt == RYTS_MSS || opt == RYTS_DATA_PRIORITY) {
        // These two read the caller's value themselves: check it first.
        if (value == nullptr || len < (opt == RYTS_MSS ? 4 : 1)) return kInvalid;
        int v = 0;
        if (opt == RYTS_MSS) {
            memcpy(&v, value, sizeof(v));
            // An Ethernet-sized 1500 becomes 1472. Values too close to INT_MIN are pinned there,
            // since subtracting 28 from them would overflow a signed int.
            v = v < INT_MIN + kIpUdpHeaders ? INT_MIN : v - kIpUdpHeaders;
        } else {
            v = *static_cast<const unsigned char *>(value) != 0 ? 1 : 0;
        }
        return nolt_setsockopt(noltfd, level, opt == RYTS_MSS ? kMss : kDataPriority, &v, sizeof(v));
    }
    int flat = flatOption(opt);
    // The get-only options end here as well, so setting RYTS_STATE reports success and changes
    // nothing.
    if (flat == 0) return 0;  // unmapped: nothing is set
    return nolt_setsockopt(noltfd, level, flat, value, len);
}

int getsockopt(int noltfd, int level, RYTSOpt opt, void *value, int *len) {
    if (value == nullptr || len == nullptr) return -1;
    if (opt == RYTS_STATE) {
        // This branch returns 0 even for an unknown descriptor; the caller then finds
        // RYTS_NONEXIST (9) in value.
        int state = getsockstate(noltfd);
        memcpy(value, &state, sizeof(state));
        *len = sizeof(state);
        return 0;
    }
    int flat = opt == RYTS_SNDBUF_AVAIL ? kSndbufAvail : flatOption(opt);
    if (flat == 0) return -1;
    // The caller's incoming *len is never read, so value must have room for the option whatever
    // length was passed in.
    int written = 0;  // the flat call takes a length of 0 as room for the value
    int rc = nolt_getsockopt(noltfd, level, flat, value, &written);
    *len = written;
    return rc;
}

int send(int noltfd, const char *data, int len, int flags) { return nolt_send(noltfd, data, len, flags); }

int send(int noltfd, Vornex::Memory::CPacket &packet, int flags) {
    size_t size = packet.size();
    // The flat call takes an int length; a larger size would change its value in the cast below.
    if (size > static_cast<size_t>(INT_MAX)) return kInvalid;
    int rc = nolt_send(noltfd, reinterpret_cast<const char *>(packet.getBuffer()), static_cast<int>(size), flags);
    return rc == 0 ? -1 : rc;  // nothing queued (for instance while connecting)
}

int recv(int noltfd, char *buf, int len, int flags) { return nolt_recv(noltfd, buf, len, flags); }

int recv(int noltfd, Vornex::Memory::CPacket &packet, int, int mode) {
    // Receiving into a local packet keeps the caller's packet as it was on every failing path; it
    // is assigned only after the final resize has succeeded.
    Vornex::Memory::CPacket local(kPacketRoom, 0);
    local.resize(0);
    int flags;
    if (mode == 0) {
        flags = 2;  // copy the next whole payload, leave it queued
    } else if (mode == 1) {
        flags = 1;  // take the next whole payload
    } else {
        // Rejected before the flat call, so an unknown mode takes nothing from the queue.
        return -1;
    }
    int n = nolt_recv(noltfd, reinterpret_cast<char *>(local.getBuffer()), kPacketRoom, flags);
    // Negative codes go back unchanged, but 0 becomes -1, so a positive result always means that
    // packet was replaced.
    if (n == 0) return -1;
    if (n < 0) return n;
    if (!local.resize(static_cast<size_t>(n))) return -1;
    packet = local;
    return n;
}

// The ttl and inorder arguments are ignored: the data goes out exactly as send with flags 0 would
// send it.
int sendmsg(int noltfd, const char *data, int len, int, bool) { return nolt_send(noltfd, data, len, 0); }

int recvmsg(int noltfd, char *buf, int len) { return nolt_recv(noltfd, buf, len, 0); }

int epoll_create() { return nolt_epoll_create(); }

int epoll_add_usock(int eid, int noltfd, const int *events) {
    if (events == nullptr) return kInvalid;
    return nolt_epoll_add(eid, noltfd, *events);
}

int epoll_modify_usock(int eid, int noltfd, const int *events) {
    if (events == nullptr) return kInvalid;
    return nolt_epoll_modify(eid, noltfd, *events);
}

int epoll_remove_usock(int eid, int noltfd) { return nolt_epoll_remove(eid, noltfd); }

int epoll_wait(int eid, tagRytsPollEvents *events, int max, long long timeout_ms) {
    // A plain cast would keep only the low 32 bits: 5,000,000,000 ms would turn into 705,032,704.
    // Negative values that fit an int are passed on unchanged.
    int timeout = timeout_ms > INT_MAX ? INT_MAX : timeout_ms < INT_MIN ? -1 : static_cast<int>(timeout_ms);
    static_assert(sizeof(tagRytsPollEvents) == sizeof(nolt_epoll_event_t), "records share one array");
    int n = nolt_epoll_wait(eid, reinterpret_cast<nolt_epoll_event_t *>(events), max, timeout);
    // Nothing is rewritten when n is negative, and the second test keeps the loop inside the
    // caller's array should n exceed max.
    for (int i = 0; i < n && i < max; ++i) {
        int32_t words[2];
        // Both words are copied out before either is written back, because source and target are
        // the same memory. A flat record {1, 7} becomes fd 7, events 1.
        memcpy(words, &events[i], sizeof(words));  // {events, noltfd} as the flat call wrote it
        events[i].fd = words[1];
        events[i].events = words[0];
    }
    return n;
}

int epoll_release(int eid) { return nolt_epoll_release(eid); }

RYTSSTATUS getsockstate(int noltfd) {
    int state = nolt_getsockstatus(noltfd);
    // The shift by one keeps 0 out of the answers: a flat state of 4 is reported as RYTS_CONNECTED
    // (5). Error codes outside the range fall through to the checks below.
    if (state >= NOLT_STATUS_INIT && state <= NOLT_STATUS_CLOSED) return static_cast<RYTSSTATUS>(state + 1);
    if (state == NOLT_STATUS_HS_TIMEOUT) return RYTS_HS_TIMEOUT;
    return RYTS_NONEXIST;
}

int getsockidbase() { return 0x10000000; }

int perfmon(int noltfd, CPerfMon *mon, bool) {
    if (mon == nullptr) return -1;
    // Runs before the trace is read, so even a first call that fails fixes the zero point of
    // `seconds` for the process.
    std::call_once(g_perfmonStartOnce, [] { g_perfmonStartMs = nolt_now_ms(); });
    TraceFields trace;
    // A failed read returns before the record is touched, so the caller keeps its previous
    // figures.
    if (readTrace(noltfd, &trace) != 0) return -1;
    // Saved across the memset, which clears the whole record, so that this one field keeps the
    // caller's value.
    int64_t untouched = mon->untouched;
    memset(mon, 0, sizeof(*mon));
    mon->untouched = untouched;
    // Whole seconds, rounded down: 2,999 ms gives 2.
    mon->seconds = static_cast<int64_t>((nolt_now_ms() - g_perfmonStartMs) / 1000);
    // One operand is widened first so that the sum is made in 64 bits; two large 32-bit counts
    // could otherwise overflow.
    mon->packetsSent = static_cast<int64_t>(trace.sent) + trace.retransmitted;
    mon->packetsSentAgain = mon->packetsSent;
    mon->packetsReceived = trace.received;
    mon->packetsReceivedAgain = trace.received;
    mon->packetsRetransmitted = trace.retransmitted;
    mon->sendRateKbps = trace.sendRate;
    mon->recvRateKbps = trace.recvRate;
    return 0;
}

int getVersion(char *buf, int size) {
    // Stricter than the text needs: "1.0.0" takes six bytes with its terminating zero, yet a size
    // of 8 is refused and 9 is the smallest accepted. On success the result is 5, the length
    // without the zero.
    if (size <= 8) return -1;
    return snprintf(buf, static_cast<size_t>(size), "%d.%d.%d", 1, 0, 0);
}

int getlasterror_code() { return 0; }

int setmpsockopt(int, int, MpRYTSOpt, const void *, int) { return 0; }

const char *getlasterror_desc() { return "OK"; }

void attachPrint(RytsPrintFunc) {}

}  // namespace Ryts
}  // namespace Vornex
