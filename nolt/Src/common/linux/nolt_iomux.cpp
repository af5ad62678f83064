#include "common/linux/nolt_iomux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "platform/datagram_batch.h"

namespace {

const char kNotify[] = "notify";

// Logs a failed step of the start with the system's error and text.
void logStartError(nolt_iomux_t *mux, const char *format, int fd) {
    int err = errno;
    nolt_error_text(err, mux->errtext, sizeof(mux->errtext));
    if (fd >= 0) {
        NOLT_LOG(NOLT_LOG_ERROR, format, fd, nolt_wsa_from_errno(err), mux->errtext);
    } else {
        NOLT_LOG(NOLT_LOG_ERROR, format, nolt_wsa_from_errno(err), mux->errtext);
    }
}

bool openWakeupSocket(nolt_iomux_t *mux) {
    mux->auxfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mux->auxfd < 0) {
        logStartError(mux, " auxfd socket error[%d],%s\n", -1);
        return false;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(mux->auxfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        logStartError(mux, " auxfd[%d] socket bind error [%d]:%s\n", mux->auxfd);
        return false;
    }
    socklen_t len = sizeof(mux->auxaddr);
    if (getsockname(mux->auxfd, reinterpret_cast<sockaddr *>(&mux->auxaddr), &len) != 0) {
        logStartError(mux, " getpeername auxfd[%d], error:%d,%s\n", mux->auxfd);
        return false;
    }
    mux->auxaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int flags = fcntl(mux->auxfd, F_GETFL, 0);
    if (flags < 0 || fcntl(mux->auxfd, F_SETFL, flags | O_NONBLOCK) != 0) {
        logStartError(mux, " pipe set nonblock failed, m_rpipe[%d], error[%d],%s\n", mux->auxfd);
    }
    return true;
}

// The polled sockets in ascending order (the map iterates from the largest).
void collectSockets(nolt_iomux_t *mux, std::vector<int> &out) {
    out.clear();
    // The whole walk under the map's (re-entrant) lock: an engine may leave
    // from a user thread meanwhile.
    nolt_lock_guard guard(mux->socks->lock);
    for (nolt_idmap_node_t *n = nolt_idmap_first(mux->socks); n != nullptr; n = nolt_idmap_next(mux->socks, n)) {
        out.push_back(static_cast<int>(n->key));
    }
    for (size_t i = 0, j = out.size(); i + 1 < j; ++i, --j) std::swap(out[i], out[j - 1]);
}

// The network's errors about datagrams a socket sent reach its error queue
// (an unconnected socket hears of them no other way); removing the option
// empties the queue, so a socket handed back holds none of ours.
void setErrorQueue(int sock, bool on) {
    const int value = on ? 1 : 0;
    setsockopt(sock, SOL_IP, IP_RECVERR, &value, sizeof(value));
    setsockopt(sock, SOL_IPV6, IPV6_RECVERR, &value, sizeof(value));  // IPv6 sockets only
}

bool sameHost(const sockaddr_in6 &dest, const unsigned char *offender, size_t room) {
    sa_family_t family = 0;
    if (room < sizeof(family)) return false;
    memcpy(&family, offender, sizeof(family));
    if (family == AF_INET && room >= sizeof(sockaddr_in)) {
        sockaddr_in from;
        memcpy(&from, offender, sizeof(from));
        if (dest.sin6_family == AF_INET) {
            sockaddr_in to;
            memcpy(&to, &dest, sizeof(to));
            return from.sin_addr.s_addr == to.sin_addr.s_addr;
        }
        // An IPv6 socket's IPv4 peer is named mapped (::ffff:a.b.c.d).
        return IN6_IS_ADDR_V4MAPPED(&dest.sin6_addr) && memcmp(&dest.sin6_addr.s6_addr[12], &from.sin_addr, 4) == 0;
    }
    if (family == AF_INET6 && room >= sizeof(sockaddr_in6) && dest.sin6_family == AF_INET6) {
        sockaddr_in6 from;
        memcpy(&from, offender, sizeof(from));
        return memcmp(&from.sin6_addr, &dest.sin6_addr, sizeof(from.sin6_addr)) == 0;
    }
    return false;
}

// Whether one control message is a port unreachable from `dest`'s host.
bool portUnreachable(int level, int type, const unsigned char *data, size_t len, const sockaddr_in6 &dest) {
    const bool v4 = level == SOL_IP && type == IP_RECVERR;
    const bool v6 = level == SOL_IPV6 && type == IPV6_RECVERR;
    if ((!v4 && !v6) || len < sizeof(sock_extended_err)) return false;
    sock_extended_err ee;
    memcpy(&ee, data, sizeof(ee));
    if (ee.ee_errno != ECONNREFUSED) return false;
    const bool unreachable = v4 ? ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == ICMP_DEST_UNREACH &&
                                      ee.ee_code == ICMP_PORT_UNREACH
                                : ee.ee_origin == SO_EE_ORIGIN_ICMP6 && ee.ee_type == ICMP6_DST_UNREACH &&
                                      ee.ee_code == ICMP6_DST_UNREACH_NOPORT;
    return unreachable && sameHost(dest, data + sizeof(ee), len - sizeof(ee));
}

// Reads what the socket's error queue holds, a bounded number per pass, and
// tells of every refusal in it; everything else is taken and passed over.
// Emptying the queue also clears the error a read of data would fail with.
void drainErrors(nolt_iomux_t *mux, int sock, void *context) {
    for (int i = 0; i < NOLT_IOMUX_ERRORS_PER_SOCKET; ++i) {
        alignas(cmsghdr) unsigned char control[NOLT_IOMUX_ERR_CONTROL];
        sockaddr_in6 name;
        char payload[1];  // the datagram that failed: not needed
        iovec piece{payload, sizeof(payload)};
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        memset(&name, 0, sizeof(name));
        msg.msg_name = &name;
        msg.msg_namelen = sizeof(name);
        msg.msg_iov = &piece;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        sockaddr_in6 dest;
        int destlen = 0;
        if ((msg.msg_flags & MSG_CTRUNC) != 0 || mux->refused == nullptr ||
            !nolt_iomux_refusal(control, msg.msg_controllen, &name, msg.msg_namelen, &dest, &destlen)) {
            continue;
        }
        ++mux->refusals;
        mux->refused(context, sock, reinterpret_cast<const sockaddr *>(&dest), destlen);
    }
}

// Reads what a ready socket holds, a batch per system call, at most a fixed
// number of datagrams per pass. A datagram larger than NOLT_IOMUX_BUF_SIZE is
// dropped whole, never delivered cut; a coalesced run is delivered datagram
// by datagram.
int drainSocket(nolt_iomux_t *mux, int sock, nolt_iomux_callback callback, nolt_iomux_batch_end batch_end,
                void *context) {
    int delivered = 0, read = 0;
    vxplat::DatagramSlot slots[NOLT_IOMUX_BATCH];
    while (read < NOLT_IOMUX_READS_PER_SOCKET) {
        int room = NOLT_IOMUX_READS_PER_SOCKET - read < NOLT_IOMUX_BATCH ? NOLT_IOMUX_READS_PER_SOCKET - read
                                                                          : NOLT_IOMUX_BATCH;
        for (int i = 0; i < room; ++i) {
            slots[i] = vxplat::DatagramSlot{mux->slots + static_cast<size_t>(i) * NOLT_IOMUX_SLOT_SIZE,
                                            NOLT_IOMUX_SLOT_SIZE, 0, false};
            slots[i].from = reinterpret_cast<sockaddr *>(&mux->from[i]);
            slots[i].fromLen = sizeof(mux->from[i]);
        }
        ++mux->reads;
        int got = vxplat::recvDatagrams(sock, slots, room);
        if (got <= 0) {
            const int error = got < 0 ? vxplat::WSAGetLastError() : vxplat::WSAEWOULDBLOCK;
            if (error == vxplat::WSAEINTR) continue;
            // A network error the socket was told of (a refusal that came
            // between the error queue's read and this one) fails one read
            // and is gone: the datagrams behind it are read on.
            if (error == vxplat::WSAEWOULDBLOCK || ++read >= NOLT_IOMUX_READS_PER_SOCKET) break;
            continue;
        }
        for (int i = 0; i < got; ++i) {
            const vxplat::DatagramSlot &slot = slots[i];
            ++read;
            if ((slot.segment == 0 && slot.len > NOLT_IOMUX_BUF_SIZE) || slot.segment > NOLT_IOMUX_BUF_SIZE) continue;
            vxplat::forEachDatagram(slot, [&](const char *data, int len) {
                callback(context, sock, const_cast<char *>(data), len, slot.from, slot.fromLen);
                ++delivered;
            });
        }
        if (batch_end != nullptr) batch_end(context);
        if (got < room) break;
    }
    return delivered;
}

}  // namespace

