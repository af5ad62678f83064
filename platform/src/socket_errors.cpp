// errno to Winsock error numbers, the per-thread last socket error and the
// error texts.
#include "platform/winsock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vxplat {
namespace {

struct ErrnoToWsa {
    int errnoValue;
    int wsaCode;
};

// One table for the whole layer: results and log texts above it carry the
// Winsock numbers.
constexpr ErrnoToWsa kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
#if EAGAIN != EWOULDBLOCK
    {EAGAIN, WSAEWOULDBLOCK},
#endif
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Per thread, as in Winsock: a failed call on one thread does not disturb the code another thread
// is about to read.
thread_local int t_lastError = 0;

}  // namespace

// A linear search in which the first match wins. Several errno values may share one Winsock code,
// so EPIPE and ECONNRESET both come out as WSAECONNRESET.
int wsaErrorFromErrno(int errnoValue) {
    for (const ErrnoToWsa &entry : kErrnoTable) {
        if (entry.errnoValue == errnoValue) return entry.wsaCode;
    }
    // An errno outside the table passes through unchanged; formatWsaError() relies on this to find
    // its text.
    return errnoValue;
}

int WSAGetLastError() { return t_lastError; }

void WSASetLastError(int code) { t_lastError = code; }

namespace {
std::atomic<int> g_winsockStarts{0};
}  // namespace

int WSAStartup(unsigned short version) {
    // The low byte is the major version and the high byte the minor: 0x0202 is 2.2 and is
    // accepted, 0x0101 is 1.1 and is refused.
    const unsigned major = version & 0xff, minor = version >> 8;
    // The code is returned directly; the thread's last error is not set.
    if (major < 2 || (major == 2 && minor < 2)) return WSAVERNOTSUPPORTED;
    ++g_winsockStarts;
    return 0;
}

int WSACleanup() {
    // The count never drops below zero: a failed exchange reloads starts, and the loop ends either
    // at zero or after taking one off. After a successful exchange starts still holds the old,
    // positive count.
    int starts = g_winsockStarts.load();
    while (starts > 0 && !g_winsockStarts.compare_exchange_weak(starts, starts - 1)) {
    }
    if (starts > 0) return 0;
    t_lastError = WSANOTINITIALISED;
    return SOCKET_ERROR;
}

int formatWsaError(int code, char *buf, int size) {
    if (buf == nullptr || size <= 0) return 0;
    // A code not in the table is taken for an errno that was passed through untranslated.
    int errnoValue = code;
    // Where codes are shared the earlier row decides the text: WSAENOTSOCK is worded as EBADF, not
    // as ENOTSOCK.
    for (const ErrnoToWsa &entry : kErrnoTable) {
        if (entry.wsaCode == code) {
            errnoValue = entry.errnoValue;
            break;
        }
    }
    char text[256];
    // The GNU strerror_r returns the text it chose, not always in our buffer.
    const char *message = strerror_r(errnoValue, text, sizeof(text));
    int written = std::snprintf(buf, static_cast<size_t>(size), "%s", message);
    // snprintf returns the length it wanted, so a cut text is reported as the size - 1 characters
    // really stored.
    return written < size ? written : size - 1;
}

}  // namespace vxplat
