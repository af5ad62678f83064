// Link migration with the library's threads on real sockets: a connection
// pair moves to new paths while data flows both ways, the old path is cut
// afterwards, and both directions stay byte-exact.
//
// The new paths' sockets are polled by receive threads other than the ones
// that run the connections' timers, as when a tunnel moves its sub-links onto
// the socket of a new main connection: after the move a connection's
// datagrams arrive on one receive thread while its timer runs on another.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "NoltRelayedPair.h"
#include "core/nolt_engine.h"
#include "nolt/nolt.h"

namespace {

using nolttest::ConnRef;
using nolttest::LibraryFixture;
using nolttest::TransferWay;
using nolttest::pumpAll;

// One path between the two ends: a UDP socket on each side, each polled by
// the engine of a nolt socket bound to it (as the main connection of a new
// path holds it).
struct Path {
    int udpA = -1, udpB = -1;
    sockaddr_in addrA{}, addrB{};
    int ownerA = -1, ownerB = -1;
};

int ownerOf(int udp) {
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(nolt_bind_udp(fd, udp), 0);  // the engine owns the system socket from here on
    return fd;
}

// Side B's socket is made first, so that with two receive threads each side's
// new socket lands on the other thread than its connection's own engine.
Path makePath() {
    Path p;
    p.udpB = nolttest::boundUdp(&p.addrB);
    p.ownerB = ownerOf(p.udpB);
    p.udpA = nolttest::boundUdp(&p.addrA);
    p.ownerA = ownerOf(p.udpA);
    return p;
}

const void *receiverOf(int fd) {
    ConnRef conn(fd);
    return conn && conn->engine != nullptr ? static_cast<const void *>(conn->engine->receiver) : nullptr;
}

int migrate(int fd, int udp, const sockaddr_in &to) {
    return nolt_link_migration(fd, udp, reinterpret_cast<const sockaddr *>(&to), 16);
}

struct NoltLinkMigration : LibraryFixture {};

TEST_F(NoltLinkMigration, MovingBothEndsTwiceWhileDataFlowsBothWaysStaysByteExact) {
    nolttest::LogCollector logs;
    start(2);
    // The first path runs through the relay, which is cut once both ends
    // have moved: the rest of the data can only take the new paths.
    nolttest::RelayedPair pair;
    const int a = pair.a, b = pair.b;
    noltpeer::UdpRelay &relay = pair.relay;
    Path second = makePath(), third = makePath();
    ASSERT_NE(receiverOf(a), receiverOf(second.ownerA));
    ASSERT_NE(receiverOf(b), receiverOf(second.ownerB));

    const size_t kTotal = 6u << 20;
    TransferWay ab(a, b, 11, kTotal), ba(b, a, 12, kTotal);
    std::atomic<size_t> progress{0};
    std::atomic<int> migrations{0};
    // The user thread that moves the ends while the test thread pumps.
    std::thread mover([&] {
        // The pump ends the wait whatever happens (progress = kTotal).
        auto waitFor = [&](size_t bytes) {
            while (progress.load() < bytes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        waitFor(kTotal / 4);
        for (const Path *p : {&second, &third}) {
            if (p == &third) waitFor(kTotal / 2);
            if (migrate(a, p->udpA, p->addrB) == 0) ++migrations;
            if (migrate(b, p->udpB, p->addrA) == 0) ++migrations;
            if (p == &second) relay.setBlocked(true);
        }
    });
    pumpAll({&ab, &ba}, [] { return false; }, [&] { progress = std::min(ab.received, ba.received); });
    progress = kTotal;  // lets the mover end whatever happened
    mover.join();
    EXPECT_EQ(migrations.load(), 4);
    EXPECT_TRUE(ab.exact()) << ab.received << " of " << kTotal;
    EXPECT_TRUE(ba.exact()) << ba.received << " of " << kTotal;
    EXPECT_EQ(nolt_getsockstatus(a), NOLT_STATUS_CONNECTED);
    EXPECT_EQ(nolt_getsockstatus(b), NOLT_STATUS_CONNECTED);
    sockaddr_in peer{};
    int len = 16;
    ASSERT_EQ(nolt_getpeername(a, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_port, third.addrB.sin_port);
    relay.stop();
    for (int fd : {a, b, second.ownerA, second.ownerB, third.ownerA, third.ownerB}) nolt_close(fd);
}

}  // namespace
