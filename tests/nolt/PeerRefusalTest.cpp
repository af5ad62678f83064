// The network's word that a peer is gone, on the library's shared sockets.
// Two links send through one system UDP socket on 127.0.0.1, each to its own
// peer; once the first peer's socket is closed, the kernel answers what the
// first link sends there with ICMP port unreachables. Those reach the shared
// socket's error queue: the first link counts them, the second (same host,
// another port, still listening) does not, and a datagram from the first
// peer's address clears the count. The parse of one error-queue message is
// checked on its own against a table of messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltSocketPair.h"
#include "NoltWire.h"
#include "common/linux/nolt_iomux.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_peer_end.h"
#include "nolt/nolt.h"

namespace {

// ---- the parse of one error-queue message ----

sockaddr_in at(uint32_t ip, uint16_t port) { return nolttest::loopback(port, ip); }

// One control message of `level`/`type` holding an extended error and its
// offender, as the kernel lays it out.
std::vector<unsigned char> errorMessage(int level, int type, uint8_t origin, uint8_t icmpType, uint8_t icmpCode,
                                        uint32_t eeErrno, const void *offender, size_t offenderLen) {
    sock_extended_err ee{};
    ee.ee_errno = eeErrno;
    ee.ee_origin = origin;
    ee.ee_type = icmpType;
    ee.ee_code = icmpCode;
    const size_t data = sizeof(ee) + offenderLen;
    std::vector<unsigned char> out(CMSG_SPACE(data), 0);
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(data);
    header.cmsg_level = level;
    header.cmsg_type = type;
    memcpy(out.data(), &header, sizeof(header));
    memcpy(out.data() + CMSG_LEN(0), &ee, sizeof(ee));
    if (offenderLen > 0) memcpy(out.data() + CMSG_LEN(0) + sizeof(ee), offender, offenderLen);
    return out;
}

std::vector<unsigned char> v4Error(uint8_t icmpType, uint8_t icmpCode, uint32_t eeErrno, const sockaddr_in &offender) {
    return errorMessage(SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, icmpType, icmpCode, eeErrno, &offender,
                        sizeof(offender));
}

struct ParseCase {
    const char *what;
    std::vector<unsigned char> control;
    sockaddr_in6 name;
    size_t namelen;
    bool refusal;
};

sockaddr_in6 asName(const void *addr, size_t len) {
    sockaddr_in6 name{};
    memcpy(&name, addr, len);
    return name;
}

TEST(PeerRefusalParseTest, OnlyAPortUnreachableFromTheDestinationsOwnHostIsARefusal) {
    const uint32_t peerIp = 0x0A000002, routerIp = 0x0A000001;
    const sockaddr_in peer = at(peerIp, 4000), router = at(routerIp, 0), peerHost = at(peerIp, 0);
    const sockaddr_in6 v4name = asName(&peer, sizeof(peer));
    sockaddr_in6 v6peer{};
    v6peer.sin6_family = AF_INET6;
    v6peer.sin6_port = htons(4000);
    inet_pton(AF_INET6, "fd00::2", &v6peer.sin6_addr);
    sockaddr_in6 v6router = v6peer;
    inet_pton(AF_INET6, "fd00::1", &v6router.sin6_addr);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(4000);
    inet_pton(AF_INET6, "::ffff:10.0.0.2", &mapped.sin6_addr);

    const auto portUnreachable = v4Error(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED, peerHost);
    std::vector<unsigned char> cut = portUnreachable;
    cut.resize(CMSG_LEN(sizeof(sock_extended_err)));  // no room for the offender
    std::vector<unsigned char> lying = portUnreachable;  // claims more than there is
    cmsghdr header;
    memcpy(&header, lying.data(), sizeof(header));
    header.cmsg_len = lying.size() + 8;
    memcpy(lying.data(), &header, sizeof(header));
    const unsigned char stamp[8] = {};
    std::vector<unsigned char> behindOther = errorMessage(SOL_SOCKET, SO_TIMESTAMP, 0, 0, 0, 0, stamp, sizeof(stamp));
    behindOther.insert(behindOther.end(), portUnreachable.begin(), portUnreachable.end());

    const std::vector<ParseCase> cases = {
        {"port unreachable from the peer's host", portUnreachable, v4name, sizeof(sockaddr_in), true},
        {"behind another control message", behindOther, v4name, sizeof(sockaddr_in), true},
        {"port unreachable said by a router on the way", v4Error(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED, router),
         v4name, sizeof(sockaddr_in), false},
        {"host unreachable", v4Error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, EHOSTUNREACH, peerHost), v4name,
         sizeof(sockaddr_in), false},
        {"fragmentation needed", v4Error(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, EMSGSIZE, peerHost), v4name,
         sizeof(sockaddr_in), false},
        {"a local error", errorMessage(SOL_IP, IP_RECVERR, SO_EE_ORIGIN_LOCAL, 0, 0, ECONNREFUSED, &peerHost,
                                        sizeof(peerHost)),
         v4name, sizeof(sockaddr_in), false},
        {"no room for the offender", cut, v4name, sizeof(sockaddr_in), false},
        {"a length past the buffer", lying, v4name, sizeof(sockaddr_in), false},
        {"an empty control part", {}, v4name, sizeof(sockaddr_in), false},
        {"a name too short for its family", portUnreachable, v4name, 8, false},
        {"IPv6 port unreachable from the peer's host",
         errorMessage(SOL_IPV6, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT,
                      ECONNREFUSED, &v6peer, sizeof(v6peer)),
         v6peer, sizeof(sockaddr_in6), true},
        {"IPv6 port unreachable said by a router",
         errorMessage(SOL_IPV6, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT,
                      ECONNREFUSED, &v6router, sizeof(v6router)),
         v6peer, sizeof(sockaddr_in6), false},
        {"an IPv4 peer of an IPv6 socket", portUnreachable, mapped, sizeof(sockaddr_in6), true},
    };
    for (const ParseCase &c : cases) {
        sockaddr_in6 dest{};
        int destlen = 0;
        EXPECT_EQ(c.refusal, nolt_iomux_refusal(c.control.data(), c.control.size(), &c.name, c.namelen, &dest, &destlen))
            << c.what;
        if (c.refusal) {
            EXPECT_EQ(static_cast<int>(c.namelen), destlen) << c.what;
            EXPECT_EQ(0, memcmp(&dest, &c.name, c.namelen)) << c.what;
        }
    }
}

