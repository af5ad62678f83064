#include "Proxy/LocalPeerQueue.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace Vornex {
namespace Tou {

#ifdef __linux__
namespace {

bool loopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// A socket its application closed: no file (inode 0) and a state past
// the connection's (a socket not yet accepted has no file either, but is
// established still).
bool closedByApplication(const inet_diag_msg& m)
{
    if (m.idiag_inode != 0) return false;
    switch (m.idiag_state) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        return true;
    default:
        return false;
    }
}

}  // namespace
#endif

bool localPeer(int fd, LocalPeer& result)
{
#ifdef __linux__
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || local.ss_family != peer.ss_family)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<uint8_t>(local.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // The peer's socket: its source is our destination and the other way.
    inet_diag_sockid& id = ask.request.id;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        id.idiag_sport = p.sin_port;
        id.idiag_dport = l.sin_port;
        std::memcpy(id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        id.idiag_sport = p.sin6_port;
        id.idiag_dport = l.sin6_port;
        std::memcpy(id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
        std::memcpy(id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
        return false;
    }
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    bool found = false;
    if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char answer[1024];
        const ssize_t n = ::recv(nl, answer, sizeof answer, 0);
        // An exact lookup answers one message: the socket, or an error.
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer);
        const bool whole = n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && h->nlmsg_len <= static_cast<uint32_t>(n);
        if (whole && h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            result.unread = m->idiag_rqueue;
            result.closed = closedByApplication(*m);
            found = true;
        } else if (whole && h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                   static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT && loopback(peer)) {
            // No such socket: a loopback peer is gone (its orphan's time
            // ran out, or it was reset); any other may be a remote one.
            result = LocalPeer{};
            result.closed = true;
            found = true;
        }
    }
    ::close(nl);
    return found;
#else
    (void)fd;
    (void)result;
    return false;
#endif
}

}  // namespace Tou
}  // namespace Vornex
