// Engines, the library's threads and the connection states, with the
// library running: the wire peer sends real datagrams to engines on
// 127.0.0.1, the transfer stand-in counts what reaches each connection,
// and raised events are seen through the connection's raise hook.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NoltFakeClock.h"
#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "RawUdpPeer.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_profile.h"
#include "core/nolt_send_many.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"
#include "socket/nolt_socket_id.h"

namespace {

bool isPellix() { return nolt_profile()->is_pellix_build; }

int taskCount() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

using nolttest::eventually;

using nolttest::RaisedEvents;

// Header of a datagram: destination, word 1, and zeros.
noltpeer::Bytes datagram(uint32_t dst, uint32_t w1, size_t len) {
    noltpeer::Bytes b(len, 0);
    for (int i = 0; i < 4 && static_cast<size_t>(i) < len; ++i) b[i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    for (int i = 0; i < 4 && static_cast<size_t>(4 + i) < len; ++i) b[4 + i] = static_cast<uint8_t>(w1 >> (24 - 8 * i));
    return b;
}

struct NoltEngines : ::testing::Test {
    int startTasks = 0;
    void SetUp() override {
        startTasks = taskCount();
        RaisedEvents::seen.clear();
        nolt_connection_raise_hook = RaisedEvents::hook;
    }
    void TearDown() override {
        while (nolt_deinitialization() == 0) {
        }
        nolt_connection_raise_hook = nullptr;
    }
    void start(int threads = 2) {
        nolt_init_config_t config{};
        config.thread_count = threads;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    static sockaddr_in loopback(uint16_t port = 0) { return nolttest::loopback(port); }
    // A connected socket on 127.0.0.1 opened without handshake towards `peer`.
    int connected(const sockaddr_in &peer, sockaddr_in *local) {
        int fd = nolttest::LibraryFixture::bound(local);
        nolttest::openWithoutHandshake(fd, peer, 0x10000099);
        return fd;
    }
    static nolt_connection_t *conn(int fd) { return nolt_united_lookup(fd, nullptr, nullptr); }
};

TEST_F(NoltEngines, ThreadCountsAreClampedAndStopJoinsEveryThread) {
    // A warm-up cycle: sanitizer runtimes may add a helper thread of their own.
    start(1);
    ASSERT_EQ(nolt_deinitialization(), 0);
    startTasks = taskCount();
    const std::pair<int, int> table[] = {{0, 1}, {500, 128}, {2, 2}};
    for (auto [asked, expected] : table) {
        nolttest::LogCollector log;
        start(asked);
        // Start returns only once every thread serves, and logs how many do.
        std::string n = std::to_string(expected);
        bool logged = false;
        for (const auto &line : log.lines()) {
            logged |= line.level == 2 && line.text.rfind(" nolt nolt_thread_pool_init, send_thd_cnt:" + n + "-", 0) == 0 &&
                      line.text.find(", recv_thd_cnt:" + n + "-") != std::string::npos;
        }
        EXPECT_TRUE(logged) << asked;
        int sendCount, sendRunning, recvCount, recvRunning;
        nolt_thread_pool_counts(&sendCount, &sendRunning, &recvCount, &recvRunning);
        EXPECT_EQ(sendRunning, expected);
        EXPECT_EQ(recvRunning, expected);
        EXPECT_EQ(taskCount(), startTasks + 2 * expected) << asked;
        ASSERT_EQ(nolt_deinitialization(), 0);
        EXPECT_EQ(taskCount(), startTasks) << asked;
    }
}

TEST_F(NoltEngines, NewConnectionsAlternateBetweenTwoSendThreads) {
    start(2);
    std::vector<nolt_iodispatch_t *> seen;
    for (int i = 0; i < 4; ++i) {
        int fd = nolt_socket(2, 2, 0);
        nolt_connection_t *c = conn(fd);
        seen.push_back(c->dispatcher);
        nolt_connection_put(c);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
}

TEST_F(NoltEngines, HeapOrdersConnectionsOnTheInjectedClock) {
    nolttest::FakeClock clock(1000000);
    start(1);
    // A dispatcher no thread serves, driven step by step.
    nolt_iodispatch_t *d = nolt_iodispatch_init();
    ASSERT_NE(d, nullptr);
    int a = nolt_socket(2, 2, 0), b = nolt_socket(2, 2, 0);
    nolt_connection_t *ca = conn(a), *cb = conn(b);
    nolt_iodispatch_schedule(d, ca, 5000000);
    nolt_iodispatch_schedule(d, cb, 3000000);
    EXPECT_EQ(nolt_iodispatch_peek(d), 3000000u);
    nolt_iodispatch_schedule(d, ca, 2000000);  // already waiting: keeps its time
    EXPECT_EQ(ca->dispatcher_node->next_time, 5000000u);
    nolt_iodispatch_schedule_now(d, ca);
    EXPECT_EQ(nolt_iodispatch_peek(d), 1u);
    EXPECT_EQ(nolt_iodispatch_pop_due(d, 0), nullptr);
    nolt_iodispatch_node_t *due = nolt_iodispatch_pop_due(d, 2);
    ASSERT_NE(due, nullptr);
    EXPECT_EQ(due->conn, ca);
    nolt_iodispatch_serve(d, due);  // a send step answering 0 leaves the heap
    EXPECT_EQ(ca->dispatcher_node->m_iHeapLoc, -1);
    EXPECT_EQ(nolt_iodispatch_peek(d), 3000000u);
    nolt_iodispatch_remove(d, cb);
    EXPECT_EQ(nolt_iodispatch_peek(d), 0u);
    nolt_connection_put(ca);
    nolt_connection_put(cb);
    nolt_iodispatch_release(d);
}

TEST_F(NoltEngines, ThreeThousandConnectionsMountAndSchedule) {
    start(2);
    std::vector<int> fds;
    for (int i = 0; i < 3000; ++i) {
        int fd = nolt_socket(2, 2, 0);
        ASSERT_GT(fd, 0) << i;
        fds.push_back(fd);
    }
    for (int fd : fds) {
        nolt_connection_t *c = conn(fd);
        nolt_iodispatch_schedule(c->dispatcher, c, UINT64_MAX / 2);
        EXPECT_GE(c->dispatcher_node->m_iHeapLoc, 0);
        nolt_connection_put(c);
    }
}

TEST_F(NoltEngines, TwoAdoptionsOfOneSocketShareAnEngineAndCloseItOnce) {
    start(1);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    int a = nolt_socket(2, 2, 0), b = nolt_socket(2, 2, 0);
    nolttest::LogCollector log;
    ASSERT_EQ(nolt_bind_udp(a, udp), 0);
    ASSERT_EQ(nolt_bind_udp(b, udp), 0);
    nolt_connection_t *ca = conn(a), *cb = conn(b);
    EXPECT_EQ(ca->engine, cb->engine);
    EXPECT_EQ(ca->engine->refs.load(), 2);
    EXPECT_TRUE(log.hasAny(" sysfd:" + std::to_string(udp) + " engine refer:2 .\n"));
    nolt_connection_put(ca);
    nolt_connection_put(cb);
    EXPECT_EQ(nolt_close(a), 0);  // state 0: released at once
    EXPECT_NE(fcntl(udp, F_GETFD), -1);
    EXPECT_EQ(nolt_close(b), 0);
    EXPECT_EQ(fcntl(udp, F_GETFD), -1);
    EXPECT_EQ(nolt_close(b), -2010);
}

TEST_F(NoltEngines, ListenAfterConnectAndASecondListenAreRefused) {
    start(1);
    sockaddr_in peer = loopback(9);
    int c = nolt_socket(2, 2, 0);
    ASSERT_EQ(nolt_connect(c, reinterpret_cast<sockaddr *>(&peer), 16), 0);
    nolttest::LogCollector log;
    EXPECT_EQ(nolt_listen(c, 5), -1);
    EXPECT_EQ(log.countExact(1, " nolt_engine_listen has been set as 2\n"), 1u);
    int l = nolt_socket(2, 2, 0);
    sockaddr_in local = loopback();
    ASSERT_EQ(nolt_bind(l, reinterpret_cast<sockaddr *>(&local), 16), 0);
    EXPECT_EQ(nolt_listen(l, 5), 0);
    EXPECT_EQ(nolt_getsockstatus(l), NOLT_STATUS_LISTENING);
    EXPECT_EQ(nolt_listen(l, 5), -1);
    EXPECT_EQ(log.countExact(1, " nolt_engine_listen has been set as 1\n"), 1u);
    EXPECT_EQ(nolt_accept(l, nullptr, nullptr), -2013);
}

// Where each routing case may land.
struct Landing {
    uint32_t datagrams = 0;  // the owner X's transfer stand-in
    uint32_t handshakes = 0;  // X's classic handshake entry
    uint32_t p2p = 0;
    uint32_t ortt = 0;
    uint32_t otherHandshakes = 0;  // W's classic handshake entry
    uint32_t brokenOrClosed = 0;   // what reached Y (broken) or Z (closed)
    bool operator==(const Landing &o) const {
        return datagrams == o.datagrams && handshakes == o.handshakes && p2p == o.p2p && ortt == o.ortt &&
               otherHandshakes == o.otherHandshakes && brokenOrClosed == o.brokenOrClosed;
    }
};

std::ostream &operator<<(std::ostream &os, const Landing &l) {
    return os << "{dgrams " << l.datagrams << ", hs " << l.handshakes << ", p2p " << l.p2p << ", ortt " << l.ortt
              << ", W hs " << l.otherHandshakes << ", Y/Z " << l.brokenOrClosed << "}";
}

TEST_F(NoltEngines, DatagramsAreRoutedByTheirRules) {
    using namespace noltpeer;
    start(1);
    RawUdpPeer peer("127.0.0.1");
    // X owns the engine the datagrams arrive on; its link id is 77.
    int x = nolt_socket(2, 2, 0);
    {
        nolt_connection_t *cx = conn(x);
        cx->srcid = 77;
        nolt_connection_put(cx);
    }
    sockaddr_in l = loopback();
    ASSERT_EQ(nolt_bind(x, reinterpret_cast<sockaddr *>(&l), 16), 0);
    sockaddr_in to = peer.address();
    ASSERT_EQ(nolt_connect_without_hs(x, reinterpret_cast<sockaddr *>(&to), 16), 0);
    nolt_handshake_info_t info{};
        info.peer_noltfd = 0x10000099;
        info.peer_mss = 1316;
    ASSERT_EQ(nolt_set_handshakeinfo(x, &info), 0);
    sockaddr_in local{};
    int len = 16;
    ASSERT_EQ(nolt_getsockname(x, reinterpret_cast<sockaddr *>(&local), &len), 0);
    sockaddr_in unused{};
    int w = connected(peer.address(), &unused);
    int y = connected(peer.address(), &unused);
    int z = connected(peer.address(), &unused);
    nolt_connection_t *cx = conn(x), *cw = conn(w), *cy = conn(y), *cz = conn(z);
    cy->state = NOLT_STATUS_BROKEN;
    cz->state = NOLT_STATUS_CLOSED;
    auto landing = [&] {
        Landing l;
        l.datagrams = cx->bufmgnt->datagrams;
        l.handshakes = cx->hs_datagrams;
        l.p2p = cx->p2p_hs_datagrams;
        l.ortt = cx->ortt_datagrams;
        l.otherHandshakes = cw->hs_datagrams;
        l.brokenOrClosed = cy->bufmgnt->datagrams + cz->bufmgnt->datagrams;
        return l;
    };
    const uint32_t X = static_cast<uint32_t>(x), W = static_cast<uint32_t>(w);
    HandshakeBody hs;
    HandshakeBody p2p;
    p2p.p2p = true;
    p2p.dstid = 77;
    Bytes p2pBody = handshakeBody(p2p);
    Bytes hs47 = handshakeBody(hs);
    hs47.pop_back();
    Bytes block = orttBlock(OrttBlock{});
    Bytes ext = extension({capabilityRecord(1)});
    const bool pellix = isPellix();
    struct Case {
        const char *what;
        Bytes bytes;
        Landing md, pellix;
    };
    Landing none, dgram, hsX, hsW, p2pX, orttX;
    dgram.datagrams = 1;
    hsX.handshakes = 1;
    hsX.datagrams = 1;
    hsW.otherHandshakes = 1;
    p2pX.p2p = 1;
    p2pX.datagrams = 1;
    orttX.ortt = 1;
    std::vector<Case> table = {
        {"15 bytes", datagram(X, 1, 15), none, none},
        {"16 bytes", datagram(X, 1, 16), dgram, dgram},
        {"1500 bytes", datagram(X, 1, 1500), dgram, dgram},
        {"1501 bytes", datagram(X, 1, 1501), none, dgram},
        {"classic handshake of 63 bytes", control(1, 0, Handshake, 0, 0, hs47), none, none},
        {"classic handshake of 64 bytes", control(1, 0, Handshake, 0, 0, handshakeBody(hs)), hsX, hsX},
        {"handshake addressed to W", control(1, W, Handshake, 0, 0, handshakeBody(hs)), hsX, hsW},
        {"P2P handshake of 72 bytes", control(1, 0, HandshakeP2p, 0, 0, p2pBody), p2pX, p2pX},
        {"P2P handshake behind an extension", control(2, 0, HandshakeP2p, 0, 0, p2pBody, ext), p2pX, none},
        {"P2P handshake cut behind its extension", control(2, 0, HandshakeP2p, 0, 0, Bytes(p2pBody.begin(), p2pBody.end() - 4), ext), none, none},
        {"0-RTT request, version 1", control(1, 0, OrttReq, 0, 0, block), none, none},
        {"0-RTT response, version 1", control(1, 0, OrttAck, 0, 0, block), none, none},
        {"P2P 0-RTT request, version 1", control(1, 0, OrttP2pReq, 0, 0, block), none, none},
        {"0-RTT request, version 2", control(2, 0, OrttReq, 0, 0, block), orttX, none},
        {"P2P 0-RTT response, version 2", control(2, 0, OrttP2pAck, 0, 0, block), orttX, none},
        {"type 15", control(2, X, 15, 0, 0, block), none, dgram},
        {"destination 0", datagram(0, 1, 32), none, none},
        {"unknown destination", datagram(X + 7777, 1, 32), none, none},
        {"broken destination", datagram(static_cast<uint32_t>(y), 1, 32), none, none},
        {"closed destination", datagram(static_cast<uint32_t>(z), 1, 32), none, none},
        {"unknown control type", control(2, X, 20, 0, 0, Bytes(16, 0)), dgram, dgram},
    };
    nolttest::LogCollector log;
    for (const Case &k : table) {
        const Landing &want = pellix ? k.pellix : k.md;
        Landing before = landing();
        ASSERT_TRUE(peer.sendTo(k.bytes, local)) << k.what;
        // A marker behind it: datagrams of one socket are handled in order.
        ASSERT_TRUE(peer.sendTo(datagram(X, 1, 20), local));
        EXPECT_TRUE(eventually([&] { return cx->bufmgnt->datagrams >= before.datagrams + want.datagrams + 1; }))
            << k.what;
        Landing after = landing();
        after.datagrams -= 1;  // the marker
        Landing delta{after.datagrams - before.datagrams,     after.handshakes - before.handshakes,
                      after.p2p - before.p2p,                 after.ortt - before.ortt,
                      after.otherHandshakes - before.otherHandshakes,
                      after.brokenOrClosed - before.brokenOrClosed};
        EXPECT_EQ(delta, want) << k.what;
    }
    if (pellix) {
        EXPECT_TRUE(log.has(2, " nolt_ioreciver_ondata handshake routine unkown type:32781\n"));
        EXPECT_TRUE(log.has(2, " nolt_ioreciver_ondata dstid is zero but not ctrl pkt "));
    } else {
        EXPECT_FALSE(log.hasAny("dstid is zero"));
    }
    for (nolt_connection_t *c : {cx, cw, cy, cz}) nolt_connection_put(c);
}

// Once a connection knows its peer (opened without handshake, then
// connected), a datagram routed to it by its id counts only when it comes
// from that peer's address; one from anywhere else is dropped and counted.
// A link migration moves the peer first: then the old address is the
// stranger.
TEST_F(NoltEngines, RoutedDatagramsCountOnlyFromThePeer) {
    using namespace noltpeer;
    start(1);
    nolttest::LogCollector log;
    RawUdpPeer peer("127.0.0.1"), stranger("127.0.0.1"), moved("127.0.0.1");
    sockaddr_in local{};
    int x = nolttest::LibraryFixture::bound(&local);
    ASSERT_EQ(nolt_connect_without_hs(x, reinterpret_cast<const sockaddr *>(&peer.address()), 16), 0);
    nolt_connection_t *cx = conn(x);
    const uint32_t X = static_cast<uint32_t>(x);
    const Bytes shutdown = control(2, X, Shutdown, 0, 0, {});
    const Bytes keepAlive = control(2, X, KeepAlive, 0, 0, {});
    // The shutdown from `from`, then a keep-alive from `marker` behind it
    // (one socket's datagrams are handled in order); how many were handled
    // and how many dropped as foreign once the first is through.
    auto exchange = [&](RawUdpPeer &from, RawUdpPeer &marker) {
        uint32_t handled = cx->bufmgnt->datagrams, foreign = cx->bufmgnt->stats.foreign_drops;
        EXPECT_TRUE(from.sendTo(shutdown, local));
        EXPECT_TRUE(marker.sendTo(keepAlive, local));
        EXPECT_TRUE(eventually([&] { return cx->bufmgnt->datagrams > handled; }));
        return std::make_pair(cx->bufmgnt->datagrams - handled, cx->bufmgnt->stats.foreign_drops - foreign);
    };

    // Opened without handshake: waiting for the handshake record.
    EXPECT_EQ(exchange(stranger, peer), std::make_pair(1u, 1u));
    EXPECT_EQ(cx->state.load(), NOLT_STATUS_CONNECTING);
    nolt_handshake_info_t info{};
    info.peer_noltfd = 0x10000099;
    info.peer_mss = 1316;
    ASSERT_EQ(nolt_set_handshakeinfo(x, &info), 0);
    EXPECT_EQ(exchange(stranger, peer), std::make_pair(1u, 1u));
    EXPECT_EQ(cx->state.load(), NOLT_STATUS_CONNECTED);

    // Migrated onto another socket of the test's towards `moved`: the old
    // peer's shutdown is foreign now, the new peer's datagrams count.
    sockaddr_in unusedLocal{};
    int udp = nolttest::boundUdp(&unusedLocal);
    ASSERT_EQ(nolt_link_migration(x, udp, reinterpret_cast<const sockaddr *>(&moved.address()), 16), 0);
    EXPECT_EQ(exchange(peer, moved), std::make_pair(1u, 1u));
    EXPECT_EQ(cx->state.load(), NOLT_STATUS_CONNECTED);

    // The same shutdown from the peer itself is taken: the link breaks (and
    // its next timer tick may already have closed it).
    uint32_t handled = cx->bufmgnt->datagrams;
    ASSERT_TRUE(moved.sendTo(shutdown, local));
    EXPECT_TRUE(eventually([&] { return cx->bufmgnt->datagrams > handled; }));
    EXPECT_TRUE(eventually([&] {
        const int state = cx->state.load();
        return state == NOLT_STATUS_BROKEN || state == NOLT_STATUS_CLOSED;
    }));
    nolt_connection_put(cx);
    // The migrated socket stays the caller's but the link may still send
    // through it until it is released: stop the library before closing it.
    EXPECT_EQ(nolt_deinitialization(), 0);
    close(udp);
}

// The handshake record completes a connection on a user thread while the
// peer's datagrams already arrive on the receive thread (a device's data
// can overtake its "CONN"): the completion and the parse by header version
// must not overlap (ThreadSanitizer watches this one).
TEST_F(NoltEngines, HandshakeRecordWhileThePeersDatagramsArrive) {
    using namespace noltpeer;
    start(1);
    nolttest::LogCollector log;
    RawUdpPeer peer("127.0.0.1");
    sockaddr_in local{};
    int x = nolttest::LibraryFixture::bound(&local);
    ASSERT_EQ(nolt_connect_without_hs(x, reinterpret_cast<const sockaddr *>(&peer.address()), 16), 0);
    const uint32_t X = static_cast<uint32_t>(x);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (uint32_t seq = 1; !stop && seq < 20000; ++seq) {
            peer.sendTo(dataV2(X, seq, 3, 1, seq, 0, Bytes(64, 0x5A)), local);
            if (seq % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    nolt_handshake_info_t info{};
    info.peer_noltfd = 0x10000099;
    info.peer_mss = 1316;
    EXPECT_EQ(nolt_set_handshakeinfo(x, &info), 0);
    nolt_connection_t *cx = conn(x);
    EXPECT_TRUE(eventually([&] { return cx->bufmgnt->stats.data_received > 0; }, 5000));
    stop = true;
    sender.join();
    EXPECT_EQ(cx->state.load(), NOLT_STATUS_CONNECTED);
    nolt_connection_put(cx);
}

// ---- the timer of an idle connection ----

// A connected connection with nothing to send, acknowledge or watch is not
// visited at every wheel tick: its timer sleeps until its keep-alive is due,
// and work (a datagram, a send) brings it back for the next tick. Time is
// the injected clock, stepped one wheel tick of the receive thread at a
// time; what is counted is the timer's runs and what reaches the peer.
struct NoltIdleTimer : NoltEngines {
    static constexpr uint64_t kStepUs = 50000;
    nolttest::FakeClock clock{1000000};
    std::unique_ptr<noltpeer::RawUdpPeer> peer;
    sockaddr_in local{};
    nolt_connection_t *c = nullptr;
    void SetUp() override {
        NoltEngines::SetUp();
        start(1);
        peer = std::make_unique<noltpeer::RawUdpPeer>("127.0.0.1");
        int fd = connected(peer->address(), &local);
        c = conn(fd);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        if (c != nullptr) nolt_connection_put(c);
        NoltEngines::TearDown();
    }
    // One step of the injected clock, taken in by a wheel tick.
    void step() {
        nolt_ioreciver_t *r = c->engine->receiver;
        const uint64_t before = r->ticks.load();
        clock.advance(kStepUs);
        ASSERT_TRUE(eventually([&] { return r->ticks.load() > before; }));
    }
    // How many datagrams of a control type (-1: data) the peer has now.
    int arrived(int type) {
        int n = 0;
        noltpeer::Bytes got;
        while (peer->receive(got, 0)) {
            noltpeer::Decoded d = noltpeer::decode(got);
            n += d.ok && (d.ctrl ? d.type == type : type < 0);
        }
        return n;
    }
    // The timer's runs over `steps` steps.
    uint32_t runsOver(int steps) {
        const uint32_t before = c->timer_runs.load();
        for (int i = 0; i < steps; ++i) step();
        return c->timer_runs.load() - before;
    }
};

TEST_F(NoltIdleTimer, SleepsUntilTheKeepAliveIsDue) {
    const uint64_t keepAliveDue = c->bufmgnt->last_sent.load() + 5000000;
    // 4.5 s: the first run finds nothing to do, then the timer sleeps (it
    // used to run at each of the 90 ticks).
    EXPECT_LE(runsOver(90), 2u);
    EXPECT_EQ(arrived(noltpeer::KeepAlive), 0);
    // The keep-alive leaves at the first tick after it is due.
    while (nolt_now_us() <= keepAliveDue) step();
    int keepAlives = 0;
    EXPECT_TRUE(eventually([&] { return (keepAlives += arrived(noltpeer::KeepAlive)) == 1; }));
    EXPECT_LE(runsOver(20), 1u);
    EXPECT_EQ(c->state.load(), NOLT_STATUS_CONNECTED);
}

TEST_F(NoltIdleTimer, ADatagramOrASendWakesItForTheNextTick) {
    using namespace noltpeer;
    const uint32_t X = c->id;
    runsOver(4);
    ASSERT_LE(runsOver(20), 1u);
    // Four data packets at one instant: the first is acknowledged at once,
    // the rest are owed, and the timer acknowledges them at its next tick.
    for (uint32_t seq = 1; seq <= 4; ++seq) ASSERT_TRUE(peer->sendTo(dataV2(X, seq, 0, 0, 1, 0, Bytes(64, 0x5A)), local));
    ASSERT_TRUE(eventually([&] { return c->bufmgnt->stats.data_received.load() == 4; }));
    int acks = 0;
    EXPECT_TRUE(eventually([&] { return (acks += arrived(Ack)) == 1; }));
    step();
    EXPECT_TRUE(eventually([&] { return (acks += arrived(Ack)) == 2; }));
    EXPECT_LE(runsOver(20), 1u);
    // Data the peer never acknowledges is watched at every tick from the
    // send on: its time-out marks it lost within a few ticks (a sleeping
    // timer would not look before the keep-alive, 5 s on), and it goes again.
    auto lost = [&] {
        nolt_lock_guard guard(c->bufmgnt->lock);
        return c->bufmgnt->sk.lost;
    };
    const auto lostBefore = lost();
    const uint64_t sentAt = nolt_now_us();
    ASSERT_EQ(nolt_send(static_cast<int>(X), "x", 1, 0), 1);
    int data = 0;
    ASSERT_TRUE(eventually([&] { return (data += arrived(-1)) == 1; }));
    const uint32_t runs = c->timer_runs.load();
    uint32_t steps = 0;
    for (; steps < 100 && lost() == lostBefore; ++steps) step();
    EXPECT_LE(nolt_now_us() - sentAt, 1000000u);
    EXPECT_GE(c->timer_runs.load() - runs, steps);
    EXPECT_TRUE(eventually([&] { return (data += arrived(-1)) >= 2; }));
}

// ---- accept queue and answered handshakes ----

struct NoltAccept : NoltEngines {
    int listener = 0;
    nolt_engine_t *engine = nullptr;
    void listen(int backlog) {
        listener = nolt_socket(2, 2, 0);
        sockaddr_in l = loopback();
        ASSERT_EQ(nolt_bind(listener, reinterpret_cast<sockaddr *>(&l), 16), 0);
        ASSERT_EQ(nolt_listen(listener, backlog), 0);
        nolt_connection_t *c = conn(listener);
        engine = c->engine;
        nolt_connection_put(c);
    }
    // What the server handshake does once a client completed: a connection
    // on the listener's engine, connected, queued.
    nolt_connection_t *completed(uint16_t peerPort, int *queued) {
        nolt_engine_mgnt_ref(nolt_united.engine_mgnt, engine);
        nolt_connection_t *c = nolt_connection_init(engine, static_cast<uint32_t>(nolt_socket_id_get()));
        sockaddr_in p = loopback(peerPort);
        nolt_sock_addr_format(&c->peer, reinterpret_cast<sockaddr *>(&p), 16);
        c->role = 2;
        c->state = NOLT_STATUS_CONNECTED;
        *queued = nolt_engine_new_accept_conn(engine, c);
        nolt_connection_arm_timer(c, nolt_now_us() + 10);
        return c;
    }
};

TEST_F(NoltAccept, FollowsCompletionOrderSkipsBrokenAndRespectsTheBacklog) {
    nolttest::FakeClock clock(1000000);
    start(1);
    listen(3);
    int rc[4];
    nolt_connection_t *a = completed(4001, &rc[0]);
    nolt_connection_t *b = completed(4002, &rc[1]);
    nolt_connection_t *c = completed(4003, &rc[2]);
    EXPECT_TRUE(nolt_engine_accept_queue_full(engine));
    nolt_connection_t *d = completed(4004, &rc[3]);
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[3], -1);
    EXPECT_EQ(d->accept_push.load(), 0);
    EXPECT_EQ(d->accept_pop.load(), 0);
    EXPECT_EQ(RaisedEvents::of(listener), NOLT_EPOLL_IN);
    b->broken_time = nolt_now_us();
    b->state = NOLT_STATUS_BROKEN;
    nolttest::LogCollector log;
    // The broken entry stays while it is queued, warning every 3 s.
    clock.advance(3500000);
    EXPECT_TRUE(eventually([&] { return log.hasAny("connection broken not accept push:1 pop:0"); }));
    EXPECT_EQ(b->state.load(), NOLT_STATUS_BROKEN);
    sockaddr_in peer{};
    int room = 16;
    EXPECT_EQ(nolt_accept(listener, reinterpret_cast<sockaddr *>(&peer), &room), static_cast<int>(a->id));
    EXPECT_EQ(room, 16);
    EXPECT_EQ(ntohs(peer.sin_port), 4001);
    char small[4] = {'x', 'x', 'x', 'x'};
    room = 2;  // a buffer of 2 bytes gets 2 bytes and learns the length
    EXPECT_EQ(nolt_accept(listener, reinterpret_cast<sockaddr *>(small), &room), static_cast<int>(c->id));
    EXPECT_EQ(room, 16);
    EXPECT_EQ(small[2], 'x');
    EXPECT_TRUE(log.hasAny(", exception status:5 pop:1, push:1\n"));
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), -2013);
    // Accepted, the broken one closes and is released.
    clock.advance(3500000);
    EXPECT_TRUE(eventually([&] { return b->state.load() == NOLT_STATUS_CLOSED; }));
    // One more completion: a null peer buffer still gives the id.
    int more = 0;
    nolt_connection_t *e = completed(4005, &more);
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), static_cast<int>(e->id));
    nolt_close(static_cast<int>(d->id));
}

TEST_F(NoltAccept, AnsweredHandshakesExpireAfterSixtySeconds) {
    nolttest::FakeClock clock(1000000);
    start(1);
    listen(5);
    uint64_t t = nolt_now_us();
    nolt_engine_record_conn(engine, 0x10000010, 0x20000001, 0xC00C1E, 0x40000000);
    nolt_hs_record_t r{};
    clock.set(t + 59000000);
    nolt_engine_record_conn(engine, 0x10000010, 0x20000002, 0xC00C1E, 0x40000001);  // updated, not renewed
    ASSERT_EQ(nolt_engine_hsmap_find(engine, 0x10000010, 0xC00C1E, &r), 1);
    EXPECT_EQ(r.sid, 0x20000002u);
    EXPECT_EQ(r.created, t);
    clock.set(t + 60500000);
    EXPECT_EQ(nolt_engine_hsmap_find(engine, 0x10000010, 0xC00C1E, &r), 1);  // no insertion yet
    nolt_engine_record_conn(engine, 0x10000011, 0x20000003, 1, 2);
    EXPECT_EQ(nolt_engine_hsmap_find(engine, 0x10000010, 0xC00C1E, &r), 0);
    EXPECT_EQ(nolt_engine_hsmap_find(engine, 0x10000011, 1, &r), 1);
}

TEST_F(NoltEngines, LifecycleOnTheInjectedClock) {
    // The receive threads read the clock from their start on.
    nolttest::FakeClock clock(1000000);
    start(1);
    // State 0: released at once.
    int s0 = nolt_socket(2, 2, 0);
    EXPECT_EQ(nolt_close(s0), 0);
    EXPECT_EQ(nolt_close(s0), -2010);
    // Opened: recv refused.
    int opened = nolt_socket(2, 2, 0);
    sockaddr_in l = loopback();
    ASSERT_EQ(nolt_bind(opened, reinterpret_cast<sockaddr *>(&l), 16), 0);
    char buf[8];
    EXPECT_EQ(nolt_recv(opened, buf, 8, 0), -2002);
    // Connecting: recv answers 0 (the older build refuses).
    noltpeer::RawUdpPeer peer("127.0.0.1");
    int connecting = nolt_socket(2, 2, 0);
    sockaddr_in to = peer.address();
    ASSERT_EQ(nolt_connect(connecting, reinterpret_cast<sockaddr *>(&to), 16), 0);
    EXPECT_EQ(nolt_getsockstatus(connecting), NOLT_STATUS_CONNECTING);
    EXPECT_EQ(nolt_recv(connecting, buf, 8, 0), isPellix() ? -2004 : 0);
    // Close while connecting: closed, no shutdown on the wire (only the first request), gone 3 s later.
    EXPECT_EQ(nolt_close(connecting), 0);
    EXPECT_EQ(nolt_getsockstatus(connecting), NOLT_STATUS_CLOSED);
    clock.advance(3200000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(connecting) == NOLT_STATUS_NONEXIST; }));
    EXPECT_EQ(nolt_close(connecting), -2010);
    noltpeer::Bytes got;
    while (peer.receive(got, 50)) {
        noltpeer::Decoded d = noltpeer::decode(got);
        EXPECT_EQ(d.type, noltpeer::Handshake);
    }
    // 60 s of silence breaks a connected socket with IN, OUT and ERR.
    sockaddr_in local{};
    int fd = connected(peer.address(), &local);
    EXPECT_EQ(RaisedEvents::of(fd), NOLT_EPOLL_OUT);
    clock.advance(59000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTED);
    clock.advance(2000000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) != NOLT_STATUS_CONNECTED; }));
    // The timer thread sets the state, then raises the events.
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == (NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR); }))
        << RaisedEvents::of(fd);
    EXPECT_EQ(nolt_send(fd, "x", 1, 0), -2006);
}

