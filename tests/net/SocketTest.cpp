#include "Net/Socket.h"
#include "Net/SocketCall.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BoundUdp.h"
#include "LogCapture.h"

using Vornex::DAZEzaruz::absRandom;
using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::IoVec;
using Vornex::DAZEzaruz::seedRandom;
using Vornex::DAZEzaruz::Socket;
using nettest::BoundUdp;

namespace {

constexpr int kUdp = 1;
constexpr int kTcp = 0;

bool inBindRange(int port) { return port >= 16759 && port <= 65535; }

// A connected TCP pair over loopback: a client Socket and the accepted one.
struct TcpPair {
    Socket client{kTcp};
    std::unique_ptr<Socket> server;

    explicit TcpPair(int serverRecvBuffer = 0) {
        Socket listener(kTcp);
        Address local("127.0.0.1", 0);
        EXPECT_EQ(listener.bind(local), 0);
        // Buffer sizes of an accepted socket come from the listener.
        if (serverRecvBuffer > 0) {
            int size = serverRecvBuffer;
            ::setsockopt(listener.getFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        EXPECT_EQ(listener.listen(), 0);
        EXPECT_EQ(client.connect(local, 5000), 0);
        Address peer;
        int fd = listener.accept(peer, 5000);
        EXPECT_GE(fd, 0);
        server.reset(new Socket(fd, true));
        server->setConnected(true);
    }
};

// A loopback TCP port that nothing listens on.
unsigned short closedTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Reads everything the socket receives until the peer closes (at most 20 s
// without data).
std::string drain(Socket &s) {
    std::string all;
    char buf[65536];
    for (int idle = 0; idle < 400;) {
        int n = s.recv(buf, sizeof(buf), 0);
        if (n < 0) break;  // the peer closed
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            idle = 0;
            continue;
        }
        timeval wait{0, 50 * 1000};
        if (s.select(1, &wait) == 0) ++idle;
    }
    return all;
}

std::string pattern(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

}  // namespace

TEST(SocketBind, PortZeroPicksPortsFromTheLibraryRangeInTurn) {
    BoundUdp first;
    BoundUdp second;
    int p1 = first.local.getPort();
    int p2 = second.local.getPort();
    EXPECT_TRUE(inBindRange(p1)) << p1;
    EXPECT_TRUE(inBindRange(p2)) << p2;
    EXPECT_NE(p1, p2);
    // The second pick starts just after the first port (other processes may
    // hold a few of the ports in between).
    int step = (p2 - p1 + 48777) % 48777;
    EXPECT_GT(step, 0);
    EXPECT_LT(step, 1000);

    // The system agrees on the bound port.
    Address bound;
    ASSERT_EQ(first.sock.getLocalAddress(bound), 0);
    EXPECT_EQ(bound.getPort(), p1);
    EXPECT_STREQ(bound.getIp(), "127.0.0.1");
}

TEST(SocketBind, TakenExplicitPortFailsWithoutTryingOthers) {
    BoundUdp first;
    Socket other(kUdp);
    Address same("127.0.0.1", first.local.getPort());
    EXPECT_EQ(other.bind(same), -1);
    EXPECT_EQ(same.getPort(), first.local.getPort());
    Address bound;
    EXPECT_EQ(other.getLocalAddress(bound), 0);
    EXPECT_EQ(bound.getPort(), 0);  // created, left unbound
}

// A listening port whose connection the accepting side closed first (it
// lingers in TIME_WAIT) can be listened on again at once, as on Winsock; a
// port another socket listens on is still refused.
TEST(SocketBind, ListeningPortIsFreeAgainDespiteTimeWaitButNotWhileListened) {
    Address local("127.0.0.1", 0);
    int port = 0;
    {
        Socket listener(kTcp);
        ASSERT_EQ(listener.bind(local), 0);
        port = local.getPort();
        ASSERT_EQ(listener.listen(), 0);
        Socket other(kTcp);
        Address same("127.0.0.1", port);
        EXPECT_EQ(other.bind(same), -1);

        Socket client(kTcp);
        Address to("127.0.0.1", port);
        ASSERT_EQ(client.connect(to, 2000), 0);
        Address peer;
        const int fd = listener.accept(peer, 2000);
        ASSERT_GT(fd, 0);
        Socket accepted(fd, true);
        accepted.close();  // the accepting side first: its end lingers
        char byte;
        EXPECT_EQ(client.recv(&byte, 1, 2000), -1);
    }
    Socket again(kTcp);
    Address same("127.0.0.1", port);
    EXPECT_EQ(again.bind(same), 0);
    EXPECT_EQ(again.listen(), 0);
}

TEST(SocketUdp, SendToCreatesNonBlockingDatagramSocket) {
    BoundUdp receiver;
    Socket sender(kUdp);
    EXPECT_EQ(sender.getFd(), -1);
    ASSERT_EQ(sender.sendTo("ping", 4, receiver.local), 4);
    ASSERT_GE(sender.getFd(), 0);
    EXPECT_FALSE(sender.isIPv6());
    int type = 0;
    EXPECT_EQ(sender.getOption(12, &type), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_NE(::fcntl(sender.getFd(), F_GETFL) & O_NONBLOCK, 0);

    char buf[64];
    Address from;
    ASSERT_EQ(receiver.sock.recvFrom(buf, sizeof(buf), from, 2000), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    Address senderLocal;
    ASSERT_EQ(sender.getLocalAddress(senderLocal), 0);
    EXPECT_EQ(from.getPort(), senderLocal.getPort());
    EXPECT_STREQ(from.getIp(), "127.0.0.1");
}

TEST(SocketUdp, ReceiveResultsWithoutData) {
    BoundUdp udp;
    char buf[16];
    Address from;
    EXPECT_EQ(udp.sock.recv(buf, sizeof(buf), 0), -1);  // never connected
    EXPECT_EQ(udp.sock.recvFrom(buf, sizeof(buf), from, 0), 0);
    EXPECT_EQ(udp.sock.recvFrom(buf, sizeof(buf), from, 20), -1);  // waited, nothing came

    Socket noHandle(kUdp);
    EXPECT_EQ(noHandle.recvFrom(buf, sizeof(buf), from, 0), -1);
}

TEST(SocketUdp, OversizedDatagramIsDroppedNotCut) {
    BoundUdp receiver;
    Socket sender(kUdp);
    const std::string big(100, 'B');
    ASSERT_EQ(sender.sendTo(big.data(), static_cast<int>(big.size()), receiver.local), 100);
    ASSERT_EQ(sender.sendTo("small", 5, receiver.local), 5);

    char buf[32];
    Address from;
    EXPECT_EQ(receiver.sock.recvFrom(buf, sizeof(buf), from, 2000), -1);
    ASSERT_EQ(receiver.sock.recvFrom(buf, sizeof(buf), from, 2000), 5);
    EXPECT_EQ(std::string(buf, 5), "small");
}

TEST(SocketTcp, ConnectWithTimeLimitToClosedPortFails) {
    nettest::LogCapture &log = nettest::LogCapture::instance();
    log.clear();
    Socket client(kTcp);
    Address nobody("127.0.0.1", closedTcpPort());
    EXPECT_EQ(client.connect(nobody, 3000), -1);
    EXPECT_FALSE(client.isConnected());
    // The reason is logged with its Winsock number.
    EXPECT_TRUE(log.has(1, "errno=10061, strerror=Connection refused"));
}

TEST(SocketTcp, ConnectWithoutTimeLimitLeavesTheWaitToTheCaller) {
    Socket listener(kTcp);
    Address local("127.0.0.1", 0);
    ASSERT_EQ(listener.bind(local), 0);
    ASSERT_EQ(listener.listen(), 0);

    // The way a caller that waits for itself finishes the connect: writable,
    // then no pending error, then connected.
    Socket client(kTcp);
    EXPECT_EQ(client.connect(local, 0), -1);
    EXPECT_FALSE(client.isConnected());
    timeval wait{5, 0};
    ASSERT_GT(client.select(2, &wait), 0);
    int pending = -1;
    int len = sizeof(pending);
    ASSERT_EQ(Vornex::DAZEzaruz::sockGetOpt(client.getFd(), SOL_SOCKET, SO_ERROR, &pending, &len), 0);
    EXPECT_EQ(pending, 0);
    client.setConnected(true);
    EXPECT_EQ(client.send("ok", 2, 0), 2);
    Address peer;
    EXPECT_GE(listener.accept(peer, 5000), 0);
    EXPECT_EQ(listener.accept(peer, 0), -1);  // nothing more pending

    // Against a closed port the socket also turns writable, with the refusal
    // waiting in SO_ERROR.
    Socket refused(kTcp);
    Address nobody("127.0.0.1", closedTcpPort());
    EXPECT_EQ(refused.connect(nobody, 0), -1);
    wait = timeval{5, 0};
    ASSERT_GT(refused.select(2, &wait), 0);
    len = sizeof(pending);
    ASSERT_EQ(Vornex::DAZEzaruz::sockGetOpt(refused.getFd(), SOL_SOCKET, SO_ERROR, &pending, &len), 0);
    EXPECT_EQ(pending, ECONNREFUSED);
}

TEST(SocketTcp, StreamBothWaysThenPeerClose) {
    TcpPair pair;
    EXPECT_TRUE(pair.client.isConnected());
    ASSERT_EQ(pair.client.send("hello", 5, 1000), 5);
    char buf[16];
    ASSERT_EQ(pair.server->recv(buf, sizeof(buf), 2000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(pair.server->recv(buf, sizeof(buf), 0), 0);  // nothing now

    Address peer;
    ASSERT_EQ(pair.server->getPeerAddress(peer), 0);
    Address clientLocal;
    ASSERT_EQ(pair.client.getLocalAddress(clientLocal), 0);
    EXPECT_TRUE(peer == clientLocal);

    pair.client.close();
    EXPECT_FALSE(pair.client.isConnected());
    EXPECT_EQ(pair.server->recv(buf, sizeof(buf), 2000), -1);
    // Sending to the closed peer fails instead of raising SIGPIPE; the second
    // send meets the reset.
    int first = pair.server->send("x", 1, 0);
    EXPECT_TRUE(first == 1 || first == -1);
    ::usleep(50 * 1000);
    EXPECT_EQ(pair.server->send("y", 1, 0), -1);
}

TEST(SocketTcp, SendStopsWhenTheBudgetIsSpent) {
    TcpPair pair(4096);
    const std::string data = pattern(16 << 20, 'a');
    int sent = pair.client.send(data.data(), static_cast<int>(data.size()), 50);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
}

TEST(SocketTcp, GatherWriteResumesAfterPartialSend) {
    TcpPair pair(4096);
    std::vector<std::string> parts = {pattern(700000, 'a'), pattern(3, 'x'), pattern(900000, 'k')};
    std::vector<IoVec> pieces;
    for (std::string &p : parts) pieces.push_back(IoVec{&p[0], p.size()});
    const std::string whole = parts[0] + parts[1] + parts[2];

    // One attempt against a peer that does not read takes only a part.
    int first = pair.client.sendv(pieces.data(), static_cast<int>(pieces.size()), 0);
    ASSERT_GT(first, 0);
    ASSERT_LT(first, static_cast<int>(whole.size()));
    // The pieces now describe exactly the unsent tail.
    std::string rest;
    for (const IoVec &p : pieces) rest.append(p.data, static_cast<size_t>(p.len));
    EXPECT_EQ(rest, whole.substr(static_cast<size_t>(first)));

    std::string received;
    std::thread reader([&] { received = drain(*pair.server); });
    int second = pair.client.sendv(pieces.data(), static_cast<int>(pieces.size()), 20000);
    pair.client.close();
    reader.join();
    EXPECT_EQ(first + second, static_cast<int>(whole.size()));
    EXPECT_TRUE(received == whole) << "received " << received.size() << " of " << whole.size();
}

TEST(SocketOptions, NumberTable) {
    Socket udp(kUdp);
    int value = 0;
    EXPECT_EQ(udp.getOption(2, &value), -1);  // no handle yet
    EXPECT_EQ(udp.setOption(2, 1), -1);
    Address local("127.0.0.1", 0);
    ASSERT_EQ(udp.bind(local), 0);

    EXPECT_EQ(udp.getOption(4, &value), -1);  // non-blocking mode cannot be read
    EXPECT_EQ(udp.setOption(11, 1), 0);       // accepted, no effect
    EXPECT_EQ(udp.getOption(11, &value), -1);
    EXPECT_EQ(udp.setOption(12, SOCK_STREAM), -1);
    for (int number : {9, 10, 14, -1}) {
        EXPECT_EQ(udp.getOption(number, &value), -1) << number;
        EXPECT_EQ(udp.setOption(number, 1), -1) << number;
    }

    struct Case {
        int number;
        int set;
    } cases[] = {{0, 1}, {1, 1}, {6, 1500}, {7, 2000}, {8, 1}, {13, 33}};
    for (const Case &c : cases) {
        EXPECT_EQ(udp.setOption(c.number, c.set), 0) << c.number;
        value = -7;
        EXPECT_EQ(udp.getOption(c.number, &value), 0) << c.number;
        EXPECT_EQ(value, c.set) << c.number;
    }
    // Buffers as set at creation (the kernel reports twice the size asked).
    EXPECT_EQ(udp.getOption(2, &value), 0);
    EXPECT_EQ(value, 2 * Socket::kSendBufferBytes);
}

TEST(SocketOwnership, AdoptedHandleOutlivesNonOwningWrapper) {
    BoundUdp owner;
    int fd = owner.sock.getFd();
    {
        Socket borrowed(fd, false);
        int type = 0;
        EXPECT_EQ(borrowed.getOption(12, &type), 0);
        EXPECT_EQ(type, SOCK_DGRAM);
        EXPECT_FALSE(borrowed.isIPv6());
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    {
        Socket adopted(::dup(fd), true);
        fd = adopted.getFd();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(SocketRandom, DrawsCoverTheRangeWithoutRepeatingAPattern) {
    seedRandom();
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int r = absRandom();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 32767);
        seen.insert(r);
    }
    // 2000 draws from 32768 values: a working source repeats only a few.
    EXPECT_GT(seen.size(), 1800u);
}
