// Both builds in one process, each loaded with RTLD_LOCAL and called through
// dlsym: a libNOLTmd.so socket and a libPellixDll.so socket talk over
// loopback (opened without handshake, by the classic handshake either way,
// by the P2P-extension rendezvous), and stopping one library leaves the
// other working.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "NoltBuild.h"
#include "NoltHeldSocket.h"
#include "eventually.h"

namespace {

using nolttest::Direction;
using nolttest::pumpAll;
using nolttest::LoadedBuild;
using testsupport::eventually;

const size_t kTwentyMegabytes = 20u << 20;

sockaddr_in loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

struct Endpoint {
    LoadedBuild *build;
    int fd = -1;
    sockaddr_in local{};
};

Endpoint boundSocket(LoadedBuild &build) {
    Endpoint e{&build};
    e.fd = build.socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in l = loopback();
    EXPECT_EQ(build.bind(e.fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
    int len = 16;
    EXPECT_EQ(build.getsockname(e.fd, reinterpret_cast<sockaddr *>(&e.local), &len), 0);
    return e;
}

// Opened without handshake towards each other, as the nolt channel does
// once the proxy layer has exchanged the connection details.
void openPair(const Endpoint &x, const Endpoint &y) {
    for (auto [self, peer] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
        ASSERT_EQ(self->build->connect_without_hs(self->fd, reinterpret_cast<const sockaddr *>(&peer->local), 16), 0);
        nolt_handshake_info_t info{};
        info.peer_noltfd = peer->fd;
        info.peer_mss = 1316;
        ASSERT_EQ(self->build->set_handshakeinfo(self->fd, &info), 0);
    }
}

Direction flow(const Endpoint &from, const Endpoint &to, uint32_t seed, size_t bytes) {
    return Direction(from.build->io(), from.fd, to.build->io(), to.fd, seed, bytes);
}

void expectDelivered(const Direction &d) {
    EXPECT_EQ(d.received, d.total);
    EXPECT_EQ(d.recvHash, d.sentHash);
}

struct NoltSideBySide : ::testing::Test {
    LoadedBuild md{NOLT_MD_SO}, pellix{NOLT_PELLIX_SO};
    void SetUp() override {
        ASSERT_NE(md.handle, nullptr);
        ASSERT_NE(pellix.handle, nullptr);
        nolt_init_config_t config{};
        config.thread_count = 2;
        ASSERT_EQ(md.initialization(&config), 0);
        ASSERT_EQ(pellix.initialization(&config), 0);
    }
    void TearDown() override {
        while (md.deinitialization() == 0) {
        }
        while (pellix.deinitialization() == 0) {
        }
    }
};

TEST_F(NoltSideBySide, TwentyMegabytesEachWayBetweenTheBuildsWithoutHandshake) {
    Endpoint a = boundSocket(md), b = boundSocket(pellix);
    openPair(a, b);
    Direction ab = flow(a, b, 1, kTwentyMegabytes), ba = flow(b, a, 2, kTwentyMegabytes);
    pumpAll({&ab, &ba}, [] { return false; });
    expectDelivered(ab);
    expectDelivered(ba);
    EXPECT_EQ(md.getsockstatus(a.fd), NOLT_STATUS_CONNECTED);
    EXPECT_EQ(pellix.getsockstatus(b.fd), NOLT_STATUS_CONNECTED);
}

// Each library is stopped while the other is in the middle of a transfer.
TEST_F(NoltSideBySide, StoppingOneBuildLeavesTheOtherTransferring) {
    for (bool stopOlder : {true, false}) {
        SCOPED_TRACE(stopOlder ? "libPellixDll.so stops" : "libNOLTmd.so stops");
        LoadedBuild &goesOn = stopOlder ? md : pellix;
        LoadedBuild &stops = stopOlder ? pellix : md;
        Endpoint cross1 = boundSocket(goesOn), cross2 = boundSocket(stops);
        openPair(cross1, cross2);
        Endpoint c = boundSocket(goesOn), d = boundSocket(goesOn);
        openPair(c, d);
        Direction cd = flow(c, d, 3, 8u << 20), dc = flow(d, c, 4, 8u << 20);
        Direction across = flow(cross2, cross1, 5, 8u << 20);
        pumpAll({&cd, &dc, &across}, [&] { return cd.received >= (2u << 20) && dc.received >= (2u << 20); });
        ASSERT_FALSE(cd.done());
        EXPECT_EQ(stops.deinitialization(), 0);  // with a live connection and data in flight
        EXPECT_EQ(stops.socket(AF_INET, SOCK_DGRAM, 0), -1001);
        pumpAll({&cd, &dc}, [] { return false; });
        expectDelivered(cd);
        expectDelivered(dc);
        EXPECT_EQ(goesOn.getsockstatus(c.fd), NOLT_STATUS_CONNECTED);
        for (int fd : {cross1.fd, c.fd, d.fd}) goesOn.close(fd);
        nolt_init_config_t config{};
        config.thread_count = 2;
        ASSERT_EQ(stops.initialization(&config), 0);  // for the next round and TearDown
    }
}

// A connection made by a handshake between the two builds carries data both ways.
void exchange(const Endpoint &x, const Endpoint &y, uint32_t seed) {
    Direction xy = flow(x, y, seed, 4u << 20), yx = flow(y, x, seed + 1, 4u << 20);
    pumpAll({&xy, &yx}, [] { return false; });
    expectDelivered(xy);
    expectDelivered(yx);
}

TEST_F(NoltSideBySide, ClassicHandshakesInBothDirections) {
    for (bool olderListens : {true, false}) {
        SCOPED_TRACE(olderListens ? "libPellixDll.so listens" : "libNOLTmd.so listens");
        LoadedBuild &server = olderListens ? pellix : md;
        LoadedBuild &client = olderListens ? md : pellix;
        Endpoint listener = boundSocket(server);
        ASSERT_EQ(server.listen(listener.fd, 4), 0);
        Endpoint caller = boundSocket(client);
        ASSERT_EQ(client.connect(caller.fd, reinterpret_cast<const sockaddr *>(&listener.local), 16), 0);
        Endpoint accepted{&server};
        ASSERT_TRUE(eventually([&] {
            sockaddr_in peer{};
            int len = sizeof(peer);
            accepted.fd = server.accept(listener.fd, reinterpret_cast<sockaddr *>(&peer), &len);
            return accepted.fd >= 0;
        }));
        ASSERT_TRUE(eventually([&] { return client.getsockstatus(caller.fd) == NOLT_STATUS_CONNECTED; }));
        EXPECT_EQ(server.getsockstatus(accepted.fd), NOLT_STATUS_CONNECTED);
        exchange(caller, accepted, olderListens ? 11 : 21);
        for (auto [b, fd] : {std::pair{&server, listener.fd}, std::pair{&server, accepted.fd}, std::pair{&client, caller.fd}})
            b->close(fd);
    }
}

// The main nolt channel's way: a UDP socket of its own handed over, the
// options the channel sets (rendezvous, no padding, no MSS negotiation, link
// ids 0xFFFFFFFF), and both ends connecting at once: the P2P-extension
// rendezvous.
Endpoint channelSocket(LoadedBuild &build, int *udp) {
    *udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in l = loopback();
    EXPECT_EQ(::bind(*udp, reinterpret_cast<sockaddr *>(&l), sizeof(l)), 0);
    socklen_t len = sizeof(l);
    getsockname(*udp, reinterpret_cast<sockaddr *>(&l), &len);
    Endpoint e{&build};
    e.fd = build.socket(AF_INET, SOCK_DGRAM, 0);
    e.local = l;
    const int mss = 1316, one = 1, zero = 0, sndbuf = 1316 * 1024, rcvbuf = 1316 * 1024;
    const uint32_t linkIds[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(build.setsockopt(e.fd, 0, 5, &mss, 4), 0);
    EXPECT_EQ(build.setsockopt(e.fd, 0, 3, &one, 4), 0);
    EXPECT_EQ(build.setsockopt(e.fd, 0, 10, &zero, 4), 0);
    EXPECT_EQ(build.setsockopt(e.fd, 0, 11, &zero, 4), 0);
    EXPECT_EQ(build.setsockopt(e.fd, 0, 1, &sndbuf, 4), 0);
    EXPECT_EQ(build.setsockopt(e.fd, 0, 2, &rcvbuf, 4), 0);
    EXPECT_EQ(build.setsockopt(e.fd, 0, 9, linkIds, 8), 0);
    EXPECT_EQ(build.bind_udp(e.fd, *udp), 0);
    return e;
}

// Counts the P2P-extension rendezvous lines either library logs.
std::atomic<int> g_p2pRendezvousLines{0};
void countP2pLinesWithText(int, const char *, const char *, const char *, int, const char *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *text = va_arg(args, const char *);  // the library passes "%s" and the message
    va_end(args);
    if (strstr(format, "%s") != nullptr && text != nullptr && strstr(text, "rzmode_on_handshake_p2pext") != nullptr)
        ++g_p2pRendezvousLines;
}

TEST_F(NoltSideBySide, PeerToPeerRendezvousWithTheChannelsLinkIds) {
    md.attach_print(countP2pLinesWithText);
    pellix.attach_print(countP2pLinesWithText);
    int udpA = -1, udpB = -1;
    Endpoint a = channelSocket(md, &udpA), b = channelSocket(pellix, &udpB);
    const ino_t socketA = nolttest::socketInode(udpA), socketB = nolttest::socketInode(udpB);
    ASSERT_EQ(md.connect(a.fd, reinterpret_cast<const sockaddr *>(&b.local), 16), 0);
    ASSERT_EQ(pellix.connect(b.fd, reinterpret_cast<const sockaddr *>(&a.local), 16), 0);
    ASSERT_TRUE(eventually([&] {
        return md.getsockstatus(a.fd) == NOLT_STATUS_CONNECTED && pellix.getsockstatus(b.fd) == NOLT_STATUS_CONNECTED;
    }));
    EXPECT_GT(g_p2pRendezvousLines.load(), 0);
    md.attach_print(nullptr);
    pellix.attach_print(nullptr);
    exchange(a, b, 31);
    md.close(a.fd);
    pellix.close(b.fd);
    // Each library owns the UDP socket it was handed: the link drains through
    // it after the close and the library closes it once the link is released.
    for (auto [build, fd] : {std::pair{&md, a.fd}, std::pair{&pellix, b.fd}})
        EXPECT_TRUE(eventually([&] { return build->getsockstatus(fd) == NOLT_STATUS_NONEXIST; }));
    for (ino_t socket : {socketA, socketB})
        EXPECT_TRUE(eventually([&] { return !nolttest::processHoldsSocket(socket); }));
}

}  // namespace
