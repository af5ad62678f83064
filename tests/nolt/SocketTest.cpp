// UDP sockets, addresses and socket ids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "NoltLogCollector.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"
#include "socket/nolt_sockaddr.h"
#include "socket/nolt_socket.h"
#include "socket/nolt_socket_id.h"

namespace {

// The port goes in host order and is stored in network order. The result of inet_pton is not
// checked, so callers must pass literals that parse.
sockaddr_in v4(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The scope id and flow label stay zero from the initializer; a test that needs them sets them
// afterwards.
sockaddr_in6 v6(const char *ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

// ---- addresses ----

TEST(NoltSockaddr, FormatTakesOnlyTheLengthOfItsFamily) {
    sockaddr_in a4 = v4("10.1.2.3", 4567);
    sockaddr_in6 a6 = v6("fe80::1", 80);
    sockaddr_in6 storage{};
    // The IPv4 address is copied into a 28-byte object so that the "ipv4 length 28" row describes
    // memory that really exists. The family still says AF_INET, so only the length is wrong.
    memcpy(&storage, &a4, sizeof(a4));
    sockaddr unix_like{};
    // AF_UNIX is 1 on Linux, which is the number the expected "unkown addr domain 1" line prints.
    unix_like.sa_family = AF_UNIX;
    struct Case {
        const char *what;
        const sockaddr *addr;
        int len;
        int rc;
        const char *log;
        // The family expected here is the library's own numbering: an AF_INET6 address must come
        // back as 23, although Linux defines AF_INET6 as 10. IPv4 is 2 in both.
        int family;
        int addrlen;
        const char *ip;
        int port;
    } cases[] = {
        {"ipv4", reinterpret_cast<sockaddr *>(&a4), 16, 0, nullptr, 2, 16, "10.1.2.3", 4567},
        {"ipv4 length 28", reinterpret_cast<sockaddr *>(&storage), 28, -1,
         " nolt_sock_addr_format error, ipv4 addr len 28 != 16", 0, 0, "", 0},
        {"ipv6", reinterpret_cast<sockaddr *>(&a6), 28, 0, nullptr, 23, 28, "fe80::1", 80},
        {"ipv6 length 16", reinterpret_cast<sockaddr *>(&a6), 16, -1,
         " nolt_sock_addr_format error, ipv6 addr len 16 != 28", 0, 0, "", 0},
        {"other family", &unix_like, 16, -1, " nolt_sock_addr_format error, unkown addr domain 1\n", 0, 0, "", 0},
        {"null", nullptr, 16, -1, " nolt_sock_addr_format param error, self ", 0, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nolttest::LogCollector log;
        nolt_sockaddr_t rec{};
        EXPECT_EQ(nolt_sock_addr_format(&rec, c.addr, c.len), c.rc);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(1, c.log));
        }
        // After a refusal only the return code and the log line count; the zeros and empty strings
        // in those rows are never compared.
        if (c.rc != 0) continue;
        EXPECT_EQ(rec.family, c.family);
        EXPECT_EQ(rec.addrlen, c.addrlen);
        EXPECT_STREQ(rec.ip, c.ip);
        EXPECT_EQ(rec.port, c.port);
        // The record keeps the raw address next to the decoded fields. The raw bytes must match
        // the input exactly, so the port inside them stays in network order while rec.port is in
        // host order.
        EXPECT_EQ(memcmp(&rec.sa, c.addr, static_cast<size_t>(c.len)), 0);
    }
}

TEST(NoltSockaddr, IpFormatTriesIpv4ThenIpv6) {
    struct Case {
        const char *ip;
        int port;
        int rc;
        int family;
        int addrlen;
        // The port is cut to 16 bits, not refused: 70000 - 65536 = 4464 is what the record and the
        // raw address must both hold.
        uint16_t hport;
        bool ipv4ErrorLogged;
    } cases[] = {
        {"127.0.0.1", 80, 0, 2, 16, 80, false},
        {"::1", 9000, 0, 23, 28, 9000, true},
        {"192.168.1.200", 70000, 0, 2, 16, static_cast<uint16_t>(70000), false},
        {"not an address", 5, -1, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        nolttest::LogCollector log;
        nolt_sockaddr_t rec{};
        ASSERT_EQ(nolt_sock_ip_format(&rec, c.ip, c.port), c.rc);
        // This line shows the order of the attempts. "::1" succeeds but still leaves the AF_INET
        // error behind, because IPv4 was tried first; a dotted IPv4 address must leave none.
        EXPECT_EQ(log.has(1, " nolt WSAStringToAddress AF_INET error, 10022: "), c.ipv4ErrorLogged);
        if (c.rc != 0) {
            // The text and port are spelled out for the single failing row; another failing row
            // would need its own expected line.
            EXPECT_TRUE(log.has(1, " nolt_sock_ip_format unkown addr ip:not an address, port:5, 10022:"));
            continue;
        }
        EXPECT_EQ(rec.family, c.family);
        EXPECT_EQ(rec.addrlen, c.addrlen);
        EXPECT_EQ(rec.port, c.hport);
        EXPECT_STREQ(rec.ip, c.ip);
        // Reads the port and then the text back from the raw address, so a record whose decoded
        // fields disagree with its sockaddr fails here.
        EXPECT_EQ(nolt_get_addr_hport(&rec.sa.sa, rec.addrlen), c.hport);
        char text[64];
        EXPECT_STREQ(nolt_get_addr_hip(&rec.sa.sa, rec.addrlen, text, sizeof(text)), c.ip);
    }
    EXPECT_EQ(nolt_sock_ip_format(nullptr, "1.2.3.4", 1), -1);
}

TEST(NoltSockaddr, TextConversionsAndComparisons) {
    nolttest::LogCollector log;
    unsigned char bytes[16];
    EXPECT_EQ(nolt_inet_pton(7, "1.2.3.4", bytes), -1);
    EXPECT_TRUE(log.has(1, " nolt_inet_pton af = 7 error\n"));
    // Text that does not parse gives -1, the same as an unknown family, whereas the POSIX
    // inet_pton returns 0 for it. Only the log line tells the two apart.
    EXPECT_EQ(nolt_inet_pton(23, "1.2.3.4", bytes), -1);
    EXPECT_TRUE(log.has(1, " nolt WSAStringToAddress AF_INET6 error, 10022: "));
    ASSERT_EQ(nolt_inet_pton(2, "1.2.3.4", bytes), 1);
    char text[64];
    EXPECT_STREQ(nolt_inet_ntop(2, bytes, text, sizeof(text)), "1.2.3.4");
    EXPECT_EQ(nolt_inet_ntop(7, bytes, text, sizeof(text)), nullptr);
    ASSERT_EQ(nolt_inet_pton(23, "2001:db8::5", bytes), 1);
    EXPECT_STREQ(nolt_inet_ntop(23, bytes, text, sizeof(text)), "2001:db8::5");
    // A buffer too small for the text: empty, never a partial address.
    strcpy(text, "stale");
    // "2001:db8::5" needs 12 bytes with its terminator, so 4 are too few. The call still returns
    // the buffer and not null, so a caller cannot detect this case by the pointer; the old "stale"
    // text proves that the buffer was really emptied.
    EXPECT_EQ(nolt_inet_ntop(23, bytes, text, 4), text);
    EXPECT_STREQ(text, "");

    sockaddr unix_like{};
    unix_like.sa_family = AF_UNIX;
    EXPECT_EQ(nolt_get_addr_hip(&unix_like, 16, text, sizeof(text)), nullptr);
    EXPECT_TRUE(log.has(1, " nolt_get_addr_hip unkown type:1. \n"));
    // An unknown family gives port 0, which an address with no port set also has, so the log line
    // is the only sign of the error.
    EXPECT_EQ(nolt_get_addr_hport(&unix_like, 16), 0);
    EXPECT_TRUE(log.has(1, " nolt_get_addr_hport error, unkown addr domain 1\n"));

    // b repeats a, c differs from it in the port alone and d in the address alone, so each
    // comparison below tests one field.
    sockaddr_in a = v4("10.0.0.1", 5), b = v4("10.0.0.1", 5), c = v4("10.0.0.1", 6), d = v4("10.0.0.2", 5);
    sockaddr_in6 x = v6("::1", 5), y = v6("::1", 5), z = v6("::2", 5);
    y.sin6_scope_id = 3;  // scope and flow are not compared
    y.sin6_flowinfo = 9;
    auto sa = [](const void *p) { return static_cast<const sockaddr *>(p); };
    EXPECT_TRUE(nolt_sockaddr_equal(sa(&a), sa(&b), 2));
    EXPECT_FALSE(nolt_sockaddr_equal(sa(&a), sa(&c), 2));
    EXPECT_FALSE(nolt_sockaddr_equal(sa(&a), sa(&d), 2));
    EXPECT_TRUE(nolt_sockaddr_equal(sa(&x), sa(&y), 23));
    EXPECT_FALSE(nolt_sockaddr_equal(sa(&x), sa(&z), 23));
    // a and b are equal, so the false result comes from the family argument alone: a family other
    // than 2 or 23, here 5, must not compare as equal.
    EXPECT_FALSE(nolt_sockaddr_equal(sa(&a), sa(&b), 5));
}

TEST(NoltSockaddr, ToArrayGivesTheAddressWordsInMemoryOrder) {
    nolt_sockaddr_t rec{};
    ASSERT_EQ(nolt_sock_ip_format(&rec, "127.0.0.1", 1), 0);
    // The filler in the last three words shows whether an IPv4 address writes past the first one.
    uint32_t words[4] = {0, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    ASSERT_EQ(nolt_sock_addr_to_array(&rec, words), 0);
    // Compared as bytes because the word's value depends on the host: on a little-endian machine
    // these four bytes read as 0x0100007F.
    const unsigned char expected4[4] = {0x7F, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(&words[0], expected4, 4), 0);
    EXPECT_EQ(words[1], 0xAAAAAAAAu);  // untouched for IPv4
    ASSERT_EQ(nolt_sock_ip_format(&rec, "2001:db8::1", 1), 0);
    ASSERT_EQ(nolt_sock_addr_to_array(&rec, words), 0);
    EXPECT_EQ(memcmp(words, &rec.sa.in6.sin6_addr, 16), 0);
    nolttest::LogCollector log;
    EXPECT_EQ(nolt_sock_addr_to_array(nullptr, words), -1);
    EXPECT_TRUE(log.has(2, " self ptr is null\n"));
}

// ---- socket objects ----

struct Receiver {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = v4("127.0.0.1", 0);
    // The members are initialized in the order declared, so the socket and the address exist
    // before this body runs. Binding to port 0 lets the kernel choose a free port, and getsockname
    // writes it into addr, which the tests then use as the destination.
    Receiver() {
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        // A datagram that never comes makes recv fail after 2 seconds, so the test fails instead
        // of hanging.
        timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Receiver() { close(fd); }
    // Each call takes one datagram. An error or time-out gives "<nothing>", which stays distinct
    // from an empty datagram's empty string.
    std::string receive() {
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
    }
};

TEST(NoltSocket, BindsToPortZeroAndReadsTheChosenPortBack) {
    nolttest::LogCollector log;
    nolt_socket_t *s = nolt_socket_init_noltfd(2, 2, 0, 0x10000010);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->rcvbuf_half, 0);
    EXPECT_GT(s->sndbuf_half, 0);
    EXPECT_EQ(s->local.family, 2);
    sockaddr_in any = v4("127.0.0.1", 0);
    ASSERT_EQ(nolt_socket_bind(s, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    // The line shows the address as requested, with port 0; the port the kernel chose appears only
    // in s->local, checked next.
    EXPECT_TRUE(log.has(1, " nolt_socket_bind local addr 127.0.0.1:0\n"));
    EXPECT_NE(s->local.port, 0);
    nolt_sockaddr_t local{};
    ASSERT_EQ(nolt_socket_local_address(s, &local), 0);
    EXPECT_EQ(local.port, s->local.port);
    EXPECT_STREQ(local.ip, "127.0.0.1");
    EXPECT_EQ(nolt_socket_local_address(s, nullptr), -1003);
    EXPECT_EQ(nolt_socket_getsockname(nullptr, &local), -1003);
    EXPECT_EQ(nolt_socket_is_wlan(s, nullptr), -1);
    // A second socket cannot take the same port.
    nolt_socket_t *other = nolt_socket_init_noltfd(2, 2, 0, 0x10000011);
    EXPECT_EQ(nolt_socket_bind(other, &s->local.sa.sa, s->local.addrlen), -1);
    // 10048 is the Winsock number for an address in use; the log carries it in place of the Linux
    // errno.
    EXPECT_TRUE(log.has(1, " bind <127.0.0.1:" + std::to_string(s->local.port) + "> error:10048 "));
    nolt_socket_release(other, 1);
    nolt_socket_release(s, 1);

    // The IPv4 bind above wrote a " local addr " line, so the log must be emptied before the check
    // that nolt_socket_bind_host writes none.
    log.clear();
    nolt_socket_t *v6sock = nolt_socket_init_noltfd(23, 2, 0, 0x10000012);
    ASSERT_NE(v6sock, nullptr);
    ASSERT_EQ(nolt_socket_bind_host(v6sock, "::1", 0), 0);
    EXPECT_FALSE(log.hasAny(" local addr "));
    EXPECT_EQ(v6sock->local.family, 23);
    EXPECT_NE(v6sock->local.port, 0);
    EXPECT_EQ(nolt_socket_bind_host(v6sock, "nowhere", 1), -1);
    EXPECT_TRUE(log.has(1, " nolt_socket_bind fd:" + std::to_string(v6sock->sock) + " format error [nowhere:1]\n"));
    nolt_socket_release(v6sock, 1);
}

TEST(NoltSocket, AdoptsABoundSocketAndClosesOneItCannotUse) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = v4("127.0.0.1", 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    nolttest::LogCollector log;
    nolt_socket_t *s = nolt_socket_init_noltfd_udpfd(2, 2, 0x10000020, fd);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(log.has(3, " nolt_socket_init_noltfd_udpfd, noltfd:268435488, fd:" + std::to_string(fd) + "\n"));
    nolt_sockaddr_t local{};
    ASSERT_EQ(nolt_socket_local_address(s, &local), 0);
    // The socket was bound before it was handed over, so the address must have been read from the
    // descriptor itself; no nolt bind call is made here.
    EXPECT_EQ(local.port, ntohs(addr.sin_port));
    EXPECT_STREQ(local.ip, "127.0.0.1");
    nolt_socket_release(s, 1);

    // Not a socket: the options fail, and the caller's descriptor is closed.
    int pipeFds[2];
    // A pipe end is a valid descriptor on which socket options fail with ENOTSOCK, logged as the
    // Winsock number 10038.
    ASSERT_EQ(pipe(pipeFds), 0);
    log.clear();
    EXPECT_EQ(nolt_socket_init_noltfd_udpfd(2, 2, 0x10000021, pipeFds[0]), nullptr);
    // F_GETFD fails only on a closed descriptor. The check comes straight after the call, before
    // anything else could open a file and reuse the number.
    EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1);
    EXPECT_TRUE(log.has(1, " nolt set sock opt, fd:" + std::to_string(pipeFds[0]) + " error 10038, "));
    EXPECT_TRUE(log.has(3, " nolt_socket_init_noltfd_udpfd, noltfd:268435489, fd:"));
    close(pipeFds[1]);
}

TEST(NoltSocket, SendsToItsPeerAndGathersIntoOneDatagram) {
    Receiver peer;
    nolt_socket_t *s = nolt_socket_init_noltfd(2, 2, 0, 0x10000030);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(nolt_socket_set_peer(s, reinterpret_cast<sockaddr *>(&peer.addr), sizeof(peer.addr)), 0);
    EXPECT_EQ(nolt_socket_send(s, "hello", 5, 0), 5);
    EXPECT_EQ(peer.receive(), "hello");
    EXPECT_EQ(nolt_socket_sendto(s, "direct", 6, 0, reinterpret_cast<sockaddr *>(&peer.addr), sizeof(peer.addr)), 6);
    EXPECT_EQ(peer.receive(), "direct");

    nolt_iovec_t pieces[] = {{"head-", 5}, {"body-", 5}, {"tail", 4}};
    nolttest::LogCollector log;
    if (nolt_profile()->has_sendn) {
        // 5 + 5 + 4 = 14 bytes. As receive() takes a single datagram, pieces sent separately would
        // show up as "head-" alone.
        EXPECT_EQ(nolt_socket_sendn(s, pieces, 3), 14);
        EXPECT_EQ(peer.receive(), "head-body-tail");
    } else {
        EXPECT_EQ(nolt_socket_sendn(s, pieces, 3), -1);  // absent from this build
    }
    // Argument errors are written whatever the threshold.
    nolt_log_config.threshold = -1;
    EXPECT_EQ(nolt_socket_send(s, nullptr, 5, 0), -1);
    EXPECT_EQ(nolt_socket_sendn(s, nullptr, 1), -1);
    EXPECT_EQ(nolt_socket_send(nullptr, "x", 1, 0), -1);
    // 12 is shorter than the 16 bytes of a sockaddr_in, so the peer is refused.
    EXPECT_EQ(nolt_socket_set_peer(s, reinterpret_cast<sockaddr *>(&peer.addr), 12), -1);
    EXPECT_TRUE(log.has(1, "parame error noltfd:268435504, sockfd:"));
    EXPECT_TRUE(log.has(1, "parame error socket:"));
    // The log settings are global, so the threshold is put back for whatever runs later in the
    // process.
    nolt_log_config.threshold = NOLT_LOG_DEBUG;
    nolt_socket_release(s, 1);
}

// ---- socket ids ----

TEST(NoltSocketId, RefusesBasesOutOfRangeAndWrapsWithAFatalLine) {
    nolttest::LogCollector log;
    // The id calls take no object: they share one counter, so each expected value below depends on
    // the calls before it.
    ASSERT_EQ(nolt_socket_id_init(), 0);
    nolt_socket_id_set_base(0x20000000);
    // The base itself is not handed out; the first id is the base plus 1.
    EXPECT_EQ(nolt_socket_id_get(), 0x20000001);
    // These two values lie just outside the range of ids, 0x10000000 to 0x6FFFFFFF: one below its
    // start and one above its end.
    nolt_socket_id_set_base(0x0FFFFFFF);
    nolt_socket_id_set_base(0x70000000);
    EXPECT_EQ(log.countExact(0, "nolt socket id set base fatal:268435455\n"), 1u);
    EXPECT_EQ(log.countExact(0, "nolt socket id set base fatal:1879048192\n"), 1u);
    EXPECT_EQ(nolt_socket_id_get(), 0x20000002);  // unchanged

    nolt_socket_id_set_base(0x6FFFFFFE);
    // The highest id is still handed out without a log line; only the next call wraps to
    // 0x10000000.
    EXPECT_EQ(nolt_socket_id_get(), 0x6FFFFFFF);
    EXPECT_FALSE(log.hasAny("out of range"));
    EXPECT_EQ(nolt_socket_id_get(), 0x10000000);
    EXPECT_EQ(nolt_socket_id_get(), 0x10000001);
    EXPECT_EQ(log.countExact(0, "nolt socket id out of range:268435456\n"), 1u);
    // The id after the wrap is logged too: the two lines carry 0x10000000 and 0x10000001, the ids
    // the last two calls returned.
    EXPECT_EQ(log.countExact(0, "nolt socket id out of range:268435457\n"), 1u);
    nolt_socket_id_deinit();
}

}  // namespace
