/*
 * Wraps one UDP descriptor: it opens or adopts the socket, prepares it, binds it and sends
 * datagrams through it. Both constructors run allocate, then finish, so a returned object is
 * already configured. A caller then binds, sets the peer and sends; the sendto variant takes its
 * own destination and doesn't touch the stored peer. The peer is shared between threads, so it is
 * copied under a striped lock and no lock is held during a system send, which may block. Send
 * outcomes pass through sendResult, which separates "try again" from failure.
 */
#include "socket/nolt_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"

namespace {

// Sizes in bytes: 262144 stands in the half fields until configure reads the real values; the
// requests are 1048576 for receiving and 524288 for sending.
constexpr int kInitialHalf = 0x40000;
constexpr int kRcvBuf = 0x100000;
constexpr int kSndBuf = 0x80000;

// A main connection and its sub-links share one socket object, and a
// sub-link's connect sets the peer while the main's receive thread sends
// through it: the peer is written and copied out under a lock (striped by
// object, so sockets do not contend).
std::mutex &peerLock(const nolt_socket_t *self) {
    // The shift drops the low six address bits, so objects in different 64-byte blocks tend to get
    // different locks: address 0x1040 gives 65, and 65 % 64 picks lock 1. Two sockets may still
    // share a lock, which is harmless as long as no thread holds two of these at once.
    static std::mutex locks[64];
    return locks[(reinterpret_cast<uintptr_t>(self) >> 6) % 64];
}

// The return value is copied while the guard is still held, so the caller gets a whole address,
// never half of an old one and half of a new one.
nolt_sockaddr_t peerOf(const nolt_socket_t *self) {
    std::lock_guard<std::mutex> guard(peerLock(self));
    return self->peer;
}

// Blocking mode with a one-second send time-out; failures are only logged.
void setBlocking(nolt_socket_t *self) {
    char reason[128];
    int flags = fcntl(self->sock, F_GETFL, 0);
    if (flags < 0 || fcntl(self->sock, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s set block fd:%d error:%d, %s\n", "set_nolt_sock_block", self->sock,
                 nolt_last_error(), nolt_error_text(errno, reason, sizeof(reason)));
    }
    // Without this limit a blocking send could wait indefinitely on a full send buffer. When the
    // second runs out the send fails with EAGAIN, which sendResult turns into 0.
    struct timeval timeout = {1, 0};
    if (setsockopt(self->sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        NOLT_LOG(NOLT_LOG_WARN, " %s set timeout fd:%d error:%d, %s\n", "set_nolt_sock_block", self->sock,
                 nolt_last_error(), nolt_error_text(errno, reason, sizeof(reason)));
    }
}

bool setIntOption(int sock, int option, int value) {
    if (setsockopt(sock, SOL_SOCKET, option, &value, sizeof(value)) == 0) return true;
    char reason[128];
    NOLT_LOG(NOLT_LOG_ERROR, " nolt set sock opt, fd:%d error %d, %s\n", sock, nolt_last_error(),
             nolt_error_text(errno, reason, sizeof(reason)));
    return false;
}

// Half of what the system reports for a buffer size (it reports double).
bool readHalf(int sock, int option, int32_t *half) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(sock, SOL_SOCKET, option, &value, &len) != 0) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt get sock opt, fd:%d error %d, %s\n", sock, nolt_last_error(),
                 nolt_error_text(errno, reason, sizeof(reason)));
        return false;
    }
    *half = value / 2;
    return true;
}

// A buffer size the system capped below the request is asked again with the
// privileged option (root only); otherwise the capped size is kept.
bool setBuffer(int sock, int option, int force, int size, int32_t *half) {
    // Linux doubles the requested size for its own bookkeeping, hence the comparison with the
    // half. With a system cap of 212992 a request for 1048576 reads back as 425984, half 212992,
    // so the forced option is tried; if it is refused, 212992 stays in *half and the call still
    // succeeds.
    if (!setIntOption(sock, option, size) || !readHalf(sock, option, half)) return false;
    if (*half < size && setsockopt(sock, SOL_SOCKET, force, &size, sizeof(size)) == 0) return readHalf(sock, option, half);
    return true;
}

