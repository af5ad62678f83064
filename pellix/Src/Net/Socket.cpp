/*
 * Wraps one non-blocking handle and builds time-outs on top of it: connect and the receives wait
 * in select(), while the sends retry with short pauses until their budget is spent. The handle is
 * created by the first connect, bind or sendTo, with the family of the address given, so the type
 * must be chosen before that. Results of sends and receives that move no bytes go through
 * checkError(), which separates "try again" from failure. The state of the automatic port choice
 * is shared by all sockets of the process.
 */
#include "Net/Socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Infra3/Time.h"
#include "Net/NetLog.h"
#include "Net/SocketCall.h"
#include "platform/clock.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

constexpr int kNoHandle = -1;
constexpr int kTypeNotChosen = 3;
constexpr int kListenBacklog = 32;
constexpr int kRetryPauseMs = 10;

enum OptionNumber {
    kOptReuseAddress = 0,
    kOptSendBuffer = 2,
    kOptRecvBuffer = 3,
    kOptNonBlocking = 4,
    kOptNoDelay = 5,
    kOptNoEffect = 11,
    kOptType = 12,
};

enum ErrorKind { kKindSend = 1, kKindRecv = 2 };

// Port-picking state of bind(port 0), shared by the whole process: a base
// drawn once, and a counter that makes each pick start after the last port
// that was bound.
std::once_flag g_bindSeedOnce;
std::atomic<int> g_bindBase{0};
std::atomic<uint16_t> g_bindCounter{0};

