/* The reliable-UDP transport library: its flat interface.
 *
 * One header for both builds: libNOLTmd.so exports every function below;
 * the build inside the connection library exports the same names without
 * the four 0-RTT connects and without nolt_connect_block_impl.
 *
 * Results are int32, negative on failure (the codes below); nolt_strerror
 * gives the text of a code. Connections are named by their noltfd.
 */
#ifndef NOLT_NOLT_H
#define NOLT_NOLT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#if defined(NOLT_BUILDING_LIBRARY)
#define NOLT_API __attribute__((visibility("default")))
#else
#define NOLT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes (negated when returned). */
enum {
    NOLT_ERR_UNINITIALIZED = 1001,
    NOLT_ERR_NOT_IMPLEMENTED = 1002,
    NOLT_ERR_INVALID_PARAM = 1003,
    NOLT_ERR_INTERNAL = 1004,
    NOLT_ERR_LINK_STATE_BASE = 2001, /* 2001 + state */
    NOLT_ERR_CONN_NOT_FOUND = 2010,
    NOLT_ERR_CONN_EXISTS = 2011,
    NOLT_ERR_CONN_HS_TIMEOUT = 2012,
    NOLT_ERR_ACCEPT_NOT_READY = 2013,
    NOLT_ERR_EPOLL_ID = 3001,
    NOLT_ERR_EPOLL_EVENT_TYPE = 3002,
    NOLT_ERR_EPOLL_EVENT_SIZE = 3003,
    NOLT_ERR_EPOLL_OBJ = 3004,
    NOLT_ERR_EPOLL_REPEAT = 3005,
    NOLT_ERR_SOCKET_INVALID = 5000,
    NOLT_ERR_SOCKET_TYPE = 5001,
    NOLT_ERR_SOCKET_ADDRESS = 5002,
    NOLT_ERR_NET_UNREACHABLE = 5003
};

/* Connection states, as nolt_getsockstatus returns them. */
enum {
    NOLT_STATUS_INIT = 0,
    NOLT_STATUS_OPENED = 1,
    NOLT_STATUS_LISTENING = 2,
    NOLT_STATUS_CONNECTING = 3,
    NOLT_STATUS_CONNECTED = 4,
    NOLT_STATUS_BROKEN = 5,
    NOLT_STATUS_CLOSING = 6,
    NOLT_STATUS_CLOSED = 7,
    NOLT_STATUS_NONEXIST = 8,
    NOLT_STATUS_HS_TIMEOUT = 9
};

/* Global configuration ids. */
enum {
    NOLT_GLOBAL_TLOG_ATTR = 0,
    NOLT_GLOBAL_MEMORY_ALLOC = 1,
    NOLT_GLOBAL_CONFIG_MSS = 2,
    NOLT_GLOBAL_ENABLE_P2P_0RTT = 3
};

/* Connection options of nolt_setsockopt and nolt_getsockopt (the level is
 * not read). The value is an int unless said otherwise; "before" options are
 * taken only before connect or listen. Reading option 2 gives the receive
 * buffer's bytes; option 6 can only be read. */
enum {
    NOLT_OPT_SNDBUF = 1,                /* send buffer bytes */
    NOLT_OPT_RCVBUF = 2,                /* receive buffer bytes */
    NOLT_OPT_RZMODE = 3,                /* rendezvous on/off; before */
    NOLT_OPT_LINK_PRIORITY = 4,         /* link class: high when not 0 */
    NOLT_OPT_MSS = 5,                   /* 92..1452 (larger cut to 1452); before */
    NOLT_OPT_SNDBUF_AVAIL = 6,          /* read only: free send-buffer bytes */
    NOLT_OPT_DATA_PRIORITY = 7,         /* data priority open / close */
    NOLT_OPT_TLOG = 8,                  /* a device id text, only logged */
    NOLT_OPT_LINK_ID = 9,               /* two uint32: srcid, dstid; before */
    NOLT_OPT_HS_PADDING = 10,           /* handshake padding; before */
    NOLT_OPT_HS_MSS_NEGO = 11,          /* MSS negotiation; before */
    NOLT_OPT_DPLPMTUD = 12,             /* int32 enable, uint16 packet count (8 bytes); before */
    NOLT_OPT_DPLPMTUD_ADAPTIVE = 13,    /* >= 0; before */
    NOLT_OPT_FAST_RETRANSMISSION = 14,  /* before */
    NOLT_OPT_FEC_CODEC = 15,            /* not in the build inside the connection library */
    NOLT_OPT_CONNECT_TIMEOUT = 16       /* seconds > 0, read when a connect starts; not there either */
};