// Stops at the first option that fails, and that fails the whole construction. A capped buffer
// does not count as a failure.
bool configure(nolt_socket_t *self) {
    return setIntOption(self->sock, SO_BROADCAST, 1) &&
           setBuffer(self->sock, SO_RCVBUF, SO_RCVBUFFORCE, kRcvBuf, &self->rcvbuf_half) &&
           setBuffer(self->sock, SO_SNDBUF, SO_SNDBUFFORCE, kSndBuf, &self->sndbuf_half);
}

nolt_socket_t *allocate(int family, int type, int32_t noltfd) {
    auto *self = nolt_calloc_one<nolt_socket_t>();
    if (self == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d, %s\n", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    // Descriptor 0 is valid, so -1 marks "no socket yet"; release tests for it before closing.
    self->sock = -1;
    self->noltfd = noltfd;
    self->type = type;
    self->sndbuf_half = self->rcvbuf_half = kInitialHalf;
    // Folds AF_INET6 and 23 into 23. An unsupported family is recorded as 2 here; rejecting it is
    // left to the caller.
    int nf = nolt_af_to_system(family) == AF_INET6 ? NOLT_AF_INET6 : NOLT_AF_INET;
    self->local.family = self->peer.family = nf;
    return self;
}

// Blocking mode and options on a socket the object holds; null (and the
// socket closed) when the options fail.
nolt_socket_t *finish(nolt_socket_t *self) {
    setBlocking(self);
    if (!configure(self)) {
        close(self->sock);
        nolt_free(self);
        return nullptr;
    }
    return self;
}

// Send results: bytes, 0 for "try again", or the negative system result.
int sendResult(nolt_socket_t *self, ssize_t sent, const sockaddr *to, bool logFailure) {
    // Zero is also what an empty datagram returns, so a result of 0 alone does not tell it from
    // "try again".
    if (sent >= 0) return static_cast<int>(sent);
    // Saved at once, because the address formatting and logging below may change errno.
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    // An unreachable network still returns -1 but is not logged, even when the caller asks for
    // logging.
    if (err != ENETUNREACH && logFailure) {
        char ip[64] = "";
        uint16_t port = 0;
        if (to != nullptr) {
            // The length is derived from the family because the address conversion accepts exactly
            // 16 bytes for IPv4 and 28 for IPv6.
            int tolen = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            nolt_get_addr_hip(to, tolen, ip, sizeof(ip));
            port = nolt_get_addr_hport(to, tolen);
        }
        NOLT_LOG(NOLT_LOG_ERROR, " socket nolt %d, fd %d, sendto<%s:%d> error %d, %s\n", self->noltfd, self->sock, ip,
                 port, nolt_wsa_from_errno(err), "");
    }
    return -1;
}

// Reads the bound address back when the requested port was 0.
int refreshLocal(nolt_socket_t *self) {
    // A fixed port is already right in the record. Port 0 lets the kernel choose one, which only
    // getsockname can tell.
    if (self->local.port != 0) return 0;
    return nolt_socket_getsockname(self, &self->local) == 0 ? 0 : -1;
}

}  // namespace

nolt_socket_t *nolt_socket_init_noltfd(int family, int type, int protocol, int32_t noltfd) {
    nolt_socket_t *self = allocate(family, type, noltfd);
    if (self == nullptr) return nullptr;
    int af = nolt_af_to_system(family);
    // An unsupported family skips the system call, so errno says nothing about it; the log below
    // then uses fixed codes instead.
    self->sock = af < 0 ? -1 : socket(af, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (self->sock < 0) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt self error %d, %s\n", af < 0 ? 10047 : nolt_last_error(),
                 nolt_error_text(af < 0 ? EAFNOSUPPORT : errno, reason, sizeof(reason)));
        nolt_free(self);
        return nullptr;
    }
    return finish(self);
}

