#pragma once
// Winsock-style socket calls served by BSD sockets.
//
// Code above the platform layer includes this header where it would include
// the Winsock headers: it brings the socket address types, the address and
// protocol constants and the resolver (getaddrinfo), and offers the socket
// calls under their Winsock names with Winsock results: SOCKET_ERROR (-1) on
// failure and the reason as a Winsock error number from WSAGetLastError.
//
// Differences from plain BSD sockets that callers rely on:
//  - every send uses MSG_NOSIGNAL, so a closed TCP peer is an error, not a signal;
//  - a non-blocking connect in progress reports WSAEWOULDBLOCK, as Winsock does;
//  - a datagram larger than the receive buffer is consumed and reported as
//    WSAEMSGSIZE instead of being delivered cut short;
//  - select() takes count-based sets (WsaFdSet) and is served by poll(2), so
//    descriptors of any value work; a set holds at most kFdSetSize handles.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxplat {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Winsock error numbers, as WSAGetLastError reports them.
constexpr int WSAEINTR = 10004;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;

// The Winsock number for an errno value; errno values without a Winsock
// counterpart keep their own number.
int wsaErrorFromErrno(int errnoValue);

// The calling thread's last socket error (a Winsock number). Every call below
// that fails sets it; successful calls leave it as it was.
int WSAGetLastError();

// The start-up pair: nothing needs starting on Linux, but starts and
// cleanups are counted as Winsock counts them. WSAStartup answers 0 for a
// requested version of at least 2.2 and WSAVERNOTSUPPORTED (10092)
// otherwise; WSACleanup answers SOCKET_ERROR with WSANOTINITIALISED (10093)
// when there was no start to undo.
int WSAStartup(unsigned short version);
int WSACleanup();
void WSASetLastError(int code);

// The system's text for a Winsock error number, written into buf (at most
// size - 1 characters and a terminator). Returns the text's length.
int formatWsaError(int code, char *buf, int size);

// Socket calls. Address lengths are ints as in Winsock; on input they give
// the room behind the address, on output the length written.
SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr *addr, int len);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr *addr, int *len);
int connect(SOCKET s, const sockaddr *addr, int len);
int send(SOCKET s, const char *data, int len, int flags);
int sendto(SOCKET s, const char *data, int len, int flags, const sockaddr *to, int toLen);
int recv(SOCKET s, char *buf, int size, int flags);
int recvfrom(SOCKET s, char *buf, int size, int flags, sockaddr *from, int *fromLen);
int getsockname(SOCKET s, sockaddr *addr, int *len);
int getpeername(SOCKET s, sockaddr *addr, int *len);
// SO_SNDTIMEO and SO_RCVTIMEO take and give an int of milliseconds, as in
// Winsock; every other option passes through unchanged.
int getsockopt(SOCKET s, int level, int name, void *value, int *len);
int setsockopt(SOCKET s, int level, int name, const void *value, int len);
// Only FIONBIO is offered: *arg non-zero switches non-blocking mode on.
constexpr long FIONBIO_CMD = 0x8004667E;
int ioctlsocket(SOCKET s, long cmd, unsigned long *arg);

// Gather send, as WSASend without overlapped I/O: the number of bytes sent
// goes to *sent; returns 0 or SOCKET_ERROR.
struct WSABUF {
    unsigned long len;
    char *buf;
};
int WSASend(SOCKET s, const WSABUF *bufs, unsigned long count, unsigned long *sent);

// Batches of whole datagrams on a datagram socket, one system call for many
// where the system offers it. A receive slot gives its room in `size`; the
// call fills `len`, and `cut` when the datagram was larger than the room (its
// rest is lost); `segment` is above 0 when the system coalesced a run of
// datagrams of that size into the slot (the last may be shorter, see
// forEachDatagram in platform/datagram_batch.h); with `from` set the source
// address goes there (`fromLen`: the room, then the length written).
// recvDatagrams never blocks: it returns the slots filled (at least 1) or
// SOCKET_ERROR (WSAEWOULDBLOCK: none waiting). sendDatagrams sends to the
// connected peer and returns how many of the first datagrams went out (at
// least 1) or SOCKET_ERROR.
constexpr int kMaxDatagramBatch = 64;
struct DatagramSlot {
    char *buf;
    int size;
    int len;
    bool cut;
    int segment = 0;
    sockaddr *from = nullptr;
    int fromLen = 0;
};
struct OutDatagram {
    const WSABUF *pieces;
    unsigned long count;
};
int recvDatagrams(SOCKET s, DatagramSlot *slots, int count);
int sendDatagrams(SOCKET s, const OutDatagram *datagrams, int count);

// Sets SO_SNDBUF (receive false) or SO_RCVBUF (receive true) to bytes,
// beyond the system's limit where the process is allowed to; returns the
// size the socket then has, or SOCKET_ERROR.
int setSocketBuffer(SOCKET s, bool receive, int bytes);

// Text to socket address, as WSAStringToAddressA: "a.b.c.d" or "a.b.c.d:port"
// for AF_INET; "addr", "[addr]" or "[addr]:port" for AF_INET6. Strict
// dotted-quad form only. *len gives the room at out and receives the length
// written. Returns 0 or SOCKET_ERROR (WSAEINVAL for bad text, WSAEFAULT when
// the room is too small).
int WSAStringToAddressA(const char *text, int family, sockaddr *out, int *len);

// The host's own IPv4 addresses (network order), interface by interface,
// loopback interfaces left out. False when the interfaces cannot be read.
bool localIPv4Addresses(std::vector<uint32_t> &out);

// Count-based descriptor set, as Winsock's fd_set: a count, then the handles.
constexpr unsigned kFdSetSize = 1024;
struct WsaFdSet {
    unsigned fd_count;
    SOCKET fd_array[kFdSetSize];
};
void wsaFdZero(WsaFdSet *set);
// Adds s when it is absent and the set has room; false when it did not fit.
bool wsaFdSet(SOCKET s, WsaFdSet *set);
// Removes s; the later handles move down one place.
void wsaFdClr(SOCKET s, WsaFdSet *set);
bool wsaFdIsSet(SOCKET s, const WsaFdSet *set);

// Waits until a handle of the sets is ready or the time-out ends (null waits
// without limit). On return each set holds only its ready handles; the result
// is the number of them over all sets, 0 on time-out, SOCKET_ERROR on failure
// (WSAENOTSOCK when a handle is not open). nfds is ignored, as in Winsock.
// A readable handle is one with data, a pending connection, or a closed or
// failed connection; a writable one is one that can send or whose connect
// has finished, successfully or not (read SO_ERROR to tell).
int select(int nfds, WsaFdSet *readSet, WsaFdSet *writeSet, WsaFdSet *exceptSet, const timeval *timeout);

}  // namespace vxplat
