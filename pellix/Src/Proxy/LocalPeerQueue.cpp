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

struct DiagQuestion {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

enum class DiagAnswer { socket, noSuchSocket, none };

// One netlink socket per thread that asks, kept for the thread's life: the
// drain asks for every waiting session on every check, and a socket made
// and closed per question costs more than the question. Each question
// carries its own number and an answer with another one (left over from a
// question whose answer was not read) is passed over.
class DiagSocket {
public:
    ~DiagSocket() { drop(); }
    bool fresh() const { return m_fd < 0; }
    void drop()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    DiagAnswer ask(DiagQuestion& question, inet_diag_msg& found)
    {
        if (m_fd < 0) m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0) return DiagAnswer::none;
        question.header.nlmsg_seq = ++m_sequence;
        // The kernel answers an exact lookup as it takes the question.
        if (::send(m_fd, &question, sizeof question, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof question)) {
            for (int read = 0; read < kAnswersRead; ++read) {
                alignas(nlmsghdr) char answer[1024];
                const ssize_t n = ::recv(m_fd, answer, sizeof answer, MSG_DONTWAIT);
                if (n < 0) break;
                // One message: the socket, or an error.
                const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer);
                if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || h->nlmsg_len > static_cast<uint32_t>(n) ||
                    h->nlmsg_seq != question.header.nlmsg_seq)
                    continue;
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    std::memcpy(&found, NLMSG_DATA(h), sizeof found);
                    return DiagAnswer::socket;
                }
                const bool gone = h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                                  static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
                return gone ? DiagAnswer::noSuchSocket : DiagAnswer::none;
            }
        }
        drop();  // no answer of its own: the next question starts afresh
        return DiagAnswer::none;
    }

private:
    // Answers read for one question at most: its own comes behind any left over.
    static constexpr int kAnswersRead = 4;
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

thread_local DiagSocket t_diag;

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
    DiagQuestion ask{};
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
    inet_diag_msg m{};
    const bool kept = !t_diag.fresh();
    DiagAnswer answer = t_diag.ask(ask, m);
    if (answer == DiagAnswer::noSuchSocket && kept) {
        // A socket made before its thread moved to another network
        // namespace asks there: "no such socket" is believed from a new one.
        t_diag.drop();
        answer = t_diag.ask(ask, m);
    }
    if (answer == DiagAnswer::socket) {
        result.unread = m.idiag_rqueue;
        result.closed = closedByApplication(m);
        return true;
    }
    if (answer == DiagAnswer::noSuchSocket && loopback(peer)) {
        // No such socket: a loopback peer is gone (its orphan's time ran
        // out, or it was reset); any other may be a remote one.
        result = LocalPeer{};
        result.closed = true;
        return true;
    }
    return false;
#else
    (void)fd;
    (void)result;
    return false;
#endif
}

}  // namespace Tou
}  // namespace Vornex