// Takes ownership of sock from the moment of the call: every failure path closes it, so the caller
// must not close it again after a null result.
nolt_socket_t *nolt_socket_init_noltfd_udpfd(int family, int type, int32_t noltfd, int sock) {
    nolt_socket_t *self = allocate(family, type, noltfd);
    if (self == nullptr) {
        close(sock);
    } else {
        self->sock = sock;
        self = finish(self);
    }
    NOLT_LOG(NOLT_LOG_INFO, " nolt_socket_init_noltfd_udpfd, noltfd:%d, fd:%d\n", noltfd, sock);
    return self;
}

void nolt_socket_release(nolt_socket_t *self, int close_socket) {
    if (self == nullptr) return;
    // With close_socket 0 the descriptor stays open and belongs to whoever else holds it; the
    // object is freed either way.
    if (close_socket && self->sock >= 0) close(self->sock);
    nolt_free(self);
}

int nolt_socket_bind(nolt_socket_t *self, const struct sockaddr *addr, int len) {
    // The record is filled before the bind, so after a failed bind it holds the requested address,
    // not a bound one.
    if (nolt_sock_addr_format(&self->local, addr, len) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_socket_bind fd:%d format addr error\n", self->sock);
        return -1;
    }
    if (bind(self->sock, &self->local.sa.sa, static_cast<socklen_t>(self->local.addrlen)) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_socket_bind fd[%d] bind <%s:%d> error:%d %s\n", self->sock, self->local.ip,
                 self->local.port, nolt_last_error(), "");
        return -1;
    }
    if (self->local.port == 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_socket_bind local addr %s:%d\n", self->local.ip, self->local.port);
    }
    return refreshLocal(self);
}

int nolt_socket_bind_host(nolt_socket_t *self, const char *ip, int port) {
    if (nolt_sock_ip_format(&self->local, ip, port) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_socket_bind fd:%d format error [%s:%d]\n", self->sock, ip == nullptr ? "" : ip,
                 port);
        return -1;
    }
    if (bind(self->sock, &self->local.sa.sa, static_cast<socklen_t>(self->local.addrlen)) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_socket_bind fd[%d] bind <%s:%d> error:%d %s\n", self->sock, self->local.ip,
                 self->local.port, nolt_last_error(), "");
        return -1;
    }
    return refreshLocal(self);
}

int nolt_socket_set_peer(nolt_socket_t *self, const struct sockaddr *addr, int len) {
    nolt_sockaddr_t peer = {};
    // Formatting into a temporary keeps the old peer when the address is rejected, and keeps the
    // conversion outside the lock.
    if (nolt_sock_addr_format(&peer, addr, len) != 0) return -1;
    std::lock_guard<std::mutex> guard(peerLock(self));
    self->peer = peer;
    return 0;
}

nolt_sockaddr_t nolt_socket_peer(const nolt_socket_t *self) { return peerOf(self); }

int nolt_socket_send(nolt_socket_t *self, const void *data, int len, int flags) {
    if (self == nullptr) {
        NOLT_LOG_ALWAYS(NOLT_LOG_ERROR, "parame error socket:%p\n", static_cast<void *>(self));
        return -1;
    }
    if (data == nullptr || len <= 0) {
        NOLT_LOG_ALWAYS(NOLT_LOG_ERROR, "parame error noltfd:%d, sockfd:%d, buff:%p, len:%u\n", self->noltfd,
                        self->sock, data, static_cast<unsigned>(len));
        return -1;
    }
    nolt_sockaddr_t peer = peerOf(self);
    // MSG_NOSIGNAL makes a broken socket an error result instead of a SIGPIPE that could end the
    // process.
    ssize_t sent = sendto(self->sock, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL, &peer.sa.sa,
                          static_cast<socklen_t>(peer.addrlen));
    return sendResult(self, sent, &peer.sa.sa, false);
}

