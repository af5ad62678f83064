// Engines, the library's threads and the connection states, with the
// library running: the wire peer sends real datagrams to engines on
// 127.0.0.1, the transfer stand-in counts what reaches each connection,
// and raised events are seen through the connection's raise hook.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "RawUdpPeer.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

bool isPellix() { return nolt_profile()->is_pellix_build; }

int taskCount() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

// Polls a condition for up to two seconds.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 400; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

struct RaisedEvents {
    static inline std::mutex lock;
    static inline std::vector<std::pair<uint32_t, int>> seen;
    static void hook(nolt_connection_t *conn, int events, int on) {
        if (!on) return;
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(conn->id, events);
    }
    static int of(int fd) {
        std::lock_guard<std::mutex> guard(lock);
        int all = 0;
        for (auto &e : seen) all |= e.first == static_cast<uint32_t>(fd) ? e.second : 0;
        return all;
    }
};

// Header of a datagram: destination, word 1, and zeros.
noltpeer::Bytes datagram(uint32_t dst, uint32_t w1, size_t len) {
    noltpeer::Bytes b(len, 0);
    for (int i = 0; i < 4 && static_cast<size_t>(i) < len; ++i) b[i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    for (int i = 0; i < 4 && static_cast<size_t>(4 + i) < len; ++i) b[4 + i] = static_cast<uint8_t>(w1 >> (24 - 8 * i));
    return b;
}
uint32_t ctrlW1(int type, uint32_t flags = 0) { return 0x80000000u | static_cast<uint32_t>(type) << 16 | flags; }
constexpr uint32_t kV2 = 0x6;  // both version bits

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
    static sockaddr_in loopback(uint16_t port = 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // A connected socket on 127.0.0.1 opened without handshake towards `peer`.
    int connected(const sockaddr_in &peer, sockaddr_in *local) {
        int fd = nolt_socket(2, 2, 0);
        sockaddr_in l = loopback();
        EXPECT_EQ(nolt_bind(fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
        EXPECT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<const sockaddr *>(&peer), 16), 0);
        nolt_handshake_info_t info{0x10000099, 1316};
        EXPECT_EQ(nolt_set_handshakeinfo(fd, &info), 0);
        int len = 16;
        EXPECT_EQ(nolt_getsockname(fd, reinterpret_cast<sockaddr *>(local), &len), 0);
        return fd;
    }
    static nolt_connection_t *conn(int fd) { return nolt_united_lookup(fd, nullptr, nullptr); }
};

TEST_F(NoltEngines, ThreadCountsAreClampedAndStopJoinsEveryThread) {
    const std::pair<int, int> table[] = {{0, 1}, {500, 128}, {2, 2}};
    for (auto [asked, expected] : table) {
        nolttest::LogCollector log;
        start(asked);
        std::string line = " nolt nolt_thread_pool_init, send_thd_cnt:" + std::to_string(expected) + "-" +
                           std::to_string(expected) + ", recv_thd_cnt:" + std::to_string(expected) + "-" +
                           std::to_string(expected) + "\n";
        EXPECT_EQ(log.countExact(2, line), 1u) << asked;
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

TEST_F(NoltEngines, DatagramsAreRoutedByTheirRules) {
    start(1);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    sockaddr_in local{};
    int fd = connected(peer.address(), &local);
    nolt_connection_t *c = conn(fd);
    ASSERT_NE(c, nullptr);
    const uint32_t me = static_cast<uint32_t>(fd);
    struct Case {
        const char *what;
        noltpeer::Bytes bytes;
        int datagrams;  // reaching the transfer stand-in
        int handshakes;
    };
    std::vector<Case> table = {
        {"15 bytes", datagram(me, 1, 15), 0, 0},
        {"16 bytes", datagram(me, 1, 16), 1, 0},
        {"1500 bytes", datagram(me, 1, 1500), 1, 0},
        {"1501 bytes", datagram(me, 1, 1501), isPellix() ? 1 : 0, 0},
        {"type 15", datagram(me, ctrlW1(15, kV2), 64), isPellix() ? 1 : 0, 0},
        {"unknown control type", datagram(me, ctrlW1(20, kV2), 32), 1, 0},
        {"destination 0", datagram(0, 1, 32), 0, 0},
        {"unknown destination", datagram(me + 7777, 1, 32), 0, 0},
    };
    for (const Case &k : table) {
        uint32_t before = c->bufmgnt->datagrams;
        ASSERT_TRUE(peer.sendTo(k.bytes, local)) << k.what;
        // A marker behind it: once it arrived, the case's datagram was handled.
        ASSERT_TRUE(peer.sendTo(datagram(me, 1, 20), local));
        EXPECT_TRUE(eventually([&] { return c->bufmgnt->datagrams >= before + k.datagrams + 1; })) << k.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(static_cast<int>(c->bufmgnt->datagrams - before), k.datagrams + 1) << k.what;
    }
    nolt_connection_put(c);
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
    // Close while connecting: closed, nothing on the wire, gone 3 s later.
    EXPECT_EQ(nolt_close(connecting), 0);
    EXPECT_EQ(nolt_getsockstatus(connecting), NOLT_STATUS_CLOSED);
    clock.advance(3200000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(connecting) == NOLT_STATUS_NONEXIST; }));
    EXPECT_EQ(nolt_close(connecting), -2010);
    noltpeer::Bytes got;
    EXPECT_FALSE(peer.receive(got, 50));
    // 60 s of silence breaks a connected socket with IN, OUT and ERR.
    sockaddr_in local{};
    int fd = connected(peer.address(), &local);
    EXPECT_EQ(RaisedEvents::of(fd), NOLT_EPOLL_OUT);
    clock.advance(59000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTED);
    clock.advance(2000000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) != NOLT_STATUS_CONNECTED; }));
    EXPECT_EQ(RaisedEvents::of(fd), NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR);
    EXPECT_EQ(nolt_send(fd, "x", 1, 0), -2006);
}

TEST_F(NoltEngines, AnExportHoldingAConnectionSurvivesAConcurrentClose) {
    start(2);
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
}

}  // namespace
