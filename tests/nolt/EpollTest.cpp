// Epoll sets over real connections: the ready-list rules through the
// connection's own raise call, waits and releases on several threads, and
// readiness coming from real traffic on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_epoll.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

constexpr int IN = NOLT_EPOLL_IN, OUT = NOLT_EPOLL_OUT, ERR = NOLT_EPOLL_ERR;
using Events = std::vector<std::pair<int, int>>;  // {noltfd, bits}

using nolttest::loopback;

template <class Pred>
bool eventually(Pred pred) {
    return nolttest::eventually(pred, 5000);
}

struct NoltEpoll : ::testing::Test {
    nolttest::LogCollector log;
    void SetUp() override { start(); }
    static void start() {
        nolt_init_config_t config{};
        config.thread_count = 1;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    // The library's timers follow a clock that was replaced before it started.
    static void restartUnder() {
        ASSERT_EQ(nolt_deinitialization(), 0);
        start();
    }
    void TearDown() override { EXPECT_EQ(nolt_deinitialization(), 0); }

    // What the connection raises, as its own modules raise it.
    static void raise(int fd, int bits, int on = 1) {
        nolt_connection_t *c = nolt_united_lookup(fd, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        nolt_connection_raise_events(c, bits, on);
        nolt_connection_put(c);
    }
    static Events wait(int eid, int max, int timeout_ms = 0) {
        std::vector<nolt_epoll_event_t> ev(static_cast<size_t>(max));
        int n = nolt_epoll_wait(eid, ev.data(), max, timeout_ms);
        Events out;
        for (int i = 0; i < n; ++i) out.emplace_back(ev[i].noltfd, ev[i].events);
        return out;
    }
    // Waits up to five seconds of real time for anything, whatever clock
    // the library reads.
    static Events waitReal(int eid, int max) {
        Events got;
        eventually([&] { return !(got = wait(eid, max, 0)).empty(); });
        return got;
    }
    static int bound(sockaddr_in *local = nullptr) { return nolttest::boundSocket(local); }
    static void open(int fd, const sockaddr_in &to, int peerFd) { nolttest::openWithoutHandshake(fd, to, peerFd); }
};

// ---- the ready list, one case per rule ----

struct ReadyCase {
    const char *rule;
    std::function<void(int eid, const std::vector<int> &fd)> check;
};

TEST_F(NoltEpoll, ReadyListRules) {
    const ReadyCase cases[] = {
        {"a wait with time-out 0 makes one pass (the clock stands still)",
         [](int eid, const std::vector<int> &) {
             nolttest::FakeClock frozen;
             EXPECT_TRUE(wait(eid, 4, 0).empty());
         }},
        {"under max the oldest come first, and again next time",
         [](int eid, const std::vector<int> &fd) {
             for (int f : fd) ASSERT_EQ(nolt_epoll_add(eid, f, OUT), 0);
             for (int f : fd) raise(f, OUT);
             Events want = {{fd[0], OUT}, {fd[1], OUT}};
             EXPECT_EQ(wait(eid, 2), want);
             EXPECT_EQ(wait(eid, 2), want);
             raise(fd[0], OUT, 0);
             Events next = {{fd[1], OUT}, {fd[2], OUT}};
             EXPECT_EQ(wait(eid, 2), next);
         }},
        {"ERR is reported when only IN is wanted, and IN with ERR together",
         [](int eid, const std::vector<int> &fd) {
             ASSERT_EQ(nolt_epoll_add(eid, fd[0], IN), 0);
             ASSERT_EQ(nolt_epoll_add(eid, fd[1], IN), 0);
             raise(fd[0], ERR | OUT);
             raise(fd[1], IN | ERR);
             Events want = {{fd[0], ERR}, {fd[1], IN | ERR}};
             EXPECT_EQ(wait(eid, 4), want);
         }},
        {"a notify before a wait makes it return 0 once",
         [](int eid, const std::vector<int> &fd) {
             nolttest::FakeClock frozen;  // no time-out can end these waits
             ASSERT_EQ(nolt_epoll_notify(eid), 0);
             EXPECT_TRUE(wait(eid, 1, 1000).empty());
             ASSERT_EQ(nolt_epoll_add(eid, fd[0], IN), 0);
             auto second = std::async(std::launch::async, [eid] { return wait(eid, 1, -1); });
             EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
             raise(fd[0], IN);
             Events want = {{fd[0], IN}};
             EXPECT_EQ(second.get(), want);
         }},
        {"add twice, modify of an unwatched id, remove of an unknown id",
         [](int eid, const std::vector<int> &fd) {
             ASSERT_EQ(nolt_epoll_add(eid, fd[0], IN), 0);
             EXPECT_EQ(nolt_epoll_add(eid, fd[0], IN), -3005);
             EXPECT_EQ(nolt_epoll_modify(eid, fd[1], OUT), 0);
             raise(fd[1], OUT);
             Events want = {{fd[1], OUT}};
             EXPECT_EQ(wait(eid, 4), want);
             EXPECT_EQ(nolt_epoll_modify(eid, fd[1], IN), 0);  // no longer wanted: off the list
             EXPECT_TRUE(wait(eid, 4).empty());
             EXPECT_EQ(nolt_epoll_remove(eid, fd[2]), -3001);
             EXPECT_EQ(nolt_epoll_remove(eid, fd[1]), 0);
             EXPECT_EQ(nolt_epoll_remove(eid, fd[1]), -3001);
             EXPECT_EQ(nolt_epoll_add(eid + 1000, fd[2], IN), -1004);
             EXPECT_EQ(nolt_epoll_remove(eid + 1000, fd[2]), -1004);
             EXPECT_EQ(nolt_epoll_add(eid, fd[2] + 1000, IN), -2010);
         }},
        {"bits raised while in no set are not remembered",
         [](int eid, const std::vector<int> &fd) {
             raise(fd[0], IN | ERR);
             ASSERT_EQ(nolt_epoll_add(eid, fd[0], IN), 0);
             EXPECT_TRUE(wait(eid, 4).empty());
             raise(fd[0], IN);
             Events want = {{fd[0], IN}};
             EXPECT_EQ(wait(eid, 4), want);
         }},
        {"an add to a second set moves the connection",
         [](int eid, const std::vector<int> &fd) {
             int other = nolt_epoll_create();
             ASSERT_GE(other, 0);
             ASSERT_EQ(nolt_epoll_add(eid, fd[0], IN), 0);
             raise(fd[0], IN);
             ASSERT_EQ(nolt_epoll_add(other, fd[0], IN), 0);
             EXPECT_TRUE(wait(eid, 4).empty());
             Events want = {{fd[0], IN}};
             EXPECT_EQ(wait(other, 4), want);
             EXPECT_EQ(nolt_epoll_remove(eid, fd[0]), -3001);  // its entry left with it
             // The connection goes first, then both sets: nothing points at it.
             ASSERT_EQ(nolt_close(fd[0]), 0);
             EXPECT_EQ(nolt_epoll_release(other), 0);
         }},
    };
    for (const ReadyCase &c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<int> fd = {nolt_socket(2, 2, 0), nolt_socket(2, 2, 0), nolt_socket(2, 2, 0)};
        int eid = nolt_epoll_create();
        ASSERT_GE(eid, 0);
        c.check(eid, fd);
        EXPECT_EQ(nolt_epoll_release(eid), 0);
        EXPECT_EQ(nolt_epoll_release(eid), -3001);
        for (int f : fd) nolt_close(f);
    }
}

TEST_F(NoltEpoll, EidsWrapToZeroAfterTheLargest) {
    nolt_epoll_united_set_last_eid(nolt_united.epoll, 0x7FFFFFFD);
    EXPECT_EQ(nolt_epoll_create(), 0x7FFFFFFE);
    EXPECT_EQ(nolt_epoll_create(), 0);
    EXPECT_EQ(nolt_epoll_create(), 1);
    nolt_epoll_united_set_last_eid(nolt_united.epoll, 0x7FFFFFFD);
    EXPECT_EQ(nolt_epoll_create(), -1004);  // 0x7FFFFFFE is still in use
    EXPECT_TRUE(log.has(1, " nolt_epoll_united_create eid:2147483646 has exists\n"));
    for (int eid : {0x7FFFFFFE, 0, 1}) EXPECT_EQ(nolt_epoll_release(eid), 0);
}

// ---- waits and releases on several threads ----

TEST_F(NoltEpoll, ARaiseWakesAWaiterAtOnce) {
    int fd = nolt_socket(2, 2, 0);
    int eid = nolt_epoll_create();
    ASSERT_EQ(nolt_epoll_add(eid, fd, IN), 0);
    std::atomic<bool> stop{false};
    // Raises and clears from another thread while this one waits.
    std::thread raiser([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            raise(fd, IN, 1);
            raise(fd, IN, 0);
        }
        raise(fd, IN, 1);
    });
    Events got = waitReal(eid, 1);
    stop = true;
    raiser.join();
    Events want = {{fd, IN}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(nolt_epoll_release(eid), 0);
    nolt_close(fd);
}

TEST_F(NoltEpoll, AReleaseEndsEveryWaitWithZeroAndWaitsForAllWaiters) {
    for (int waiters : {1, 2}) {
        SCOPED_TRACE(waiters);
        int eid = nolt_epoll_create();
        std::atomic<int> inside{0};
        std::vector<std::future<int>> done;
        for (int i = 0; i < waiters; ++i) {
            done.push_back(std::async(std::launch::async, [&] {
                ++inside;
                nolt_epoll_event_t ev[1];
                return nolt_epoll_wait(eid, ev, 1, -1);
            }));
        }
        ASSERT_TRUE(eventually([&] { return inside == waiters; }));
        // Give the threads time to be inside the wait itself.
        ASSERT_TRUE(eventually([&] {
            nolt_epoll_united_t *m = nolt_united.epoll;
            nolt_mutex_lock(m->lock);
            nolt_idmap_node_t *n = nolt_idmap_find(m->sets, static_cast<uint32_t>(eid));
            int in = n != nullptr ? static_cast<nolt_epoll_impl_t *>(n->value)->waiters.load() : -1;
            nolt_mutex_unlock(m->lock);
            return in == waiters;
        }));
        EXPECT_EQ(nolt_epoll_release(eid), 0);
        for (auto &f : done) EXPECT_EQ(f.get(), 0);
        nolt_epoll_event_t ev[1];
        EXPECT_EQ(nolt_epoll_wait(eid, ev, 1, 0), -3001);
    }
}

// A stop with a thread still inside a wait: the wait ends and the sets go.
TEST(NoltEpollStop, StopEndsAWaitInProgress) {
    nolt_init_config_t config{};
    config.thread_count = 1;
    ASSERT_EQ(nolt_initialization(&config), 0);
    int fd = nolt_socket(2, 2, 0);
    int eid = nolt_epoll_create();
    ASSERT_EQ(nolt_epoll_add(eid, fd, IN), 0);
    auto waiter = std::async(std::launch::async, [eid] {
        nolt_epoll_event_t ev[1];
        return nolt_epoll_wait(eid, ev, 1, -1);
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(nolt_deinitialization(), 0);
    EXPECT_EQ(waiter.get(), 0);
}

// Reads of the library's clock made by this thread while `counting` is set:
// a wait with a time-out reads it once per pass over its ready list.
thread_local bool tl_countReads = false;
std::atomic<int> g_clockReads{0};
uint64_t countingClock() {
    if (tl_countReads) ++g_clockReads;
    return nolt_clock_us();
}

// Connections on several threads withdraw their readiness at the same
// moment, again and again. Once nothing is listed, a wait must sleep out its
// time-out: a has-ready flag left set by a change that lost the race to the
// list's last change would make it pass over the empty list without pause
// (the channel handlers wait with no time-out: a core's worth of CPU).
TEST_F(NoltEpoll, ConcurrentWithdrawalsLeaveNoWaitSpinning) {
    constexpr int kFds = 4;
    constexpr int kRounds = 1000;
    // A 1 ms wait on a quiet set: the start, one pass, one pass after a
    // signal left over from the changes, one after the time-out.
    constexpr int kQuietWaitReads = 4;
    int fds[kFds];
    for (int &f : fds) f = nolt_socket(2, 2, 0);
    int eid = nolt_epoll_create();
    for (int f : fds) ASSERT_EQ(nolt_epoll_add(eid, f, IN), 0);
    nolt_clock_table.us = &countingClock;

    // One thread per connection; round r starts when `round` reaches r.
    std::atomic<int> round{0}, cleared{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> clearers;
    for (int f : fds) {
        clearers.emplace_back([&, f] {
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load() < r && !quit) std::this_thread::yield();
                if (quit) return;
                raise(f, IN, 0);
                ++cleared;
            }
        });
    }
    int worst = 0;
    for (int r = 1; r <= kRounds && worst <= kQuietWaitReads; ++r) {
        for (int f : fds) raise(f, IN, 1);
        cleared = 0;
        round = r;
        ASSERT_TRUE(eventually([&] { return cleared.load() == kFds; }));
        g_clockReads = 0;
        tl_countReads = true;
        EXPECT_TRUE(wait(eid, 1, 1).empty());
        tl_countReads = false;
        worst = std::max(worst, g_clockReads.load());
    }
    quit = true;
    for (auto &t : clearers) t.join();
    nolt_clock_reset();
    EXPECT_LE(worst, kQuietWaitReads);
    EXPECT_EQ(nolt_epoll_release(eid), 0);
    for (int f : fds) nolt_close(f);
}

// ---- readiness from real traffic ----

TEST_F(NoltEpoll, ConnectedSendReadAndListenerReadiness) {
    sockaddr_in la{}, lb{};
    int a = bound(&la), b = bound(&lb);
    int eid = nolt_epoll_create();
    ASSERT_EQ(nolt_epoll_add(eid, a, OUT), 0);
    ASSERT_EQ(nolt_epoll_add(eid, b, IN), 0);
    EXPECT_TRUE(wait(eid, 4).empty());
    open(a, lb, b);
    Events out = {{a, OUT}};
    EXPECT_EQ(wait(eid, 4), out);
    open(b, la, a);
    ASSERT_EQ(nolt_send(a, "hello, epoll", 12, 8), 12);
    Events in = {{a, OUT}, {b, IN}};
    ASSERT_TRUE(eventually([&] { return wait(eid, 4) == in; }));
    char buf[64];
    ASSERT_EQ(nolt_recv(b, buf, sizeof(buf), 0), 12);
    EXPECT_EQ(wait(eid, 4), out);  // everything read: IN withdrawn

    // A listener is readable while a connection waits in its accept queue.
    sockaddr_in ls{};
    int listener = bound(&ls);
    ASSERT_EQ(nolt_listen(listener, 4), 0);
    ASSERT_EQ(nolt_epoll_modify(eid, listener, IN), 0);
    EXPECT_EQ(wait(eid, 4), out);
    int client = bound();
    ASSERT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&ls), 16), 0);
    Events listening = {{a, OUT}, {listener, IN}};
    EXPECT_TRUE(eventually([&] { return wait(eid, 4) == listening; }));
    int accepted = nolt_accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(wait(eid, 4), out);
    nolt_close(accepted);
    nolt_close(client);
    EXPECT_EQ(nolt_epoll_release(eid), 0);
    nolt_close(a);
    nolt_close(b);
    nolt_close(listener);
}