int nolt_socket_sendn(nolt_socket_t *self, const nolt_iovec_t *iov, int count) {
    if (self == nullptr) {
        NOLT_LOG_ALWAYS(NOLT_LOG_ERROR, "parame error socket:%p\n", static_cast<void *>(self));
        return -1;
    }
    if (iov == nullptr || count <= 0 || !nolt_profile()->has_sendn) {
        NOLT_LOG_ALWAYS(NOLT_LOG_ERROR, "parame error noltfd:%d, sockfd:%d, iov:%p, iovcnt:%d\n", self->noltfd,
                        self->sock, static_cast<const void *>(iov), count);
        return -1;
    }
    // The public element has a 32-bit length and a const base, so the list is rebuilt in the
    // system's layout for sendmsg.
    auto *vec = static_cast<struct iovec *>(nolt_calloc(static_cast<size_t>(count), sizeof(struct iovec)));
    if (vec == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        vec[i].iov_base = const_cast<void *>(iov[i].base);
        // A negative length would become a huge size_t; it counts as an empty element instead.
        // Elements of 12, -1 and 1200 bytes make one datagram of 1212.
        vec[i].iov_len = iov[i].len > 0 ? static_cast<size_t>(iov[i].len) : 0;
    }
    nolt_sockaddr_t peer = peerOf(self);
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &peer.sa;
    msg.msg_namelen = static_cast<socklen_t>(peer.addrlen);
    msg.msg_iov = vec;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(self->sock, &msg, MSG_NOSIGNAL);
    // Must come before nolt_free, which could overwrite the errno that sendResult reads.
    int result = sendResult(self, sent, &peer.sa.sa, false);
    nolt_free(vec);
    return result;
}

int nolt_socket_sendto(nolt_socket_t *self, const void *data, int len, int flags, const struct sockaddr *to,
                       int tolen) {
    if (self == nullptr) {
        NOLT_LOG_ALWAYS(NOLT_LOG_ERROR, "parame error socket:%p\n", static_cast<void *>(self));
        return -1;
    }
    // A negative length is sent as an empty datagram, unlike nolt_socket_send, which rejects
    // lengths of 0 and below.
    ssize_t sent = sendto(self->sock, data, static_cast<size_t>(len < 0 ? 0 : len), flags | MSG_NOSIGNAL, to,
                          static_cast<socklen_t>(tolen));
    return sendResult(self, sent, to, true);
}

int nolt_socket_getsockname(nolt_socket_t *self, nolt_sockaddr_t *out) {
    if (self == nullptr || out == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " param error, socket:%p, addr:%p\n", static_cast<void *>(self),
                 static_cast<void *>(out));
        return -NOLT_ERR_INVALID_PARAM;
    }
    // Large enough for both families; the kernel sets len to 16 or 28, the lengths the conversion
    // requires.
    sockaddr_in6 storage;
    socklen_t len = sizeof(storage);
    memset(&storage, 0, sizeof(storage));
    if (getsockname(self->sock, reinterpret_cast<sockaddr *>(&storage), &len) != 0) {
        int err = nolt_last_error();
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " getpeername fd[%d], error:%d,%s\n", self->sock, err,
                 nolt_error_text(errno, reason, sizeof(reason)));
        // Clears the whole record, family included, so a failed read leaves no stale address. When
        // out is the socket's own local, its port becomes 0 and the next local-address query asks
        // again.
        memset(out, 0, sizeof(*out));
        return -err;
    }
    return nolt_sock_addr_format(out, reinterpret_cast<sockaddr *>(&storage), static_cast<int>(len));
}

int nolt_socket_local_address(nolt_socket_t *self, nolt_sockaddr_t *out) {
    if (self == nullptr || out == nullptr) return -NOLT_ERR_INVALID_PARAM;
    // The result is not passed on: port 0 in the copy tells the caller that the address is still
    // unknown.
    if (self->local.port == 0) nolt_socket_getsockname(self, &self->local);
    memcpy(out, &self->local, sizeof(*out));
    return 0;
}

int nolt_socket_is_wlan(nolt_socket_t *, void *) { return -1; }
