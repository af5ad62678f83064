/*
 * Forms a thin layer between the socket class and the platform's Winsock-style calls. Most
 * functions pass their arguments straight on; the rest convert data, such as gather pieces into
 * WSABUFs, or translate small option numbers through a table into a system level and name. No
 * state is kept here, so handles belong to the caller. After a failed system call the reason is
 * fetched separately with sockLastError().
 */
#include "Net/SocketCall.h"

#include <cstring>

namespace Vornex {
namespace DAZEzaruz {

int sockCreate(int family, int type, int protocol) { return vxplat::socket(family, type, protocol); }
int sockClose(int fd) { return vxplat::closesocket(fd); }
int sockBind(int fd, const sockaddr *addr, int len) { return vxplat::bind(fd, addr, len); }
int sockListen(int fd, int backlog) { return vxplat::listen(fd, backlog); }
int sockAccept(int fd, sockaddr *addr, int *len) { return vxplat::accept(fd, addr, len); }
int sockConnect(int fd, const sockaddr *addr, int len) { return vxplat::connect(fd, addr, len); }
int sockSend(int fd, const char *data, int len) { return vxplat::send(fd, data, len, 0); }

int sockSendTo(int fd, const char *data, int len, const sockaddr *to, int toLen) {
    return vxplat::sendto(fd, data, len, 0, to, toLen);
}

int sockRecv(int fd, char *buf, int size) { return vxplat::recv(fd, buf, size, 0); }

int sockRecvFrom(int fd, char *buf, int size, sockaddr *from, int *fromLen) {
    return vxplat::recvfrom(fd, buf, size, 0, from, fromLen);
}

int sockGetOpt(int fd, int level, int name, void *value, int *len) {
    // Refused here, before the platform call, as both pointers are needed for the answer.
    if (value == nullptr || len == nullptr) return -1;
    return vxplat::getsockopt(fd, level, name, value, len);
}

int sockSetOpt(int fd, int level, int name, const void *value, int len) {
    return vxplat::setsockopt(fd, level, name, value, len);
}

int sockGetName(int fd, sockaddr *addr, int *len) { return vxplat::getsockname(fd, addr, len); }
int sockGetPeerName(int fd, sockaddr *addr, int *len) { return vxplat::getpeername(fd, addr, len); }

int sockSelect(int nfds, vxplat::WsaFdSet *readSet, vxplat::WsaFdSet *writeSet, vxplat::WsaFdSet *exceptSet,
               const timeval *timeout) {
    return vxplat::select(nfds, readSet, writeSet, exceptSet, timeout);
}

int sockSetNonBlocking(int fd, bool on) {
    // The call takes its argument by pointer, so the flag needs a variable of its own; nonzero
    // turns non-blocking mode on.
    unsigned long arg = on ? 1 : 0;
    return vxplat::ioctlsocket(fd, vxplat::FIONBIO_CMD, &arg);
}

int sockSendPieces(int fd, const IoVec *pieces, int count) {
    // The count must be checked before the loop, which fills a fixed array of kMaxSendPieces on
    // the stack.
    if (pieces == nullptr || count < 0 || count > kMaxSendPieces) return -1;
    vxplat::WSABUF bufs[kMaxSendPieces];
    for (int i = 0; i < count; ++i) {
        bufs[i].buf = pieces[i].data;
        // Keeps the low 32 bits only: a length of 0x100000005 would be sent as 5.
        bufs[i].len = static_cast<uint32_t>(pieces[i].len);
    }
    unsigned long sent = 0;
    if (vxplat::WSASend(fd, bufs, static_cast<unsigned long>(count), &sent) != 0) return -1;
    // The count may be smaller than the sum of the pieces; the pieces are not changed here, so the
    // caller must work out what is left.
    return static_cast<int>(sent);
}

namespace {

int changeMembership(int fd, const char *group, int name) {
    if (group == nullptr) return -1;
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr(group);
    // INADDR_ANY leaves the choice of the network interface to the system. Leaving a group uses
    // the same value, so it matches the membership made by joining.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    return vxplat::setsockopt(fd, IPPROTO_IP, name, &membership, sizeof(membership));
}

}  // namespace

int sockJoinGroup(int fd, const char *group) { return changeMembership(fd, group, IP_ADD_MEMBERSHIP); }
int sockLeaveGroup(int fd, const char *group) { return changeMembership(fd, group, IP_DROP_MEMBERSHIP); }

// The error is not kept per handle, so it must be read before another call replaces it.
int sockLastError(int /*fd*/) { return vxplat::WSAGetLastError(); }

int sockErrorText(int code, char *buf, int size) { return vxplat::formatWsaError(code, buf, size); }

namespace {

// A row with both flags false is refused in both directions. Such rows also hold their place, so
// that later options keep their index.
struct OptionEntry {
    int level;
    int name;
    bool canGet;
    bool canSet;
};

constexpr int kOptionNonBlocking = 4;
constexpr int kOptionNoEffect = 11;

// Indexed by option number. Option 1 is socket-level option 15, which is
// SO_REUSEPORT here.
constexpr OptionEntry kOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, true, true},   // 0
    {SOL_SOCKET, 15, true, true},             // 1
    {SOL_SOCKET, SO_SNDBUF, true, true},      // 2
    {SOL_SOCKET, SO_RCVBUF, true, true},      // 3
    {0, 0, false, false},                     // 4: non-blocking mode, set only
    {IPPROTO_TCP, TCP_NODELAY, true, true},   // 5
    {SOL_SOCKET, SO_SNDTIMEO, true, true},    // 6: milliseconds
    {SOL_SOCKET, SO_RCVTIMEO, true, true},    // 7: milliseconds
    {SOL_SOCKET, SO_BROADCAST, true, true},   // 8
    {0, 0, false, false},                     // 9
    {0, 0, false, false},                     // 10
    {0, 0, false, false},                     // 11: accepted, no effect
    {SOL_SOCKET, SO_TYPE, true, false},       // 12
    {IPPROTO_IP, IP_TTL, true, true},         // 13
};
// Derived from the table, so a row added at the end is accepted without a change here.
constexpr int kOptionCount = static_cast<int>(sizeof(kOptions) / sizeof(kOptions[0]));

}  // namespace

int sockGetOption(int fd, int option, int *value) {
    // The range tests come first, so the table is never read outside its bounds. Option 4 is
    // refused here: the non-blocking mode can be set but not read back.
    if (option < 0 || option >= kOptionCount || !kOptions[option].canGet) return -1;
    int len = sizeof(int);
    return sockGetOpt(fd, kOptions[option].level, kOptions[option].name, value, &len);
}

int sockSetOption(int fd, int option, int value) {
    // Options 4 and 11 must be handled before the table test, because their rows are marked as not
    // settable and would give -1. Option 12, the socket type, does end there with -1.
    if (option == kOptionNonBlocking) return sockSetNonBlocking(fd, value != 0);
    if (option == kOptionNoEffect) return 0;
    if (option < 0 || option >= kOptionCount || !kOptions[option].canSet) return -1;
    return sockSetOpt(fd, kOptions[option].level, kOptions[option].name, &value, sizeof(value));
}

}  // namespace DAZEzaruz
}  // namespace Vornex