// ---- two links on one shared socket ----

// Hang bound: a wait fails only after this long without the awaited change.
constexpr int kNoProgressMs = 30000;

struct SharedSocketLinks : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(nolttest::startLibrary(2), 0);
        shared = nolttest::boundUdp(&sharedAddr);
        gonePeer = nolttest::boundUdp(&goneAddr);
        livePeer = nolttest::boundUdp(&liveAddr);
        toGone = linkTo(goneAddr, 7001, 11);
        toLive = linkTo(liveAddr, 7002, 12);
    }
    void TearDown() override {
        nolt_close(toGone);
        nolt_close(toLive);
        EXPECT_EQ(nolt_deinitialization(), 0);
        // The shared socket went with its engine (the stand-alone build
        // closes an adopted socket with its last link).
        if (fcntl(shared, F_GETFD) == -1) shared = -1;
        for (int fd : {shared, gonePeer, livePeer, gonePeerAgain}) {
            if (fd >= 0) close(fd);
        }
    }
    // A link through the shared socket, opened without handshake to `peer`
    // (link ids tell the links of one socket apart).
    int linkTo(const sockaddr_in &peer, int peerId, uint32_t linkId) {
        int fd = nolt_socket(2, 2, 0);
        EXPECT_EQ(0, nolt_bind_udp(fd, shared));
        const uint32_t ids[2] = {linkId, linkId + 100};
        EXPECT_EQ(0, nolt_setsockopt(fd, 0, NOLT_OPT_LINK_ID, ids, sizeof(ids)));
        nolttest::openWithoutHandshake(fd, peer, peerId);
        return fd;
    }
    // Whatever the live peer got so far (the link's datagrams).
    int liveDatagrams() {
        char buf[2048];
        while (recv(livePeer, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++liveGot;
        return liveGot;
    }

    nolttest::LogCollector logs;
    int shared = -1, gonePeer = -1, livePeer = -1, gonePeerAgain = -1;
    sockaddr_in sharedAddr{}, goneAddr{}, liveAddr{};
    int toGone = -1, toLive = -1;
    int liveGot = 0;
};

TEST_F(SharedSocketLinks, RefusalsCountOnTheLinkToTheClosedPortOnlyAndItsPeersDatagramClearsThem) {
    close(gonePeer);  // nothing listens at goneAddr any more
    gonePeer = -1;
    EXPECT_EQ(0, nolt_peer_refusals(toGone));
    // Each link sends; the link to the closed port resends what nobody
    // acknowledges, and every datagram it sends is refused.
    const std::string bytes(100, 'r');
    ASSERT_EQ(100, nolt_send(toGone, bytes.data(), 100, 0));
    ASSERT_EQ(100, nolt_send(toLive, bytes.data(), 100, 0));
    ASSERT_TRUE(nolttest::eventually([&] { return nolt_peer_refusals(toGone) >= 3; }, kNoProgressMs))
        << nolt_peer_refusals(toGone);
    // The other link sent as much through the same socket to the same host;
    // its peer got it, and no refusal is its.
    ASSERT_TRUE(nolttest::eventually([&] { return liveDatagrams() >= 3; }, kNoProgressMs));
    EXPECT_EQ(0, nolt_peer_refusals(toLive));

    // The gone peer's port lives again and a keep-alive comes from it.
    gonePeerAgain = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(0, bind(gonePeerAgain, reinterpret_cast<const sockaddr *>(&goneAddr), sizeof(goneAddr)));
    const noltpeer::Bytes keepAlive = noltpeer::control(1, static_cast<uint32_t>(toGone), noltpeer::KeepAlive, 0, 0, {});
    ASSERT_EQ(static_cast<ssize_t>(keepAlive.size()),
              sendto(gonePeerAgain, keepAlive.data(), keepAlive.size(), 0, reinterpret_cast<const sockaddr *>(&sharedAddr),
                     sizeof(sharedAddr)));
    EXPECT_TRUE(nolttest::eventually([&] { return nolt_peer_refusals(toGone) == 0; }, kNoProgressMs))
        << nolt_peer_refusals(toGone);
    EXPECT_EQ(0, nolt_peer_refusals(toLive));
}

TEST_F(SharedSocketLinks, ADatagramFromAnotherAddressLeavesTheCount) {
    close(gonePeer);
    gonePeer = -1;
    const std::string bytes(100, 'r');
    ASSERT_EQ(100, nolt_send(toGone, bytes.data(), 100, 0));
    ASSERT_TRUE(nolttest::eventually([&] { return nolt_peer_refusals(toGone) >= 1; }, kNoProgressMs));
    // A keep-alive naming the link, sent from the live peer's address: not
    // the link's peer, so dropped as foreign; the count, which only grows
    // until the peer's own datagram, stays.
    const int before = nolt_peer_refusals(toGone);
    const noltpeer::Bytes keepAlive = noltpeer::control(1, static_cast<uint32_t>(toGone), noltpeer::KeepAlive, 0, 0, {});
    ASSERT_EQ(static_cast<ssize_t>(keepAlive.size()),
              sendto(livePeer, keepAlive.data(), keepAlive.size(), 0, reinterpret_cast<const sockaddr *>(&sharedAddr),
                     sizeof(sharedAddr)));
    ASSERT_TRUE(nolttest::eventually(
        [&] {
            nolttest::ConnRef link(toGone);
            return link && link->bufmgnt->stats.foreign_drops.load() >= 1;
        },
        kNoProgressMs));
    EXPECT_GE(nolt_peer_refusals(toGone), before);
}

}  // namespace