TEST_F(NoltEpoll, SixtySecondsOfPeerSilenceGiveEveryBit) {
    nolttest::FakeClock clock(1000000);
    restartUnder();
    noltpeer::RawUdpPeer silent("127.0.0.1");
    int a = bound();
    int eid = nolt_epoll_create();
    open(a, silent.address(), 0x10000099);
    ASSERT_EQ(nolt_epoll_add(eid, a, IN | OUT), 0);
    Events connected = {{a, OUT}};
    EXPECT_EQ(wait(eid, 4), connected);
    clock.advance(61000000);
    Events broken = {{a, IN | OUT | ERR}};
    EXPECT_TRUE(eventually([&] { return wait(eid, 4) == broken; }));
    // The connection keeps being reported while it is closed and watched.
    ASSERT_TRUE(eventually([&] {
        clock.advance(10000);  // the timer's next ticks
        return nolt_getsockstatus(a) == NOLT_STATUS_CLOSED;
    }));
    ASSERT_EQ(nolt_epoll_modify(eid, a, IN | OUT), -2010);
    EXPECT_EQ(wait(eid, 4), broken);
    EXPECT_EQ(nolt_epoll_release(eid), 0);
}

// Handshakes on the injected clock: the deadline and an answer that comes
// after it both end in ERR, which a wait for OUT reports.
TEST_F(NoltEpoll, AHandshakeThatRunsOutOfTimeReportsErr) {
    nolttest::FakeClock clock(1000000);
    restartUnder();
    noltpeer::RawUdpPeer silent("127.0.0.1");
    sockaddr_in to = silent.address();
    int eid = nolt_epoll_create();
    Events none;
    // The deadline (option 16: 2 s).
    int fd = bound();
    int seconds = 2;
    ASSERT_EQ(nolt_setsockopt(fd, 0, 16, &seconds, 4), 0);
    ASSERT_EQ(nolt_epoll_add(eid, fd, OUT), 0);
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    clock.advance(1900000);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(wait(eid, 4), none);
    clock.advance(200000);
    Events timedOut = {{fd, ERR}};
    EXPECT_EQ(waitReal(eid, 4), timedOut);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_HS_TIMEOUT);
    ASSERT_EQ(nolt_epoll_remove(eid, fd), 0);
    nolt_close(fd);

    // A cookie answer after the deadline; the timer is held off so that the
    // answer, not the timer, finds the deadline passed.
    noltpeer::Bytes got;
    while (silent.receive(got, 20)) {
    }
    fd = bound();
    ASSERT_EQ(nolt_epoll_add(eid, fd, OUT), 0);
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    sockaddr_in from{};
    ASSERT_TRUE(silent.receive(got, 1000, &from));
    noltpeer::Decoded first = noltpeer::decode(got);
    {
        nolt_connection_t *c = nolt_united_lookup(fd, nullptr, nullptr);
        nolt_timer_del(c->engine->receiver->wheel, &c->timer);
        nolt_connection_put(c);
    }
    clock.advance(31000000);
    noltpeer::HandshakeBody hs;
    hs.isn = static_cast<int32_t>(noltpeer::bodyWord(first, 2));
    hs.reqType = 1;
    hs.noltfd = fd;
    hs.cookie = 5;
    silent.sendTo(noltpeer::control(2, static_cast<uint32_t>(fd), noltpeer::Handshake, 0, first.w[3],
                                    noltpeer::handshakeBody(hs)),
                  from);
    Events late = {{fd, ERR}};
    EXPECT_EQ(waitReal(eid, 4), late);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CLOSED);
    EXPECT_EQ(nolt_epoll_release(eid), 0);
}

