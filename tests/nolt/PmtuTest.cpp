// Path-MTU discovery between two connections of the running library,
// through the impairment relay with and without a size limit, on a clock
// that moves only while nothing is in flight (probe times are exact however
// loaded the machine). Every probe is seen at the connection's send seam.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "NoltDrivenClock.h"
#include "NoltHeldSocket.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "UdpRelay.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"
#include "socket/nolt_socket.h"

namespace {

using nolttest::eventually;
using nolttest::DrivenClock;
using nolttest::loopback;

// The probes every connection sent: when (library clock), how long, its id.
struct Probe {
    uint64_t at;
    uint32_t from;
    int len;
    uint32_t id;
};

struct ProbeLog {
    static inline std::mutex lock;
    static inline std::vector<Probe> probes;

    static int send(nolt_connection_t *conn, const void *data, int len) {
        auto *p = static_cast<const uint8_t *>(data);
        if (len >= 20 && (p[4] & 0x80) != 0 && ((p[4] & 0x7F) << 8 | p[5]) == noltpeer::Ping) {
            uint32_t id = static_cast<uint32_t>(p[16]) << 24 | p[17] << 16 | p[18] << 8 | p[19];
            std::lock_guard<std::mutex> guard(lock);
            probes.push_back({nolt_now_us(), conn->id, len, id});
        }
        nolt_socket_t *socket = conn->migrated_socket != nullptr ? conn->migrated_socket : conn->engine->socket;
        int sent = nolt_socket_send(socket, data, len, 0);
        DrivenClock::sent();
        return sent;
    }
    // For a failure message: the library's time now and every probe of `fd`.
    static std::string describe(int fd) {
        std::string out = "library time " + std::to_string(nolt_now_us()) + " us; probes:";
        for (const Probe &p : of(fd)) {
            out += " [at " + std::to_string(p.at) + " len " + std::to_string(p.len) + " id " + std::to_string(p.id) + "]";
        }
        return out;
    }
    static std::vector<Probe> of(int fd) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Probe> out;
        for (const Probe &p : probes) {
            if (p.from == static_cast<uint32_t>(fd)) out.push_back(p);
        }
        return out;
    }
};

