#include "Proxy/LocalPeerQueue.h"

#include <netinet/in.h>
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

bool localPeerUnread(int fd, uint32_t& unread)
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
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) {
            const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer);
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) &&
                h->nlmsg_len <= static_cast<uint32_t>(n)) {
                const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                unread = m->idiag_rqueue;
                found = true;
            }
        }
    }
    ::close(nl);
    return found;
#else
    (void)fd;
    (void)unread;
    return false;
#endif
}

}  // namespace Tou
}  // namespace Vornex