TEST_F(NoltEpoll, ABlockingConnectToAListenerConnects) {
    sockaddr_in ls{};
    int listener = bound(&ls);
    ASSERT_EQ(nolt_listen(listener, 4), 0);
    int fd = bound();
    EXPECT_EQ(nolt_connect_block(fd, reinterpret_cast<sockaddr *>(&ls), 16, 3000), 0);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTED);
    int accepted = -1;
    EXPECT_TRUE(eventually([&] { return (accepted = nolt_accept(listener, nullptr, nullptr)) >= 0; }));
    nolt_close(accepted);
    nolt_close(fd);
    nolt_close(listener);
}

TEST_F(NoltEpoll, ABlockingConnectThatHearsNothingTimesOut) {
    sockaddr_in l{};
    int udp = nolttest::boundUdp(&l);
    int fd = bound();
    EXPECT_EQ(nolt_connect_block(fd, reinterpret_cast<sockaddr *>(&l), 16, 1000), -2012);
    EXPECT_TRUE(log.has(3, " connect type:1 conn handshake timeout\n"));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);  // its own deadline still runs
    nolt_close(fd);
    // A deadline (option 16) that passes first: ERR, not OUT.
    fd = bound();
    int seconds = 1;
    ASSERT_EQ(nolt_setsockopt(fd, 0, 16, &seconds, 4), 0);
    EXPECT_EQ(nolt_connect_block(fd, reinterpret_cast<sockaddr *>(&l), 16, 5000), -1004);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_HS_TIMEOUT);
    nolt_close(fd);
    close(udp);
}

}  // namespace
