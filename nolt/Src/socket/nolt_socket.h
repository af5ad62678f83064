// The UDP socket that carries a connection's datagrams. Engines own these
// objects; connections and the transfer manager send through them. There is
// no lock: the system socket takes concurrent sends.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include "socket/nolt_sockaddr.h"

struct nolt_socket_t {
    int sock;
    int32_t noltfd;  // the connection that created it (messages only)
    int32_t type;    // 2: datagram
    int32_t sndbuf_half;
    int32_t rcvbuf_half;
    nolt_sockaddr_t local;
    nolt_sockaddr_t peer;
};

// One element of a gathered send.
struct nolt_iovec_t {
    const void *base;
    int32_t len;
};

// A new object around a new datagram socket of that family (2, 23 or
// AF_INET6); null on failure.
nolt_socket_t *nolt_socket_init_noltfd(int family, int type, int protocol, int32_t noltfd);
// A new object around the caller's UDP socket; on failure null, and the
// caller's socket has been closed.
nolt_socket_t *nolt_socket_init_noltfd_udpfd(int family, int type, int32_t noltfd, int sock);
void nolt_socket_release(nolt_socket_t *self, int close_socket);

int nolt_socket_bind(nolt_socket_t *self, const struct sockaddr *addr, int len);
int nolt_socket_bind_host(nolt_socket_t *self, const char *ip, int port);
int nolt_socket_set_peer(nolt_socket_t *self, const struct sockaddr *addr, int len);
// A copy of the peer nolt_socket_send sends to.
nolt_sockaddr_t nolt_socket_peer(const nolt_socket_t *self);

// Bytes handed to the system; 0 when it would block or was interrupted
// (nothing sent, not an error); negative on failure.
int nolt_socket_send(nolt_socket_t *self, const void *data, int len, int flags);
int nolt_socket_sendn(nolt_socket_t *self, const nolt_iovec_t *iov, int count);  // one joined datagram
int nolt_socket_sendto(nolt_socket_t *self, const void *data, int len, int flags, const struct sockaddr *to,
                       int tolen);

// The system's local address into the record: 0, -1003 for null arguments,
// or the negated Winsock error.
int nolt_socket_getsockname(nolt_socket_t *self, nolt_sockaddr_t *out);
// `local`, refreshed first while its port is 0. 0 or -1003.
int nolt_socket_local_address(nolt_socket_t *self, nolt_sockaddr_t *out);
// Whether the path runs over a wireless LAN: always -1 (no).
int nolt_socket_is_wlan(nolt_socket_t *self, void *arg);