struct NoltPmtu : ::testing::Test {
    DrivenClock clock;  // before the library starts: its timers follow it
    nolttest::LogCollector log;
    void SetUp() override {
        ProbeLog::probes.clear();
        nolt_conn_send_hook = ProbeLog::send;
        nolt_init_config_t config{};
        config.thread_count = 1;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    void TearDown() override {
        clock.release();  // a case that stopped early may hold it
        EXPECT_EQ(nolt_deinitialization(), 0);
        nolt_conn_send_hook = nullptr;
    }
    static void enablePmtu(int fd) {
        struct {
            int32_t enable;
            uint16_t packets, unused;
        } v = {1, 30, 0};
        ASSERT_EQ(nolt_setsockopt(fd, 0, 12, &v, sizeof(v)), 0);
    }
    // Moves `n` bytes from one connection to the other and checks them
    // (a hang bound: testsupport::kNoProgressMs without a byte moving).
    static void transfer(int from, int to, size_t n) {
        std::vector<char> data(n), buf(1 << 16);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + (i >> 11));
        size_t sent = 0, received = 0;
        bool same = true;
        testsupport::ProgressWatch watch;
        while (received < n && !watch.stalled(sent + received)) {
            bool moved = false;
            if (sent < n) {
                int s = nolt_send(from, data.data() + sent, static_cast<int>(std::min<size_t>(n - sent, 60000)), 8);
                if (s > 0) sent += static_cast<size_t>(s), moved = true;
            }
            int r = nolt_recv(to, buf.data(), static_cast<int>(buf.size()), 0);
            if (r > 0) {
                same = same && memcmp(buf.data(), data.data() + received, static_cast<size_t>(r)) == 0;
                received += static_cast<size_t>(r);
                moved = true;
            }
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(received, n);
        EXPECT_TRUE(same);
    }
    static int actualMss(int fd) {
        int mss = 0;
        return nolt_get_actualMSS(fd, &mss) == 0 ? mss : -1;
    }
    // True once `pred` holds, false once `us` of library time went by
    // first; real time bounds only a clock that stands.
    template <class Pred>
    static bool withinLibraryTime(uint64_t us, Pred pred) {
        const uint64_t start = nolt_now_us();
        testsupport::ProgressWatch watch;
        for (;;) {
            const uint64_t now = nolt_now_us();
            if (pred()) return true;
            if (now - start > us || watch.stalled(now)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// Two connections through the relay, both with discovery on, their traffic
// followed by the clock.
struct Pair {
    int a = -1, b = -1;
    sockaddr_in la{}, lb{};
    std::unique_ptr<noltpeer::UdpRelay> relay;
    std::unique_ptr<DrivenClock::Watch> watch;  // ends before the relay
    Pair(const noltpeer::Impairment &imp, DrivenClock &clock) {
        a = nolttest::boundSocket(&la);
        b = nolttest::boundSocket(&lb);
        NoltPmtu::enablePmtu(a);
        NoltPmtu::enablePmtu(b);
        relay = std::make_unique<noltpeer::UdpRelay>(la, lb, imp);
        nolttest::openWithoutHandshake(a, relay->sideA(), b);
        nolttest::openWithoutHandshake(b, relay->sideB(), a);
        noltpeer::UdpRelay *r = relay.get();
        watch = std::make_unique<DrivenClock::Watch>(clock, std::initializer_list<int>{a, b}, [r] { return r->idle(); });
    }
};

TEST_F(NoltPmtu, AnOpenPathTakesTheDefaultMaximumAtOnce) {
    Pair p(noltpeer::Impairment{}, clock);
    EXPECT_EQ(actualMss(p.a), 1300);
    transfer(p.a, p.b, 60000);  // 47 data packets
    ASSERT_TRUE(withinLibraryTime(5000000, [&] { return actualMss(p.a) == 1436; })) << ProbeLog::describe(p.a);
    std::vector<Probe> probes = ProbeLog::of(p.a);
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0].len, 16 + 1436);
    EXPECT_TRUE(eventually([&] {
        return log.hasAny("finish search, mtu probe switch state search to search complete max_plpmtu:1436 "
                          "actual_plpmtu:1436");
    }));
    EXPECT_EQ(ProbeLog::of(p.a).size(), 1u);
    EXPECT_TRUE(ProbeLog::of(p.b).empty());  // it sent no data: fewer than 30 packets
    EXPECT_EQ(actualMss(p.b), 1300);
    // Later data datagrams carry 1436-byte payloads.
    uint64_t before = p.relay->countFrom(true, 16 + 1436);
    transfer(p.a, p.b, 143600);
    EXPECT_GE(p.relay->countFrom(true, 16 + 1436) - before, 90u);  // 100 packets' worth, sends cut them
    EXPECT_GE(p.relay->countFrom(true, 16 + 1300), 46u);  // the first transfer
    nolt_close(p.a);
    nolt_close(p.b);
}

TEST_F(NoltPmtu, APathOf1400BytesEndsTheSearchAt1368) {
    noltpeer::Impairment imp;
    imp.maxDatagram = 1400;
    Pair p(imp, clock);
    transfer(p.a, p.b, 60000);
    ASSERT_TRUE(withinLibraryTime(10000000, [&] { return actualMss(p.a) == 1368; })) << ProbeLog::describe(p.a);
    std::vector<Probe> probes = ProbeLog::of(p.a);
    ASSERT_EQ(probes.size(), 4u);
    const uint64_t t0 = probes[0].at;
    // Three probes of the default maximum, 500 ms, 1 s and 2 s apart; at
    // 3.5 s the maximum is lowered and the middle size goes out at once.
    const uint64_t offsets[] = {0, 500000, 1500000, 3500000};
    const int sizes[] = {1436, 1436, 1436, 1368};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(probes[i].len, 16 + sizes[i]);
        EXPECT_GE(probes[i].at - t0, offsets[i]);
        // Not much later than its timer either; each gap from the probe
        // before, with room for a loaded machine's late wake-ups.
        if (i > 0) {
            EXPECT_LT(probes[i].at - probes[i - 1].at, offsets[i] - offsets[i - 1] + 250000);
        }
    }
    EXPECT_EQ(probes[1].id, probes[0].id);
    EXPECT_EQ(probes[3].id, probes[0].id + 1);
    EXPECT_EQ(p.relay->countFrom(true, 16 + 1436), 3u);
    EXPECT_TRUE(eventually([&] {
        return log.hasAny("finish search, mtu probe switch state search to search complete max_plpmtu:1436 "
                          "actual_plpmtu:1368");
    }));
    transfer(p.a, p.b, 20u << 20);
    EXPECT_GT(p.relay->countFrom(true, 16 + 1368), 15000u);
    nolt_close(p.a);
    nolt_close(p.b);
}

TEST_F(NoltPmtu, OnlyTheEchoOfTheProbeInFlightCounts) {
    noltpeer::Impairment imp;
    imp.maxDatagram = 1400;  // the probes never arrive
    Pair p(imp, clock);
    transfer(p.a, p.b, 60000);
    ASSERT_TRUE(withinLibraryTime(5000000, [&] { return !ProbeLog::of(p.a).empty(); }));
    // With the clock held the last probe sent stays the one in flight: a
    // new id always goes out with a probe of its own.
    clock.hold();
    ASSERT_TRUE(clock.settle());
    const Probe inFlight = ProbeLog::of(p.a).back();
    const uint32_t id = inFlight.id;
    // Through the relay, so that they come from the peer's address (from
    // anywhere else they would not count at all).
    noltpeer::RawUdpPeer forger("127.0.0.1");
    auto pong = [&](uint32_t echoed) {
        noltpeer::Bytes body(68, 0);
        for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(echoed >> (24 - 8 * i));
        forger.sendTo(noltpeer::control(2, static_cast<uint32_t>(p.a), noltpeer::Pong, 0, 0, body), p.relay->sideB());
    };
    for (uint32_t guess : {id - 1, id + 1, 0u, 1u, 2u, 3u}) pong(guess);
    ASSERT_TRUE(clock.settle());  // every guess was read and handled
    EXPECT_EQ(actualMss(p.a), 1300);
    EXPECT_FALSE(log.hasAny("update mtu"));
    pong(id);  // the one that was sent is taken
    EXPECT_TRUE(eventually([&] { return actualMss(p.a) == inFlight.len - 16; }));
    clock.release();
    nolt_close(p.a);
    nolt_close(p.b);
}

TEST_F(NoltPmtu, ASubLinkNeverProbesAndFollowsItsMainConnection) {
    // Main and sub-link share one UDP socket; each talks to its own peer.
    sockaddr_in lu{};
    int udp = nolttest::boundUdp(&lu);
    int main = nolt_socket(2, 2, 0), sub = nolt_socket(2, 2, 0);
    for (auto [fd, srcid] : {std::pair<int, uint32_t>{main, 0xFFFFFFFFu}, {sub, 5u}}) {
        ASSERT_EQ(nolt_bind_udp(fd, udp), 0);
        uint32_t ids[2] = {srcid, 0};
        ASSERT_EQ(nolt_setsockopt(fd, 0, 9, ids, sizeof(ids)), 0);
        enablePmtu(fd);
    }
    sockaddr_in l1{}, l2{};
    int peer1 = nolttest::boundSocket(&l1), peer2 = nolttest::boundSocket(&l2);
    nolttest::openWithoutHandshake(main, l1, peer1);
    nolttest::openWithoutHandshake(sub, l2, peer2);
    nolttest::openWithoutHandshake(peer1, lu, main);
    nolttest::openWithoutHandshake(peer2, lu, sub);
    auto watch = std::make_unique<DrivenClock::Watch>(clock, std::initializer_list<int>{main, sub, peer1, peer2});
    // Only the sub-link sends data; the main connection counts it.
    transfer(sub, peer2, 60000);
    ASSERT_TRUE(withinLibraryTime(5000000, [&] { return actualMss(sub) == 1436; })) << ProbeLog::describe(main);
    EXPECT_EQ(actualMss(main), 1436);
    EXPECT_EQ(ProbeLog::of(main).size(), 1u);
    EXPECT_TRUE(ProbeLog::of(sub).empty());
    transfer(sub, peer2, 60000);
    for (int fd : {main, sub, peer1, peer2}) nolt_close(fd);
    watch.reset();
    const ino_t handedOver = nolttest::socketInode(udp);
    EXPECT_EQ(nolt_deinitialization(), 0);  // the sub-link leaves a main that may be gone
    // The library closed the socket it was given; its number may be the next
    // start's.
    EXPECT_FALSE(nolttest::processHoldsSocket(handedOver));
    nolt_init_config_t config{};
    config.thread_count = 1;
    ASSERT_EQ(nolt_initialization(&config), 0);
}

// A tunnel moves a running sub-link (adaptive: it follows the main it is bound
// to) onto a fresh main connection with a smaller size: the sub-link keeps
// the size it reported, so a message framed by it a moment before still goes
// in one packet (the peer reads one message per packet).
TEST_F(NoltPmtu, ASubLinkMovedOntoASmallerMainKeepsItsSize) {
    sockaddr_in lu{}, lu2{};
    int udp = nolttest::boundUdp(&lu), udp2 = nolttest::boundUdp(&lu2);
    int main = nolt_socket(2, 2, 0), sub = nolt_socket(2, 2, 0), fresh = nolt_socket(2, 2, 0);
    for (auto [fd, sock, srcid] : {std::tuple<int, int, uint32_t>{main, udp, 0xFFFFFFFFu}, {sub, udp, 5u},
                                   {fresh, udp2, 0xFFFFFFFFu}}) {
        ASSERT_EQ(nolt_bind_udp(fd, sock), 0);
        uint32_t ids[2] = {srcid, 0};
        ASSERT_EQ(nolt_setsockopt(fd, 0, 9, ids, sizeof(ids)), 0);
    }
    const int adaptive = 1, smallMss = 1228;
    ASSERT_EQ(nolt_setsockopt(sub, 0, 13, &adaptive, sizeof(adaptive)), 0);
    ASSERT_EQ(nolt_setsockopt(fresh, 0, 5, &smallMss, sizeof(smallMss)), 0);
    enablePmtu(fresh);
    sockaddr_in l1{}, l2{}, l3{};
    int peer1 = nolttest::boundSocket(&l1), peer2 = nolttest::boundSocket(&l2);
    // The peer's side mirrors this one: its fresh main connection has a
    // system socket of the test's, so that its sub-link can move there too.
    int udp3 = nolttest::boundUdp(&l3), peer3 = nolt_socket(2, 2, 0);
    ASSERT_EQ(nolt_bind_udp(peer3, udp3), 0);
    for (auto [fd, srcid] : {std::pair<int, uint32_t>{peer2, 5u}, {peer3, 0xFFFFFFFFu}}) {
        uint32_t ids[2] = {srcid, 0};
        ASSERT_EQ(nolt_setsockopt(fd, 0, 9, ids, sizeof(ids)), 0);
    }
    nolttest::openWithoutHandshake(main, l1, peer1);
    nolttest::openWithoutHandshake(sub, l2, peer2);
    nolttest::openWithoutHandshake(fresh, l3, peer3);
    nolttest::openWithoutHandshake(peer1, lu, main);
    nolttest::openWithoutHandshake(peer2, lu, sub);
    nolttest::openWithoutHandshake(peer3, lu2, fresh);
    auto watch = std::make_unique<DrivenClock::Watch>(
        clock, std::initializer_list<int>{main, sub, fresh, peer1, peer2, peer3});
    const int size = actualMss(sub);
    ASSERT_GT(size, actualMss(fresh));

    // Both ends of the sub-link move onto the fresh mains' sockets (each end
    // takes datagrams only from the peer its path names).
    ASSERT_EQ(nolt_link_migration(peer2, udp3, reinterpret_cast<const sockaddr *>(&lu2), 16), 0);
    ASSERT_EQ(nolt_link_migration(sub, udp2, reinterpret_cast<const sockaddr *>(&l3), 16), 0);
    EXPECT_EQ(actualMss(sub), size);
    std::vector<char> message(static_cast<size_t>(size), 'm');
    ASSERT_EQ(nolt_send(sub, message.data(), size, 0), size);
    char packet[2048];
    int got = 0;
    EXPECT_TRUE(withinLibraryTime(5000000, [&] { return (got = nolt_recv(peer2, packet, sizeof(packet), 1)) > 0; }));
    EXPECT_EQ(got, size);  // one packet, not two pieces

    for (int fd : {main, sub, fresh, peer1, peer2, peer3}) nolt_close(fd);
    watch.reset();
    const ino_t handedOver[] = {nolttest::socketInode(udp), nolttest::socketInode(udp2), nolttest::socketInode(udp3)};
    EXPECT_EQ(nolt_deinitialization(), 0);
    for (ino_t socket : handedOver) EXPECT_FALSE(nolttest::processHoldsSocket(socket));  // the library's to close
    nolt_init_config_t config{};
    config.thread_count = 1;
    ASSERT_EQ(nolt_initialization(&config), 0);
}

}  // namespace