nolt_iomux_t *nolt_iomux_init(void) {
    auto *mux = nolt_calloc_one<nolt_iomux_t>();
    if (mux == nullptr) {
        char text[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d, %s", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, text, sizeof(text)));
        return nullptr;
    }
    mux->auxfd = -1;
    mux->slots = static_cast<char *>(nolt_malloc(static_cast<size_t>(NOLT_IOMUX_BATCH) * NOLT_IOMUX_SLOT_SIZE));
    mux->socks = nolt_idmap_init(1);
    if (mux->socks == nullptr || mux->slots == nullptr) {
        errno = ENOMEM;
        logStartError(mux, " nolt_iomux_init nolt_idmap_init, error %d, %s", -1);
        nolt_idmap_destroy(mux->socks, nullptr);
        nolt_free(mux->slots);
        nolt_free(mux);
        return nullptr;
    }
    if (!openWakeupSocket(mux)) {
        nolt_iomux_release(mux);
        return nullptr;
    }
    return mux;
}

void nolt_iomux_release(nolt_iomux_t *mux) {
    if (mux == nullptr) return;
    nolt_idmap_destroy(mux->socks, nullptr);
    if (mux->auxfd >= 0) close(mux->auxfd);
    nolt_free(mux->slots);
    nolt_free(mux);
}

int nolt_iomux_add(nolt_iomux_t *mux, int sock) {
    NOLT_LOG(NOLT_LOG_ERROR, " nolt_iomux_add fd:%d\n", sock);
    if (mux == nullptr || sock < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iomux_add param error, self:%p, fd:%d\n", static_cast<void *>(mux), sock);
        return -1;
    }
    int result = nolt_idmap_insert(mux->socks, static_cast<uint64_t>(sock), nullptr);
    if (result == 0) {
        vxplat::setUdpReceiveCoalescing(sock, true);
        setErrorQueue(sock, true);
    }
    return result;
}

int nolt_iomux_remove(nolt_iomux_t *mux, int sock) {
    if (mux == nullptr || sock < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iomux_add param error, self:%p, fd:%d\n", static_cast<void *>(mux), sock);
        return -1;
    }
    if (nolt_idmap_find(mux->socks, static_cast<uint64_t>(sock)) != nullptr) {
        nolt_idmap_erase(mux->socks, static_cast<uint64_t>(sock));
        vxplat::setUdpReceiveCoalescing(sock, false);
        setErrorQueue(sock, false);
    }
    return 0;
}

void nolt_iomux_set_refused(nolt_iomux_t *mux, nolt_iomux_refused refused) { mux->refused = refused; }

bool nolt_iomux_refusal(const void *control, size_t controllen, const void *name, size_t namelen,
                        struct sockaddr_in6 *dest, int *destlen) {
    if (control == nullptr || name == nullptr || controllen > NOLT_IOMUX_ERR_CONTROL) return false;
    sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    if (namelen < sizeof(sa_family_t) || namelen > sizeof(to)) return false;
    memcpy(&to, name, namelen);
    const size_t wanted = to.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if ((to.sin6_family != AF_INET && to.sin6_family != AF_INET6) || namelen < wanted) return false;
    // Copied to aligned room: the headers are read in place from there.
    alignas(cmsghdr) unsigned char room[NOLT_IOMUX_ERR_CONTROL];
    memcpy(room, control, controllen);
    for (size_t at = 0; controllen - at >= sizeof(cmsghdr);) {
        cmsghdr header;
        memcpy(&header, room + at, sizeof(header));
        if (header.cmsg_len < CMSG_LEN(0) || header.cmsg_len > controllen - at) return false;
        if (portUnreachable(header.cmsg_level, header.cmsg_type, room + at + CMSG_LEN(0), header.cmsg_len - CMSG_LEN(0),
                            to)) {
            *dest = to;
            *destlen = static_cast<int>(wanted);
            return true;
        }
        const size_t step = CMSG_ALIGN(header.cmsg_len);
        if (step > controllen - at) break;
        at += step;
    }
    return false;
}

int nolt_iomux_poll(nolt_iomux_t *mux, nolt_iomux_callback callback, void *context) {
    return nolt_iomux_poll_batched(mux, callback, nullptr, context);
}

int nolt_iomux_poll_batched(nolt_iomux_t *mux, nolt_iomux_callback callback, nolt_iomux_batch_end batch_end,
                            void *context, int wait_ms) {
    std::vector<int> socks;
    collectSockets(mux, socks);
    std::vector<struct pollfd> fds(socks.size() + 1);
    fds[0] = {mux->auxfd, POLLIN, 0};
    for (size_t i = 0; i < socks.size(); ++i) fds[i + 1] = {socks[i], POLLIN, 0};
    int ready = poll(fds.data(), fds.size(), wait_ms);
    if (ready < 1) return ready < 0 ? -1 : 0;
    if (fds[0].revents & POLLIN) {
        char discard[16];
        while (recv(mux->auxfd, discard, sizeof(discard), MSG_DONTWAIT) >= 0) {
        }
    }
    int delivered = 0;
    for (size_t i = 1; i < fds.size(); ++i) {
        // The errors first: their read clears the error a read of data
        // would fail with.
        if ((fds[i].revents & POLLERR) != 0) drainErrors(mux, fds[i].fd, context);
        if ((fds[i].revents & (POLLIN | POLLERR)) != 0) {
            delivered += drainSocket(mux, fds[i].fd, callback, batch_end, context);
        }
    }
    return delivered;
}

int nolt_iomux_notify(nolt_iomux_t *mux) {
    if (sendto(mux->auxfd, kNotify, sizeof(kNotify) - 1, MSG_NOSIGNAL,
               reinterpret_cast<sockaddr *>(&mux->auxaddr), sizeof(mux->auxaddr)) < 0) {
        int err = errno;
        char text[128];  // other threads notify: not the receive thread's buffer
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_iomux_notify error fd:%d, %d:%s\n", mux->auxfd, nolt_wsa_from_errno(err),
                 nolt_error_text(err, text, sizeof(text)));
        return -1;
    }
    return 0;
}
