#pragma once
// The one socket object of the peer transport: a non-blocking UDP or TCP
// socket, created on first use from the family of the first address it
// meets. Operations that move bytes return the count, 0 for "try again
// later" and -1 for failure; the others 0 or -1.
#include "Net/Address.h"
#include "Net/IoVec.h"
#include "platform/winsock.h"

namespace Vornex {
namespace DAZEzaruz {

// Random helpers of the upper layers (ports, transaction, channel and session
// ids). Drawn from the kernel's random generator, so peers cannot guess them.
void seedRandom();
// A non-negative value in 0..32767.
int absRandom();

class Socket {
public:
    // Buffer sizes given to every socket at creation.
    static constexpr int kSendBufferBytes = 65536;
    static constexpr int kRecvBufferBytes = 262144;
    // The range from which bind picks a port when asked for port 0.
    static constexpr int kBindPortMin = 16759;
    static constexpr int kBindPortSpan = 48777;
    static constexpr int kBindTries = 30000;

    Socket();
    explicit Socket(int udp);
    // Adopts an existing handle; with ownsFd false the handle outlives this object.
    Socket(int fd, bool ownsFd);
    virtual ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int close();
    void setOwnsFd(bool ownsFd) { m_ownsFd = ownsFd; }
    bool isConnected() const { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }
    int getFd() const { return m_fd; }
    bool isIPv6() const { return m_family == AF_INET6; }
    void setType(int udp) { m_type = udp != 0 ? SOCK_DGRAM : SOCK_STREAM; }
    bool isStream() const { return m_type == SOCK_STREAM; }

    int createSocket(const Address &addr);
    int connect(const Address &peer, unsigned timeoutMs);
    int send(const char *data, int len, unsigned budgetMs);
    // Gather send; pieces are updated in place: sent pieces get length 0 and
    // a partly sent piece keeps its unsent tail.
    int sendv(IoVec *pieces, int count, unsigned budgetMs);
    int sendTo(const char *data, int len, const Address &to);
    int recv(char *buf, int size, unsigned timeoutMs);
    // One non-waiting receive on a connected stream, as recv, except that
    // the peer's orderly end of its sending side (a receive of 0 bytes)
    // sets `ended` (and answers -1) where recv makes it any failure.
    int recvOrEnd(char *buf, int size, bool &ended);
    int recvFrom(char *buf, int size, Address &from, unsigned timeoutMs);
    // flags: 1 read, 2 write. The count of ready sets, 0 on time-out, -1 on
    // failure; a null timeout waits without limit.
    int select(short flags, timeval *timeout);
    int bind(Address &local);
    int listen();
    // With a backlog of its own (the system caps it at its own limit).
    int listen(int backlog);
    int accept(Address &peer, unsigned timeoutMs);
    int getOption(int option, void *value);
    int setOption(int option, int value);
    int getLocalAddress(Address &addr);
    int getPeerAddress(Address &addr);
    int joinMulticast(const char *group, const char *unused);
    int leaveMulticast(const char *group);
    // Kind 1 send, 2 receive: 0 for try-again, -1 for failure.
    int checkError(int ret, int kind);

private:
    bool ensureCreated(const Address &addr);
    int waitFor(short flags, unsigned timeoutMs);

    int m_fd;
    int m_family;
    int m_type;
    int m_protocol;
    bool m_ownsFd;
    bool m_connected;
};

}  // namespace DAZEzaruz
}  // namespace Vornex
