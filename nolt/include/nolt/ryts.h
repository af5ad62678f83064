/* The socket-style interface of libNOLTmd.so: free functions in namespace
 * Vornex::Ryts, exported under their C++ names (Linux callers only). Each is
 * a thin translation onto the flat nolt_* functions of nolt.h: option ids and
 * states are mapped, epoll records reordered, and two overloads move data in
 * and out of the packet class Vornex::Memory::CPacket (from libTorvel.so).
 * Results are those of the flat functions, with -1 where a packet overload
 * moved nothing, for a null getsockopt/perfmon pointer and an unknown
 * getsockopt option. */
#ifndef NOLT_RYTS_H
#define NOLT_RYTS_H

#include <stdint.h>
#include <sys/socket.h>

#if defined(NOLT_BUILDING_LIBRARY)
#define RYTS_API __attribute__((visibility("default")))
#else
#define RYTS_API
#endif

namespace Vornex {
namespace Memory {
class CPacket;
}

namespace Ryts {

/* Option ids of setsockopt / getsockopt; any other value has no effect. */
enum RYTSOpt : int {
    RYTS_MSS = 1,             /* counts the 28 bytes of IP and UDP headers */
    RYTS_SNDBUF = 8,
    RYTS_RCVBUF = 9,
    RYTS_RENDEZVOUS = 13,
    RYTS_STATE = 18,          /* get only */
    RYTS_LINK_PRIORITY = 22,
    RYTS_SNDBUF_AVAIL = 24,   /* get only */
    RYTS_DATA_PRIORITY = 25   /* set only: one byte, non-zero opens */
};

/* Option ids of setmpsockopt: none has an effect. */
enum MpRYTSOpt : int {};

/* What getsockstate answers: the flat state + 1, 10 for a handshake that
 * timed out, 9 for anything unknown. */
enum RYTSSTATUS : int {
    RYTS_CREATED = 1,
    RYTS_OPENED = 2,
    RYTS_LISTENING = 3,
    RYTS_CONNECTING = 4,
    RYTS_CONNECTED = 5,
    RYTS_BROKEN = 6,
    RYTS_CLOSING = 7,
    RYTS_CLOSED = 8,
    RYTS_NONEXIST = 9,
    RYTS_HS_TIMEOUT = 10
};

/* One epoll_wait result: the noltfd first (the flat record has it second). */
typedef struct tagRytsPollEvents {
    int32_t fd;
    int32_t events;
} RytsPollEvents;

/* What perfmon fills. Packet counts cover the time since the previous
 * perfmon (or trace read) of the connection; seconds count from the first
 * perfmon of the process. Fields without a meaning here are set to 0, except
 * `untouched`, which perfmon leaves as it was. */
struct CPerfMon {
    int64_t seconds;
    int64_t packetsSent;       /* first transmissions + retransmissions */
    int64_t packetsSentAgain;  /* the same value */
    int64_t packetsReceived;
    int64_t packetsReceivedAgain;
    int32_t zero1[7];
    int64_t zero2;
    int32_t zero3[2];
    int32_t packetsRetransmitted;
    int32_t zero4[4];
    double sendRateKbps;
    double recvRateKbps;
    int64_t zero5[3];
    int32_t zero6[5];
    int64_t zero7;
    int64_t untouched;
    int32_t zero8[3];
};

typedef void (*RytsPrintFunc)(int, const char *, const char *, const char *, int, const char *, const char *, ...);

RYTS_API int startup();
RYTS_API int startupEx(unsigned int threads, int, int, int);
RYTS_API int cleanup();
RYTS_API int socket(int domain, int type, int protocol);
RYTS_API int mpsocket(int domain, int type, int protocol);
RYTS_API int bind(int noltfd, const sockaddr *addr, int len);
RYTS_API int bind2(int noltfd, int udpsock);
RYTS_API int listen(int noltfd, int backlog);
RYTS_API int accept(int noltfd, sockaddr *peer, int *len);
RYTS_API int connect(int noltfd, const sockaddr *addr, int len);
RYTS_API int close(int noltfd);
RYTS_API int getpeername(int noltfd, sockaddr *addr, int *len);
RYTS_API int getsockname(int noltfd, sockaddr *addr, int *len);
RYTS_API int setsockopt(int noltfd, int level, RYTSOpt opt, const void *value, int len);
RYTS_API int getsockopt(int noltfd, int level, RYTSOpt opt, void *value, int *len);
RYTS_API int send(int noltfd, const char *data, int len, int flags);
RYTS_API int send(int noltfd, Vornex::Memory::CPacket &packet, int flags);
RYTS_API int recv(int noltfd, char *buf, int len, int flags);
/* mode 0: copy the next whole payload and leave it queued; 1: take it. */
RYTS_API int recv(int noltfd, Vornex::Memory::CPacket &packet, int ignored, int mode);
RYTS_API int sendmsg(int noltfd, const char *data, int len, int ttl, bool inorder);
RYTS_API int recvmsg(int noltfd, char *buf, int len);
RYTS_API int epoll_create();
RYTS_API int epoll_add_usock(int eid, int noltfd, const int *events);
RYTS_API int epoll_modify_usock(int eid, int noltfd, const int *events);
RYTS_API int epoll_remove_usock(int eid, int noltfd);
/* The time-out is clamped into int: above INT_MAX it waits INT_MAX ms,
 * below INT_MIN it waits without end (-1). */
RYTS_API int epoll_wait(int eid, tagRytsPollEvents *events, int max, long long timeout_ms);
RYTS_API int epoll_release(int eid);
RYTS_API RYTSSTATUS getsockstate(int noltfd);
RYTS_API int getsockidbase();
RYTS_API int perfmon(int noltfd, CPerfMon *mon, bool clear);
RYTS_API int getVersion(char *buf, int size);
RYTS_API int getlasterror_code();   /* always 0 */
RYTS_API int setmpsockopt(int noltfd, int level, MpRYTSOpt opt, const void *value, int len);  /* 0 */
RYTS_API const char *getlasterror_desc();  /* always "OK" */
RYTS_API void attachPrint(RytsPrintFunc print);  /* attaches nothing: use nolt_attach_print */

}  // namespace Ryts
}  // namespace Vornex

#endif /* NOLT_RYTS_H */