// Start returns once each thread is counted as serving, which a receive
// thread is just before its loop begins: on a busy machine the test's clock
// may take its last step before that. What was due by then still runs.
TEST_F(NoltEngines, AReceiveThreadLateToItsLoopRunsWhatIsDue) {
    static std::atomic<bool> held;
    held = true;
    nolt_recv_loop_hook = [](nolt_ioreciver_t *) {
        while (held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    struct Release {
        ~Release() {
            held = false;
            nolt_recv_loop_hook = nullptr;
        }
    } release;
    nolttest::FakeClock clock(1000000);
    start(1);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    int fd = nolt_socket(2, 2, 0);
    sockaddr_in to = peer.address();
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    EXPECT_EQ(nolt_close(fd), 0);
    clock.advance(3200000);  // the release is due; the clock moves no more
    held = false;
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_NONEXIST; }));
}

TEST_F(NoltEngines, HandshakeEndsAndClosingOnTheInjectedClock) {
    nolttest::FakeClock clock(1000000);
    start(1);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    sockaddr_in to = peer.address();
    // The deadline: state 9 with ERR (30 s here, 5 s in the older build).
    int late = nolt_socket(2, 2, 0);
    ASSERT_EQ(nolt_connect(late, reinterpret_cast<sockaddr *>(&to), 16), 0);
    uint64_t deadline = isPellix() ? 5000000 : 30000000;
    clock.advance(deadline - 100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(nolt_getsockstatus(late), NOLT_STATUS_CONNECTING);
    clock.advance(200000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(late) == NOLT_STATUS_HS_TIMEOUT; }));
    // The timer thread sets the state, then raises the events.
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(late) == NOLT_EPOLL_ERR; })) << RaisedEvents::of(late);
    EXPECT_EQ(nolt_send(late, "x", 1, 0), -2010);
    // A connecting connection that gives up (a late answer) raises ERR.
    int giving = nolt_socket(2, 2, 0);
    ASSERT_EQ(nolt_connect(giving, reinterpret_cast<sockaddr *>(&to), 16), 0);
    nolt_connection_t *c = conn(giving);
    nolt_connection_connect_failed(c);
    nolt_connection_put(c);
    EXPECT_EQ(nolt_getsockstatus(giving), NOLT_STATUS_CLOSED);
    EXPECT_EQ(RaisedEvents::of(giving), NOLT_EPOLL_ERR);
    // Opened without handshake: connected, version 2, OUT.
    sockaddr_in local{};
    int fd = connected(to, &local);
    c = conn(fd);
    EXPECT_EQ(c->hdr_version, 2);
    EXPECT_EQ(c->peer_id, 0x10000099u);
    EXPECT_NE((c->mode.load() & NOLT_MODE_NO_HANDSHAKE), 0u);
    nolt_connection_put(c);
    EXPECT_EQ(RaisedEvents::of(fd), NOLT_EPOLL_OUT);
    // Closing with data the peer never acknowledges ends after 180 s.
    EXPECT_EQ(nolt_send(fd, "x", 1, 8), 1);
    EXPECT_EQ(nolt_close(fd), 0);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CLOSING);
    clock.advance(100000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CLOSING);
    clock.advance(81000000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CLOSED; }));
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == (NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR); }))
        << RaisedEvents::of(fd);
    // Released 3 s after it closed; a record another thread still held at
    // that tick (the send thread's step, on a busy machine) is looked at
    // again 3 s on, so the clock goes on moving while the test waits.
    clock.advance(3100000);
    EXPECT_TRUE(eventually([&] {
        if (nolt_getsockstatus(fd) == NOLT_STATUS_NONEXIST) return true;
        clock.advance(NOLT_CONN_REARM_US);
        return false;
    }));
}

