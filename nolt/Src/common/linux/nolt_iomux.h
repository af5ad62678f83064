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
// Called after the datagrams of one read (up to NOLT_IOMUX_BATCH) were
// delivered: what the callbacks held across them ends here.
typedef void (*nolt_iomux_batch_end)(void *context);
// Called for every ICMP port unreachable a polled socket's error queue holds
// (nothing listens at `dest`, where a datagram the socket sent went: the
// network says that peer is gone); outside any run of datagrams.
typedef void (*nolt_iomux_refused)(void *context, int sock, const struct sockaddr *dest, int destlen);

enum {
    NOLT_IOMUX_BUF_SIZE = 2048,         // the largest single datagram delivered
    NOLT_IOMUX_SLOT_SIZE = 65535,       // a slot holds a coalesced run
    NOLT_IOMUX_POLL_MS = 10,            // the default longest wait of a pass
    NOLT_IOMUX_BATCH = 32,              // datagrams (or coalesced runs) taken by one system call
    NOLT_IOMUX_READS_PER_SOCKET = 64,   // datagrams read from one ready socket per pass
    NOLT_IOMUX_ERRORS_PER_SOCKET = 16,  // error-queue messages read from one socket per pass
    NOLT_IOMUX_ERR_CONTROL = 256        // the largest control part of an error-queue message taken
};

struct nolt_iomux_t {
    nolt_idmap_t *socks;   // locked; keys are the sockets polled
    int auxfd;             // the wake-up socket
    struct sockaddr_in auxaddr;  // 127.0.0.1 and its port
    char *slots;                          // NOLT_IOMUX_BATCH receive slots of NOLT_IOMUX_SLOT_SIZE
    struct sockaddr_in6 from[NOLT_IOMUX_BATCH];  // room for IPv6 sources
    uint64_t reads;        // receive system calls made (statistics)
    uint64_t refusals;     // port unreachables handed to `refused` (statistics)
    nolt_iomux_refused refused;  // set before the first pass, or null
    char errtext[128];
};

nolt_iomux_t *nolt_iomux_init(void);
void nolt_iomux_release(nolt_iomux_t *mux);
// Adding turns receive coalescing on for the socket (where the system has
// it and the platform allows it); removing turns it off again, so a socket
// handed back to its owner reads single datagrams.
int nolt_iomux_add(nolt_iomux_t *mux, int sock);
int nolt_iomux_remove(nolt_iomux_t *mux, int sock);
// One pass: waits up to 10 ms for a readable socket and delivers what it reads.
// Returns the number of datagrams delivered, -1 when the wait failed.
int nolt_iomux_poll(nolt_iomux_t *mux, nolt_iomux_callback callback, void *context);
// The same, with batch_end called after every read's datagrams, waiting up
// to wait_ms (negative: until a socket is readable or a notify comes).
int nolt_iomux_poll_batched(nolt_iomux_t *mux, nolt_iomux_callback callback, nolt_iomux_batch_end batch_end,
                            void *context, int wait_ms = NOLT_IOMUX_POLL_MS);
// Who is told of the refusals (set before the first pass).
void nolt_iomux_set_refused(nolt_iomux_t *mux, nolt_iomux_refused refused);
// One error-queue message read: its control part and its name (where the
// datagram that failed went), both as the system gave them, bounded by
// their lengths. True when it is an ICMP port unreachable (IPv4 type 3 code
// 3, IPv6 type 1 code 4) that the destination's own host sent (the offender
// is that address, so no router on the way can speak for it); the
// destination is then copied to *dest, its length to *destlen.
bool nolt_iomux_refusal(const void *control, size_t controllen, const void *name, size_t namelen,
                        struct sockaddr_in6 *dest, int *destlen);
// Ends a pass under way (the "notify" datagram is consumed, never delivered).
int nolt_iomux_notify(nolt_iomux_t *mux);