// Gives an accepted or new handle its buffer sizes and, for TCP, no Nagle.
void tuneHandle(int fd, bool stream) {
    sockSetOption(fd, kOptSendBuffer, Socket::kSendBufferBytes);
    sockSetOption(fd, kOptRecvBuffer, Socket::kRecvBufferBytes);
    if (stream) sockSetOption(fd, kOptNoDelay, 1);
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
timeval toTimeval(unsigned ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// Room for any socket address, passed as the in/out length of the calls that
// write an address.
int addressRoom() { return static_cast<int>(sizeof(sockaddr_storage)); }

}  // namespace

Socket::Socket()
    : m_fd(kNoHandle), m_family(0), m_type(kTypeNotChosen), m_protocol(0), m_ownsFd(true), m_connected(false) {}

Socket::Socket(int udp) : Socket() { setType(udp); }

// The type is read back from the handle, which is also switched to non-blocking mode. m_connected
// stays false, so recv() answers -1 on an adopted stream until setConnected(true) is called or
// connect() succeeds.
Socket::Socket(int fd, bool ownsFd) : Socket() {
    m_fd = fd;
    Address local;
    getLocalAddress(local);
    // Taken from the raw socket address, because getLocalAddress() fills only the storage and the
    // length, not the family code of Address.
    m_family = local.getAddrPtr()->sa_family;
    int type = 0;
    if (getOption(kOptType, &type) != 0) {
        m_type = -1;
        DAZ_LOG(kNetLogError, "getOption[SOCKTYPE] failed\n");
    } else {
        m_type = type;
    }
    setOption(kOptNonBlocking, 1);
    m_ownsFd = ownsFd;
}

Socket::~Socket() {
    if (m_ownsFd) close();
}

int Socket::close() {
    int fd = m_fd;
    // Forgetting the handle makes a second close() harmless. The type is kept, so a later connect,
    // bind or sendTo creates a new handle of the same type.
    m_fd = kNoHandle;
    m_connected = false;
    if (fd != kNoHandle) sockClose(fd);
    return 0;
}

int Socket::createSocket(const Address &addr) {
    if (m_fd != kNoHandle) return m_fd;
    m_family = addr.getFamily() == Address::kIPv4 ? AF_INET : AF_INET6;
    int fd = sockCreate(m_family, m_type, m_protocol);
    if (fd == kNoHandle) {
        // Saved first, since the calls made for logging may change errno.
        int err = errno;
        DAZ_LOG(kNetLogError, "[Socket::createSocket]create socket error, errno %d, info: %s\n", err, std::strerror(err));
        return kNoHandle;
    }
    m_fd = fd;
    setOption(kOptNonBlocking, 1);
    setOption(kOptNoEffect, 1);
    tuneHandle(fd, m_type == SOCK_STREAM);
    return fd;
}

bool Socket::ensureCreated(const Address &addr) {
    if (m_fd == kNoHandle) createSocket(addr);
    return m_fd != kNoHandle;
}

// Answers -1 both for a failed connect and for one still in progress. With a time-out of 0 the
// caller has to wait for writability itself and then call setConnected(true), as m_connected is
// set here only when the outcome is known.
int Socket::connect(const Address &peer, unsigned timeoutMs) {
    if (m_connected) return 0;
    if (!ensureCreated(peer)) return -1;
    int rc = sockConnect(m_fd, peer.getAddrPtr(), peer.getLength());
    int err = rc == 0 ? 0 : sockLastError(m_fd);
    char text[128];
    if (rc == 0) {
        m_connected = true;
        return 0;
    }
    // Would-block is the normal answer of a non-blocking connect that has just begun, so it goes
    // on to the wait below.
    if (err != 0 && err != vxplat::WSAEWOULDBLOCK) {
        sockErrorText(err, text, sizeof(text));
        DAZ_LOG(kNetLogError, "[Socket::connect] fd:%d errno=%d, strerror=%s\n", m_fd, err, text);
        return -1;
    }
    // In progress: a time-out of 0 leaves the waiting to the caller.
    if (timeoutMs == 0) return -1;
    timeval tv = toTimeval(timeoutMs);
    int ready = select(2, &tv);
    if (ready == 0) return -1;
    if (ready < 0) {
        sockErrorText(err, text, sizeof(text));
        DAZ_LOG(kNetLogError, "[Socket::connect] selct return %d, errno = %d, strerror = %s\n", ready, err, text);
        return -1;
    }
    // A refused connect also becomes writable; its outcome is in SO_ERROR.
    int soError = 0;
    int len = sizeof(soError);
    // SO_ERROR holds a system errno, which must be mapped to Winsock numbering before
    // sockErrorText() can read it; sockLastError() already answers in that numbering.
    if (sockGetOpt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        soError = sockLastError(m_fd);
    } else if (soError != 0) {
        soError = vxplat::wsaErrorFromErrno(soError);
    }
    if (soError != 0) {
        sockErrorText(soError, text, sizeof(text));
        DAZ_LOG(kNetLogError, "[Socket::connect] fd:%d errno=%d, strerror=%s\n", m_fd, soError, text);
        return -1;
    }
    m_connected = true;
    return 0;
}

// May send only part of the data: if 60 of 100 bytes go out with a budget of 0, it returns 60 and
// the caller must send the other 40 later. A hard error answers -1 even when earlier rounds sent
// something.
int Socket::send(const char *data, int len, unsigned budgetMs) {
    if (len <= 0) return 0;
    uint64_t start = budgetMs != 0 ? Infra::monotonicMilliseconds() : 0;
    int sum = 0;
    for (;;) {
        int rc = sockSend(m_fd, data + sum, len - sum);
        if (rc > 0) {
            sum += rc;
            if (sum >= len) break;
        } else if (checkError(rc, kKindSend) == -1) {
            return -1;
        }
        if (budgetMs == 0) break;
        vxplat::sleepMs(kRetryPauseMs);
        // Tested after the pause, so the budget is only as fine as the pause. With 25 ms and
        // instant sends, attempts fall at about 0, 10 and 20 ms, and the loop ends at about 30.
        if (Infra::monotonicMilliseconds() - start > budgetMs) break;
    }
    return sum;
}

// Keeps its progress in the pieces themselves, so after a partial send the caller can pass the
// same array again. The return value counts the bytes of this call only.
int Socket::sendv(IoVec *pieces, int count, unsigned budgetMs) {
    uint64_t start = budgetMs != 0 ? Infra::monotonicMilliseconds() : 0;
    int sum = 0;
    for (;;) {
        // Sent pieces have length 0; go on from the first that has not.
        int first = 0;
        while (first < count && static_cast<uint32_t>(pieces[first].len) == 0) ++first;
        if (first >= count) return sum;
        // sockSendPieces() refuses more than kMaxSendPieces, so a longer array goes out in several
        // rounds.
        int batch = count - first < kMaxSendPieces ? count - first : kMaxSendPieces;
        int rc = sockSendPieces(m_fd, pieces + first, batch);
        if (rc <= 0) {
            if (checkError(rc, kKindSend) == -1) return -1;
        } else {
            sum += rc;
            uint32_t left = static_cast<uint32_t>(rc);
            // Takes the sent bytes off the pieces in order. With pieces of 10, 20 and 30 bytes and
            // 25 sent, the first gets length 0, the second moves its pointer by 15 and keeps 5,
            // and the third is untouched.
            for (int i = first; i < first + batch && left > 0; ++i) {
                uint32_t pieceLen = static_cast<uint32_t>(pieces[i].len);
                if (left >= pieceLen) {
                    left -= pieceLen;
                    pieces[i].len = 0;
                } else {
                    pieces[i].data += left;
                    pieces[i].len = pieceLen - left;
                    left = 0;
                }
            }
        }
        if (budgetMs == 0) {
            // One attempt only; report what went out.
            return sum;
        }
        vxplat::sleepMs(kRetryPauseMs);
        if (Infra::monotonicMilliseconds() - start > budgetMs) return sum;
    }
}

int Socket::sendTo(const char *data, int len, const Address &to) {
    if (!ensureCreated(to)) return -1;
    int rc = sockSendTo(m_fd, data, len, to.getAddrPtr(), to.getLength());
    if (rc > 0) return rc;
    // A copy is needed because getIp() is not const.
    Address dest(to);
    const char *ip = dest.getIp();
    DAZ_LOG(kNetLogError, "fd[%d] sendto[%s:%u] fail, ret:%d, errno:%d\n", m_fd, ip != nullptr ? ip : "",
            static_cast<unsigned>(dest.getPort()), rc, errno);
    return checkError(rc, kKindSend);
}

int Socket::waitFor(short flags, unsigned timeoutMs) {
    timeval tv = toTimeval(timeoutMs);
    return select(flags, &tv);
}

// With no data there, the answer depends on the time-out: 0 when timeoutMs is 0, but -1 when a
// wait runs out.
int Socket::recv(char *buf, int size, unsigned timeoutMs) {
    if (!m_connected) return -1;
    if (timeoutMs != 0 && waitFor(1, timeoutMs) <= 0) return -1;
    int rc = sockRecv(m_fd, buf, size);
    return rc > 0 ? rc : checkError(rc, kKindRecv);
}

int Socket::recvOrEnd(char *buf, int size, bool &ended) {
    ended = false;
    if (!m_connected) return -1;
    int rc = sockRecv(m_fd, buf, size);
    if (rc > 0) return rc;
    // A receive into a buffer of size 0 also returns 0, so that case must not count as the peer's
    // end.
    ended = rc == 0 && size > 0;
    return checkError(rc, kKindRecv);
}

int Socket::recvFrom(char *buf, int size, Address &from, unsigned timeoutMs) {
    if (m_fd == kNoHandle) return -1;
    if (timeoutMs != 0 && waitFor(1, timeoutMs) <= 0) return -1;
    int len = addressRoom();
    int rc = sockRecvFrom(m_fd, buf, size, from.getAddrPtr(), &len);
    if (rc > 0) {
        *from.getLengthPtr() = len;
        return rc;
    }
    return checkError(rc, kKindRecv);
}

int Socket::select(short flags, timeval *timeout) {
    for (;;) {
        // The system call overwrites the sets it is given, so each retry starts with fresh ones.
        vxplat::WsaFdSet readSet;
        vxplat::WsaFdSet writeSet;
        vxplat::wsaFdZero(&readSet);
        vxplat::wsaFdZero(&writeSet);
        vxplat::wsaFdSet(m_fd, &readSet);
        vxplat::wsaFdSet(m_fd, &writeSet);
        // The first argument is the highest handle plus one. Only the sets asked for are passed; a
        // handle ready for both reading and writing counts as 2.
        int rc = sockSelect(m_fd + 1, (flags & 1) ? &readSet : nullptr, (flags & 2) ? &writeSet : nullptr, nullptr,
                            timeout);
        if (rc >= 0) return rc;
        int err = sockLastError(m_fd);
        if (err == vxplat::WSAEWOULDBLOCK) continue;
        char text[128];
        sockErrorText(err, text, sizeof(text));
        DAZ_LOG(kNetLogError, "[Socket::select] errno = %d, strerror = %s\n", err, text);
        return -1;
    }
}

// With port 0 a port is picked here rather than by the system, and local holds it on return. A
// given port gets a single attempt.
int Socket::bind(Address &local) {
    if (!ensureCreated(local)) return -1;
    // A TCP port whose earlier connections linger in TIME_WAIT can be bound
    // again at once, as Winsock allows (a mapped port unmapped and mapped
    // again); a port that another socket listens on is still refused.
    if (isStream()) sockSetOption(m_fd, kOptReuseAddress, 1);
    if (local.getPort() != 0) return sockBind(m_fd, local.getAddrPtr(), local.getLength());

    std::call_once(g_bindSeedOnce, [] {
        seedRandom();
        g_bindBase.store(absRandom());
    });
    const int base = g_bindBase.load();
    // The cast wraps the counter from 65535 to 0, which keeps the sum below from growing without
    // limit.
    const int counter = static_cast<uint16_t>(g_bindCounter.fetch_add(1) + 1);
    for (int i = 0; i < kBindTries; ++i) {
        // The remainder keeps the port within 16759 to 65535. With base 20000, counter 40000 and i
        // 0, 60000 % 48777 is 11223, which gives port 27982.
        int port = (counter + i + base) % kBindPortSpan + kBindPortMin;
        local.setPort(static_cast<unsigned short>(port));
        if (sockBind(m_fd, local.getAddrPtr(), local.getLength()) == 0) {
            // Skips the ports that were refused. If counter is 5 and the bind succeeds at i = 3,
            // the shared value moves from 5 to 8 and the next pick starts at 9, barring picks by
            // other threads.
            g_bindCounter.fetch_add(static_cast<uint16_t>(i));
            return 0;
        }
    }
    return -1;
}

int Socket::listen() { return listen(kListenBacklog); }

int Socket::listen(int backlog) {
    if (m_fd == kNoHandle) return -1;
    return sockListen(m_fd, backlog);
}

// Returns a bare handle that the caller must close or hand to an owning Socket.
int Socket::accept(Address &peer, unsigned timeoutMs) {
    if (m_fd == kNoHandle) return -1;
    // After a time-out the accept is still tried; with nothing pending the
    // non-blocking listener refuses it.
    if (timeoutMs != 0 && waitFor(1, timeoutMs) < 0) return -1;
    int len = addressRoom();
    int fd = sockAccept(m_fd, peer.getAddrPtr(), &len);
    if (fd < 0) return -1;
    *peer.getLengthPtr() = len;
    // Set on the new handle itself, not left to be inherited from the listener.
    sockSetNonBlocking(fd, true);
    tuneHandle(fd, true);
    return fd;
}

// The option is an index into the table behind sockGetOption(), not a system constant, and value
// must point to an int.
int Socket::getOption(int option, void *value) {
    if (m_fd == kNoHandle || value == nullptr) return -1;
    return sockGetOption(m_fd, option, static_cast<int *>(value));
}

int Socket::setOption(int option, int value) {
    // Without a handle the setting is refused, not remembered for a later creation.
    if (m_fd == kNoHandle) return -1;
    return sockSetOption(m_fd, option, value);
}

int Socket::getLocalAddress(Address &addr) {
    int len = addressRoom();
    int rc = sockGetName(m_fd, addr.getAddrPtr(), &len);
    if (rc == 0) *addr.getLengthPtr() = len;
    return rc;
}

int Socket::getPeerAddress(Address &addr) {
    int len = addressRoom();
    int rc = sockGetPeerName(m_fd, addr.getAddrPtr(), &len);
    if (rc == 0) *addr.getLengthPtr() = len;
    return rc;
}

// IPv4 only, because the membership request below it carries an IPv4 group address.
int Socket::joinMulticast(const char *group, const char * /*unused*/) {
    if (m_fd == kNoHandle || isIPv6()) return -1;
    return sockJoinGroup(m_fd, group);
}

int Socket::leaveMulticast(const char *group) {
    if (m_fd == kNoHandle || isIPv6()) return -1;
    return sockLeaveGroup(m_fd, group);
}

// Reads the last error, so call it right after the failed operation, before another socket call
// can replace that error. A ret other than -1 passes through, apart from a receive of 0.
int Socket::checkError(int ret, int kind) {
    if (ret != -1) {
        // A receive of 0 bytes is the peer's orderly close.
        if (kind == kKindRecv && ret == 0) return -1;
        return ret;
    }
    int err = sockLastError(m_fd);
    // An error code of 0 also counts as "try again".
    bool retry = err == 0 || err == vxplat::WSAEINTR || err == vxplat::WSAEWOULDBLOCK;
    return (kind == kKindSend || kind == kKindRecv) && retry ? 0 : -1;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