// The send thread's burst under a control that does not pace (BBRv2 sets
// the send period to 1 us): on a clock that stands still, a step's next
// wish lies one microsecond ahead, which is due within the burst. Before,
// it ended the burst after one datagram, so a run of messages left one
// datagram a system call, with a timed wait between them; now the run
// leaves in one burst. The run goes in with nolt_send_many, which answers
// how many messages it took, each one datagram as nolt_send sends it.
TEST_F(NoltEngines, AnUnpacedRunOfMessagesLeavesInOneBurstWhileTheClockStands) {
    nolttest::FakeClock clock(1000000);
    start(1);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    sockaddr_in local{};
    int fd = connected(peer.address(), &local);
    nolt_connection_t *c = conn(fd);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bufmgnt->cc.id, NOLT_CC_BBR2);
    {
        // The period BBRv2 leaves from its first ACK on (1000 us before it).
        nolt_lock_guard guard(c->bufmgnt->lock);
        c->bufmgnt->sk.send_period = 1;
    }
    nolt_connection_put(c);
    constexpr int kMessages = 20;
    std::vector<std::string> messages;
    std::vector<const char *> data;
    std::vector<int> lens;
    for (int i = 0; i < kMessages; ++i) messages.push_back(std::string(900, static_cast<char>('a' + i)));
    for (const std::string &m : messages) {
        data.push_back(m.data());
        lens.push_back(static_cast<int>(m.size()));
    }
    EXPECT_EQ(nolt_send_many(fd, data.data(), lens.data(), 0, 0), -NOLT_ERR_INVALID_PARAM);
    lens[3] = 0;  // an empty message refuses the call before anything is queued
    EXPECT_EQ(nolt_send_many(fd, data.data(), lens.data(), kMessages, 0), -NOLT_ERR_INVALID_PARAM);
    lens[3] = 900;
    ASSERT_EQ(nolt_send_many(fd, data.data(), lens.data(), kMessages, 0), kMessages);
    // Each message its own data packet, in order, all while the clock stands.
    for (int i = 0; i < kMessages; ++i) {
        noltpeer::Bytes got;
        ASSERT_TRUE(peer.receive(got, testsupport::kNoProgressMs)) << "datagram " << i << " of " << kMessages;
        ASSERT_GE(got.size(), 900u);
        EXPECT_EQ(std::string(got.end() - 900, got.end()), messages[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(nolt_close(fd), 0);
}

TEST_F(NoltEngines, LinkMigrationMovesTheLinkAndAFailureLeavesItAsItWas) {
    start(1);
    noltpeer::RawUdpPeer peer("127.0.0.1"), moved("127.0.0.2");
    sockaddr_in local{};
    int x = connected(peer.address(), &local);
    int y = connected(peer.address(), &local);
    nolt_connection_t *cx = conn(x), *cy = conn(y);
    int oldfd = nolt_connection_sysfd(cx);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target = moved.address();
    ASSERT_EQ(nolt_link_migration(x, udp, reinterpret_cast<sockaddr *>(&target), 16), 0);
    EXPECT_EQ(nolt_united_hsconn_find(udp, cx->srcid), cx);
    EXPECT_EQ(nolt_united_hsconn_find(oldfd, cx->srcid), nullptr);
    sockaddr_in name{};
    int len = 16;
    ASSERT_EQ(nolt_getpeername(x, reinterpret_cast<sockaddr *>(&name), &len), 0);
    EXPECT_EQ(name.sin_addr.s_addr, target.sin_addr.s_addr);
    EXPECT_EQ(name.sin_port, target.sin_port);
    // Y has the same link id: its entry on that socket is taken, so its
    // migration fails and leaves everything as it was.
    int yfd = nolt_connection_sysfd(cy);
    EXPECT_EQ(nolt_link_migration(y, udp, reinterpret_cast<sockaddr *>(&target), 16), -1);
    EXPECT_EQ(nolt_united_hsconn_find(yfd, cy->srcid), cy);
    EXPECT_EQ(cy->mode.load() & NOLT_MODE_MIGRATED, 0u);
    ASSERT_EQ(nolt_getpeername(y, reinterpret_cast<sockaddr *>(&name), &len), 0);
    EXPECT_EQ(name.sin_port, peer.address().sin_port);
    EXPECT_NE(fcntl(udp, F_GETFD), -1);
    nolt_connection_put(cx);
    nolt_connection_put(cy);
    // The migrated socket stays the caller's, also when the library stops.
    ASSERT_EQ(nolt_deinitialization(), 0);
    EXPECT_NE(fcntl(udp, F_GETFD), -1);
    close(udp);
}

TEST_F(NoltEngines, AnExportHoldingAConnectionSurvivesAConcurrentClose) {
    nolttest::FakeClock clock(1000000);
    start(2);
    // Created only: close frees it while another thread is inside calls.
    for (int round = 0; round < 50; ++round) {
        int fd = nolt_socket(2, 2, 0);
        std::thread user([fd] {
            char buf[4];
            for (int i = 0; i < 50; ++i) nolt_recv(fd, buf, 4, 0);
        });
        nolt_close(fd);
        user.join();
        EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_NONEXIST);
    }
    // Bound: the receive thread releases it 3 s after close while a user
    // thread keeps calling and the send thread is woken for it.
    for (int round = 0; round < 5; ++round) {
        int fd = nolt_socket(2, 2, 0);
        sockaddr_in l = loopback();
        ASSERT_EQ(nolt_bind(fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
        std::atomic<bool> stop{false};
        std::thread user([fd, &stop] {
            char buf[4];
            while (!stop) {
                nolt_recv(fd, buf, 4, 0);
                nolt_getsockstatus(fd);
            }
        });
        nolt_close(fd);
        clock.advance(3200000);
        // A pass that finds the user thread inside a call tries again 3 s
        // later: time goes on while we wait.
        EXPECT_TRUE(eventually([&] {
            clock.advance(100000);
            return nolt_getsockstatus(fd) == NOLT_STATUS_NONEXIST;
        }));
        stop = true;
        user.join();
    }
}

}  // namespace
