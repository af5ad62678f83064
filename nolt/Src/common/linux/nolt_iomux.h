// The read multiplexer of a receive thread: one poll(2) over every UDP
// socket added to it, plus a wake-up socket that other threads write to so
// that a pass under way ends early.
#pragma once
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

struct nolt_idmap_t;

// Called for every datagram read; buf is only valid during the call.
typedef void (*nolt_iomux_callback)(void *context, int sock, char *buf, int len, const struct sockaddr *from,
                                    int fromlen);

enum {
    NOLT_IOMUX_BUF_SIZE = 2048,
    NOLT_IOMUX_POLL_MS = 10,            // a pass waits at most this long
    NOLT_IOMUX_READS_PER_SOCKET = 64    // datagrams read from one ready socket per pass
};

struct nolt_iomux_t {
    nolt_idmap_t *socks;   // locked; keys are the sockets polled
    int auxfd;             // the wake-up socket
    struct sockaddr_in auxaddr;  // 127.0.0.1 and its port
    struct sockaddr_in6 from;    // room for an IPv6 source
    int fromlen;
    char buf[NOLT_IOMUX_BUF_SIZE];
    char errtext[128];
};

nolt_iomux_t *nolt_iomux_init(void);
void nolt_iomux_release(nolt_iomux_t *mux);
int nolt_iomux_add(nolt_iomux_t *mux, int sock);
int nolt_iomux_remove(nolt_iomux_t *mux, int sock);
// One pass: waits up to 10 ms for a readable socket and delivers what it reads.
// Returns the number of datagrams delivered, -1 when the wait failed.
int nolt_iomux_poll(nolt_iomux_t *mux, nolt_iomux_callback callback, void *context);
// Ends a pass under way (the "notify" datagram is consumed, never delivered).
int nolt_iomux_notify(nolt_iomux_t *mux);