/* Epoll event bits. */
enum {
    NOLT_EPOLL_IN = 0x1,
    NOLT_EPOLL_OUT = 0x4,
    NOLT_EPOLL_ERR = 0x8
};

/* Only the first int32 is read: the number of send and of receive threads. */
typedef struct nolt_init_config_s {
    int32_t thread_count;
    int32_t reserved[31];
} nolt_init_config_t;

/* The allocator hook table (global configuration 1): slots 0 to 3 are used. */
typedef struct nolt_alloc_hooks_s {
    void *(*malloc_fn)(size_t size);
    void *(*calloc_fn)(size_t count, size_t size);
    void *(*realloc_fn)(void *block, size_t size);
    void (*free_fn)(void *block);
    void *reserved[8];
} nolt_alloc_hooks_t;

/* Tracing attributes (global configuration 0): accepted and ignored. */
typedef struct nolt_tlog_attr_s {
    unsigned char opaque[88];
} nolt_tlog_attr_t;

/* What a caller hands to nolt_set_handshakeinfo: word 0 the peer's noltfd,
 * word 1 the peer's MSS, word 2 the session id; the rest zero. */
typedef struct nolt_handshake_info_s {
    int32_t peer_noltfd;
    int32_t peer_mss;
    int32_t session_id;
    int32_t reserved[8];
} nolt_handshake_info_t;

/* One entry of an epoll wait result. */
typedef struct nolt_epoll_event_s {
    int32_t events;
    int32_t noltfd;
} nolt_epoll_event_t;

/* The statistics record of nolt_get_traceinfo (200 bytes). Counters cover
 * the time since the previous read; the buffer, window, timing and rate
 * figures are taken at the read. */
typedef struct nolt_traceinfo_s {
    int32_t data_sent;          /* first transmissions */
    int32_t data_retransmitted;
    int32_t ctrl_sent;          /* re-sent control packets included */
    int32_t data_received;
    int32_t ctrl_received;
    int32_t rcvbuf_free_bytes;
    int32_t sndbuf_free_bytes;  /* as option 6 */
    int32_t rcvbuf_bytes;       /* option 2 */
    int32_t sndbuf_bytes;       /* option 1 */
    int32_t in_flight;          /* packets */
    int32_t nak_losses;         /* lost packets reported by the peer's NAKs */
    int32_t receiver_losses;    /* sequence gaps found on receipt */
    int32_t cwnd;               /* packets */
    int32_t flow_window;        /* packets */
    int32_t rtt_ms;
    int32_t rto_ms;
    int32_t bandwidth_kbps;     /* from the peer's capacity reports */
    int32_t send_period_us;
    int32_t bytes_sent;         /* accepted from the application */
    int32_t bytes_received;     /* delivered to the application */
    uint8_t zero[8];
    double send_kbps;
    double recv_kbps;
    uint32_t nak_loss_percent;      /* nak_losses x 100 / data_sent */
    uint32_t receiver_loss_percent; /* receiver_losses x 100 / data_received */
    int32_t link_capacity_kbps;     /* probe-pair estimate of the receiving side */
    uint8_t reserved[84];
} nolt_traceinfo_t;

/* The print callback: the library passes module "NOLT", its revision, the
 * format "%s" and the formatted message as the single further argument. */
typedef void (*nolt_print_callback)(int level, const char *module, const char *source_file,
                                    const char *function, int line, const char *revision,
                                    const char *format, ...);

NOLT_API int nolt_initialization(nolt_init_config_t *config);
NOLT_API int nolt_deinitialization(void);
NOLT_API int nolt_global_setconfig(int id, const void *value, int len);
NOLT_API int nolt_global_getconfig(int id, void *value, int len);
NOLT_API void nolt_user_debug_interface(void);
NOLT_API const char *nolt_strerror(int code);
NOLT_API unsigned int nolt_random(unsigned int lo, unsigned int hi);
NOLT_API void nolt_attach_print(nolt_print_callback callback);
NOLT_API void nolt_attach_tlog(void *tlog);

