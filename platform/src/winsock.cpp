// Winsock-style socket calls over BSD sockets (see platform/winsock.h).
#include "platform/winsock.h"

#include "offload_figures.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/udp.h>
#include <unistd.h>

namespace vxplat {
namespace {

// Records errno as the thread's Winsock error and gives SOCKET_ERROR.
int failFromErrno() {
    // errno has to be read before any other call can overwrite it, so use this directly after the
    // failed system call.
    WSASetLastError(wsaErrorFromErrno(errno));
    return SOCKET_ERROR;
}

// For failures found by our own checks, where errno says nothing.
int failWith(int wsaCode) {
    WSASetLastError(wsaCode);
    return SOCKET_ERROR;
}

// Winsock passes these two options as an int of milliseconds, BSD sockets as a timeval;
// getsockopt() and setsockopt() convert between them.
bool isTimeoutOption(int level, int name) {
    return level == SOL_SOCKET && (name == SO_SNDTIMEO || name == SO_RCVTIMEO);
}

// One receive through recvmsg so that a cut datagram can be seen and refused.
int receive(SOCKET s, char *buf, int size, int flags, sockaddr *from, int *fromLen) {
    // A negative size would turn into a huge length in the cast below. The sender's address is
    // optional, but asking for it requires a length.
    if (size < 0 || (from != nullptr && (fromLen == nullptr || *fromLen < 0))) return failWith(WSAEFAULT);
    iovec piece{buf, static_cast<size_t>(size)};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (from != nullptr) {
        message.msg_name = from;
        message.msg_namelen = static_cast<socklen_t>(*fromLen);
    }
    ssize_t got = ::recvmsg(s, &message, flags);
    if (got < 0) return failFromErrno();
    // The datagram has already left the queue: the part that fitted is in buf, the rest is lost,
    // and a retry reads the next one.
    if (message.msg_flags & MSG_TRUNC) return failWith(WSAEMSGSIZE);
    if (from != nullptr) *fromLen = static_cast<int>(message.msg_namelen);
    return static_cast<int>(got);
}

}  // namespace

// Close-on-exec keeps the descriptor from leaking into programs this process starts; accept() does
// the same for its sockets.
SOCKET socket(int family, int type, int protocol) {
    int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return s < 0 ? failFromErrno() : s;
}

int closesocket(SOCKET s) { return ::close(s) == 0 ? 0 : failFromErrno(); }

int bind(SOCKET s, const sockaddr *addr, int len) {
    if (len < 0) return failWith(WSAEFAULT);
    return ::bind(s, addr, static_cast<socklen_t>(len)) == 0 ? 0 : failFromErrno();
}

int listen(SOCKET s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : failFromErrno(); }

SOCKET accept(SOCKET s, sockaddr *addr, int *len) {
    // room goes in as the capacity of addr and comes back as the address length. With a null addr,
    // len is ignored.
    socklen_t room = 0;
    if (addr != nullptr) {
        if (len == nullptr || *len < 0) return failWith(WSAEFAULT);
        room = static_cast<socklen_t>(*len);
    }
    int accepted = ::accept4(s, addr, addr != nullptr ? &room : nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return failFromErrno();
    if (addr != nullptr) *len = static_cast<int>(room);
    return accepted;
}

int connect(SOCKET s, const sockaddr *addr, int len) {
    if (len < 0) return failWith(WSAEFAULT);
    if (::connect(s, addr, static_cast<socklen_t>(len)) == 0) return 0;
    // Winsock reports a non-blocking connect under way as "would block".
    if (errno == EINPROGRESS) return failWith(WSAEWOULDBLOCK);
    return failFromErrno();
}

int send(SOCKET s, const char *data, int len, int flags) {
    if (len < 0) return failWith(WSAEFAULT);
    // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE and by
    // default end the process. With it the call fails with EPIPE, which the table turns into
    // WSAECONNRESET.
    ssize_t sent = ::send(s, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    return sent < 0 ? failFromErrno() : static_cast<int>(sent);
}

int sendto(SOCKET s, const char *data, int len, int flags, const sockaddr *to, int toLen) {
    if (len < 0 || toLen < 0) return failWith(WSAEFAULT);
    ssize_t sent = ::sendto(s, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(toLen));
    return sent < 0 ? failFromErrno() : static_cast<int>(sent);
}

// Shares receive() with recvfrom(), so a cut datagram fails here too.
int recv(SOCKET s, char *buf, int size, int flags) { return receive(s, buf, size, flags, nullptr, nullptr); }

int recvfrom(SOCKET s, char *buf, int size, int flags, sockaddr *from, int *fromLen) {
    return receive(s, buf, size, flags, from, fromLen);
}

int getsockname(SOCKET s, sockaddr *addr, int *len) {
    if (addr == nullptr || len == nullptr || *len < 0) return failWith(WSAEFAULT);
    // A copy, because the system call wants a socklen_t and the caller's len should change only on
    // success.
    socklen_t room = static_cast<socklen_t>(*len);
    if (::getsockname(s, addr, &room) != 0) return failFromErrno();
    *len = static_cast<int>(room);
    return 0;
}

int getpeername(SOCKET s, sockaddr *addr, int *len) {
    if (addr == nullptr || len == nullptr || *len < 0) return failWith(WSAEFAULT);
    socklen_t room = static_cast<socklen_t>(*len);
    if (::getpeername(s, addr, &room) != 0) return failFromErrno();
    *len = static_cast<int>(room);
    return 0;
}

int getsockopt(SOCKET s, int level, int name, void *value, int *len) {
    if (value == nullptr || len == nullptr || *len < 0) return failWith(WSAEFAULT);
    if (isTimeoutOption(level, name)) {
        if (*len < static_cast<int>(sizeof(int))) return failWith(WSAEFAULT);
        timeval tv{};
        socklen_t room = sizeof(tv);
        if (::getsockopt(s, level, name, &tv, &room) != 0) return failFromErrno();
        // 1 s and 500000 us become 1500; a remainder below one millisecond is dropped.
        int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        // Copied bytewise, since value is an untyped pointer that need not be aligned for an int.
        std::memcpy(value, &ms, sizeof(ms));
        *len = sizeof(int);
        return 0;
    }
    // Other options pass through in the system's own format and size.
    socklen_t room = static_cast<socklen_t>(*len);
    if (::getsockopt(s, level, name, value, &room) != 0) return failFromErrno();
    *len = static_cast<int>(room);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const void *value, int len) {
    if (value == nullptr || len < 0) return failWith(WSAEFAULT);
    if (isTimeoutOption(level, name)) {
        if (len < static_cast<int>(sizeof(int))) return failWith(WSAEFAULT);
        int ms = 0;
        std::memcpy(&ms, value, sizeof(ms));
        if (ms < 0) return failWith(WSAEINVAL);
        // 1500 ms becomes 1 s and 500000 us. Zero gives a zero timeval, which means no time limit.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        return ::setsockopt(s, level, name, &tv, sizeof(tv)) == 0 ? 0 : failFromErrno();
    }
    return ::setsockopt(s, level, name, value, static_cast<socklen_t>(len)) == 0 ? 0 : failFromErrno();
}

int ioctlsocket(SOCKET s, long cmd, unsigned long *arg) {
    if (cmd != FIONBIO_CMD) return failWith(WSAEINVAL);
    if (arg == nullptr) return failWith(WSAEFAULT);
    // The system call reads an int while the caller holds an unsigned long, so the value is
    // reduced to 0 or 1 instead of passing the pointer on.
    int on = *arg != 0 ? 1 : 0;
    return ::ioctl(s, FIONBIO, &on) == 0 ? 0 : failFromErrno();
}

// Sends the buffers, in order, as one message: a datagram socket emits a single datagram, and a
// stream may take only part, so the caller must compare *sent with the total.
int WSASend(SOCKET s, const WSABUF *bufs, unsigned long count, unsigned long *sent) {
    // sendmsg refuses more than IOV_MAX pieces; checking first also bounds the vector.
    if ((bufs == nullptr && count != 0) || sent == nullptr || count > IOV_MAX) return failWith(WSAEFAULT);
    std::vector<iovec> pieces(count);
    for (unsigned long i = 0; i < count; ++i) pieces[i] = iovec{bufs[i].buf, bufs[i].len};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    ssize_t n = ::sendmsg(s, &message, MSG_NOSIGNAL);
    if (n < 0) return failFromErrno();
    *sent = static_cast<unsigned long>(n);
    return 0;
}

// Takes up to count waiting datagrams in one system call without blocking and returns how many
// slots were filled; slots beyond that number keep their old results.
int recvDatagrams(SOCKET s, DatagramSlot *slots, int count) {
    // The limit is the size of the stack arrays below.
    if (slots == nullptr || count <= 0 || count > kMaxDatagramBatch) return failWith(WSAEFAULT);
    iovec pieces[kMaxDatagramBatch];
    mmsghdr messages[kMaxDatagramBatch];
    // Room for the coalescing note of a socket that asked for it.
    alignas(cmsghdr) char controls[kMaxDatagramBatch][CMSG_SPACE(sizeof(int))];
    // Only the headers in use are cleared; the kernel is given the same count.
    memset(messages, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // A bad slot fails the whole call before anything is received, so no datagram is lost to
        // it.
        if (slots[i].size < 0 || (slots[i].from != nullptr && slots[i].fromLen <= 0)) return failWith(WSAEFAULT);
        pieces[i] = iovec{slots[i].buf, static_cast<size_t>(slots[i].size)};
        msghdr &header = messages[i].msg_hdr;
        header.msg_iov = &pieces[i];
        header.msg_iovlen = 1;
        header.msg_control = controls[i];
        header.msg_controllen = sizeof controls[i];
        if (slots[i].from != nullptr) {
            header.msg_name = slots[i].from;
            header.msg_namelen = static_cast<socklen_t>(slots[i].fromLen);
        }
    }
    int got = ::recvmmsg(s, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (got < 0) return failFromErrno();
    if (got == 0) return failWith(WSAEWOULDBLOCK);
    for (int i = 0; i < got; ++i) {
        msghdr &header = messages[i].msg_hdr;
        slots[i].len = static_cast<int>(messages[i].msg_len);
        // Unlike receive(), a cut datagram is only marked here, so that it does not spoil the rest
        // of the batch.
        slots[i].cut = (header.msg_flags & MSG_TRUNC) != 0;
        slots[i].segment = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            // With UDP_GRO the kernel may join several datagrams into one read and note their
            // size. For len 3000 and segment 1200 the buffer holds pieces of 1200, 1200 and 600
            // bytes. A segment of 0 means no such note came.
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int size = 0;
                memcpy(&size, CMSG_DATA(c), sizeof size);
                slots[i].segment = size > 0 ? size : 0;
                // Counts only reads that really hold more than one datagram; len equal to segment
                // is a single one.
                if (slots[i].segment > 0 && slots[i].len > slots[i].segment) {
                    detail::coalescedReadCount().fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        // fromLen is capacity on the way in and address length on the way out, so a slot must have
        // it set again before reuse.
        if (slots[i].from != nullptr) slots[i].fromLen = static_cast<int>(header.msg_namelen);
    }
    return got;
}

// Sends on a connected socket, since no destination is filled in. The result may be less than
// count; the caller then still has the datagrams from that index on.
int sendDatagrams(SOCKET s, const OutDatagram *datagrams, int count) {
    if (datagrams == nullptr || count <= 0 || count > kMaxDatagramBatch) return failWith(WSAEFAULT);
    constexpr unsigned long kMostPieces = 4;
    iovec pieces[kMaxDatagramBatch][kMostPieces];
    mmsghdr messages[kMaxDatagramBatch];
    memset(messages, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const OutDatagram &d = datagrams[i];
        // All entries are checked before the system call, so a bad one means nothing was sent. An
        // entry with no pieces goes out as an empty datagram.
        if (d.count > kMostPieces || (d.pieces == nullptr && d.count != 0)) return failWith(WSAEFAULT);
        for (unsigned long k = 0; k < d.count; ++k) pieces[i][k] = iovec{d.pieces[k].buf, d.pieces[k].len};
        messages[i].msg_hdr.msg_iov = pieces[i];
        messages[i].msg_hdr.msg_iovlen = d.count;
    }
    // An error is reported only if the first datagram fails; a later failure shows up as a short
    // count.
    int sent = ::sendmmsg(s, messages, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent < 0 ? failFromErrno() : sent;
}

int setSocketBuffer(SOCKET s, bool receive, int bytes) {
    if (bytes < 0) return failWith(WSAEINVAL);
    // The forcing options pass the system's limit; they need the right to
    // administer the network, and without it the plain option is capped.
    int forced = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    int plain = receive ? SO_RCVBUF : SO_SNDBUF;
    // The plain option is tried only when the forcing one is refused, and errno then belongs to
    // the plain one.
    if (::setsockopt(s, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0 &&
        ::setsockopt(s, SOL_SOCKET, plain, &bytes, sizeof bytes) != 0)
        return failFromErrno();
    int now = 0;
    socklen_t len = sizeof now;
    // Returns what the system granted, not what was asked. Linux doubles the request for its own
    // bookkeeping, so 65536 normally reads back as 131072, and a capped request still succeeds
    // with a smaller figure.
    if (::getsockopt(s, SOL_SOCKET, plain, &now, &len) != 0) return failFromErrno();
    return now;
}

namespace {

// Reads ":port" (decimal, 0..65535) at text; true when text is empty too.
bool parsePortSuffix(const char *text, uint16_t &port) {
    port = 0;
    if (*text == '\0') return true;
    // A colon with nothing after it is an error, not port 0.
    if (*text != ':' || text[1] == '\0') return false;
    unsigned long value = 0;
    for (const char *p = text + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Checked at every digit, so value never exceeds 655359 and a long digit string cannot
        // overflow it.
        if (value > 65535) return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

// Parses a numeric address with an optional port, without looking up names. The result is built in
// a local and copied at the end, so out and *len stay untouched on failure.
int WSAStringToAddressA(const char *text, int family, sockaddr *out, int *len) {
    if (text == nullptr || out == nullptr || len == nullptr) return failWith(WSAEFAULT);
    std::string host;
    uint16_t port = 0;
    if (family == AF_INET) {
        if (*len < static_cast<int>(sizeof(sockaddr_in))) return failWith(WSAEFAULT);
        const char *colon = std::strchr(text, ':');
        host.assign(text, colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text));
        // Without a colon the suffix is empty and the port becomes 0.
        if (!parsePortSuffix(colon != nullptr ? colon : "", port)) return failWith(WSAEINVAL);
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        // inet_pton returns 1 only for a complete address; 0 means malformed text and does not set
        // errno, hence the fixed code.
        if (::inet_pton(AF_INET, host.c_str(), &result.sin_addr) != 1) return failWith(WSAEINVAL);
        std::memcpy(out, &result, sizeof(result));
        *len = sizeof(result);
        return 0;
    }
    if (family == AF_INET6) {
        if (*len < static_cast<int>(sizeof(sockaddr_in6))) return failWith(WSAEFAULT);
        // An IPv6 address contains colons itself, so a port is accepted only after brackets, as in
        // [host]:443; unbracketed text is all address and leaves the port 0.
        if (text[0] == '[') {
            const char *close = std::strchr(text, ']');
            if (close == nullptr) return failWith(WSAEINVAL);
            host.assign(text + 1, static_cast<size_t>(close - text - 1));
            // Anything after the bracket other than a valid port suffix is refused.
            if (!parsePortSuffix(close + 1, port)) return failWith(WSAEINVAL);
        } else {
            host = text;
        }
        sockaddr_in6 result{};
        result.sin6_family = AF_INET6;
        result.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &result.sin6_addr) != 1) return failWith(WSAEINVAL);
        std::memcpy(out, &result, sizeof(result));
        *len = sizeof(result);
        return 0;
    }
    return failWith(WSAEAFNOSUPPORT);
}

}  // namespace vxplat