NOLT_API int nolt_socket(int domain, int type, int protocol);
NOLT_API int nolt_bind(int noltfd, const struct sockaddr *addr, int len);
NOLT_API int nolt_bind_host(int noltfd, const char *ip, int port);
NOLT_API int nolt_bind_udp(int noltfd, int udpsock);
NOLT_API int nolt_listen(int noltfd, int backlog);
NOLT_API int nolt_accept(int noltfd, struct sockaddr *peer, int *len);
NOLT_API int nolt_connect(int noltfd, const struct sockaddr *addr, int len);
NOLT_API int nolt_connect_host(int noltfd, const char *ip, int port);
NOLT_API int nolt_zero_rtt_connect(int noltfd, const struct sockaddr *addr, int alen, const void *data,
                                   int datalen, int flag);
NOLT_API int nolt_zero_rtt_connect_host(int noltfd, const char *ip, int port, const void *data, int datalen,
                                        int flag);
NOLT_API int nolt_connect_block(int noltfd, const struct sockaddr *addr, int alen, int timeout_ms);
NOLT_API int nolt_connect_host_block(int noltfd, const char *ip, int port, int timeout_ms);
NOLT_API int nolt_zero_rtt_connect_block(int noltfd, const struct sockaddr *addr, int alen, const void *data,
                                         int datalen, int flag, int timeout_ms);
NOLT_API int nolt_zero_rtt_connect_host_block(int noltfd, const char *ip, int port, const void *data,
                                              int datalen, int flag, int timeout_ms);
NOLT_API int nolt_connect_without_hs(int noltfd, const struct sockaddr *addr, int len);
NOLT_API int nolt_set_handshakeinfo(int noltfd, nolt_handshake_info_t *info);
NOLT_API int nolt_link_migration(int noltfd, int udpsock, const struct sockaddr *peer, int len);
NOLT_API int nolt_close(int noltfd);
NOLT_API int nolt_getpeername(int noltfd, struct sockaddr *addr, int *len);
NOLT_API int nolt_getsockname(int noltfd, struct sockaddr *addr, int *len);
NOLT_API int nolt_getsockopt(int noltfd, int level, int optname, void *value, int *len);
NOLT_API int nolt_setsockopt(int noltfd, int level, int optname, const void *value, int len);
NOLT_API int nolt_getsockstatus(int noltfd);
NOLT_API int nolt_send(int noltfd, const char *data, int len, int flags);
NOLT_API int nolt_recv(int noltfd, char *buf, int len, int flags);
NOLT_API int nolt_get_traceinfo(int noltfd, nolt_traceinfo_t *trace);
NOLT_API int nolt_get_actualMSS(int noltfd, int *mss);
NOLT_API int nolt_tlog_info(int noltfd, int kind, const void *data, int len);

NOLT_API int nolt_epoll_create(void);
NOLT_API int nolt_epoll_add(int eid, int noltfd, int events);
NOLT_API int nolt_epoll_clear(int eid, int noltfd, int events);
NOLT_API int nolt_epoll_modify(int eid, int noltfd, int events);
NOLT_API int nolt_epoll_remove(int eid, int noltfd);
NOLT_API int nolt_epoll_wait(int eid, nolt_epoll_event_t *events, int max, int timeout_ms);
NOLT_API int nolt_epoll_release(int eid);
NOLT_API int nolt_epoll_notify(int eid);

#ifdef __cplusplus
}

/* The argument of the blocking connect: kind 1 address, 2 host text, 3 0-RTT
 * to an address, 4 0-RTT to a host text. */
struct nolt_conn_func_s {
    int32_t kind;
    const struct sockaddr *addr;
    int32_t addrlen;
    const char *host;
    int32_t port;
    const void *data;
    int32_t datalen;
    int32_t flag;
};

/* Exported under its C++ name. */
NOLT_API int nolt_connect_block_impl(int noltfd, int timeout_ms, nolt_conn_func_s *func);
#endif

#endif /* NOLT_NOLT_H */
