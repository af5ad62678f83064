// The library's waiting threads sleep until there is work: a send thread
// with nothing queued and an epoll wait without a time-out wake only when
// signalled, never in rounds. Counted over a quiet span (the bound is on
// the count, whatever the machine's load), then woken by real work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_epoll.h"
#include "core/nolt_iopool.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

using nolttest::eventually;

// Long enough for the old 10 ms rounds to show many times over.
constexpr auto kQuietSpan = std::chrono::milliseconds(300);

struct NoltIdleWait : ::testing::Test {
    nolttest::LogCollector log;
    void SetUp() override {
        nolt_init_config_t config{};
        config.thread_count = 1;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    void TearDown() override {
        while (nolt_deinitialization() == 0) {
        }
    }
    static nolt_connection_t *conn(int fd) { return nolt_united_lookup(fd, nullptr, nullptr); }
    // The set behind an eid; valid while it is not released.
    static nolt_epoll_impl_t *setOf(int eid) {
        nolt_epoll_united_t *m = nolt_united.epoll;
        nolt_mutex_lock(m->lock);
        nolt_idmap_node_t *n = nolt_idmap_find(m->sets, static_cast<uint32_t>(eid));
        auto *set = n != nullptr ? static_cast<nolt_epoll_impl_t *>(n->value) : nullptr;
        nolt_mutex_unlock(m->lock);
        return set;
    }
};

// A send thread whose heap is empty sleeps once, not every 10 ms; a
// schedule given while it is going to sleep is never lost (there is no
// round left to find it later: the heap would keep it forever).
TEST_F(NoltIdleWait, ASendThreadWithNothingQueuedSleepsUntilAScheduleComes) {
    int fd = nolt_socket(2, 2, 0);  // never connected: its send step queues nothing
    nolt_connection_t *c = conn(fd);
    ASSERT_NE(c, nullptr);
    nolt_iodispatch_t *d = c->dispatcher;
    ASSERT_TRUE(eventually([&] { return d->waiting.load() == 1; }));
    const uint64_t before = d->idle_waits.load();
    std::this_thread::sleep_for(kQuietSpan);
    EXPECT_LE(d->idle_waits.load() - before, 1u) << "the idle send thread woke in rounds";

    // Each schedule lands somewhere in the thread's way back to sleep.
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        nolt_iodispatch_schedule(d, c, 1);
        ASSERT_TRUE(eventually([&] { return nolt_iodispatch_peek(d) == 0; }))
            << "round " << i << ": a schedule was left in the heap";
    }
    EXPECT_LE(d->idle_waits.load() - before, static_cast<uint64_t>(kRounds) + 1);
    nolt_connection_put(c);
    nolt_close(fd);
}

// A wait without a time-out on a quiet set sleeps once; each waker ends it:
// a raised readiness, a notify, a release.
TEST_F(NoltIdleWait, AnEpollWaitWithoutTimeOutSleepsUntilAWakerSignals) {
    enum class Waker { Raise, Notify, Release };
    struct Case {
        const char *name;
        Waker waker;
        int expected;  // what the wait returns
    };
    const Case cases[] = {{"raise", Waker::Raise, 1}, {"notify", Waker::Notify, 0}, {"release", Waker::Release, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int fd = nolt_socket(2, 2, 0);
        int eid = nolt_epoll_create();
        ASSERT_EQ(nolt_epoll_add(eid, fd, NOLT_EPOLL_IN), 0);
        nolt_epoll_impl_t *set = setOf(eid);
        ASSERT_NE(set, nullptr);
        auto waiter = std::async(std::launch::async, [eid] {
            nolt_epoll_event_t ev[1];
            return nolt_epoll_wait(eid, ev, 1, -1);
        });
        ASSERT_TRUE(eventually([&] { return set->sleeps.load() >= 1; }));
        std::this_thread::sleep_for(kQuietSpan);
        EXPECT_EQ(set->sleeps.load(), 1u) << "the wait woke in rounds";
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        switch (k.waker) {
            case Waker::Raise: {
                nolt_connection_t *c = conn(fd);
                nolt_connection_raise_events(c, NOLT_EPOLL_IN, 1);
                nolt_connection_put(c);
                break;
            }
            case Waker::Notify:
                ASSERT_EQ(nolt_epoll_notify(eid), 0);
                break;
            case Waker::Release:
                ASSERT_EQ(nolt_epoll_release(eid), 0);
                break;
        }
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the waker did not end the wait";
        EXPECT_EQ(waiter.get(), k.expected);
        if (k.waker != Waker::Release) EXPECT_EQ(nolt_epoll_release(eid), 0);
        nolt_close(fd);
    }
}

// Level-triggered: one raise is seen by every thread waiting on the set,
// though the signal wakes one of them.
TEST_F(NoltIdleWait, ARaiseIsSeenByEveryWaiterOfTheSet) {
    constexpr int kWaiters = 3;
    int fd = nolt_socket(2, 2, 0);
    int eid = nolt_epoll_create();
    ASSERT_EQ(nolt_epoll_add(eid, fd, NOLT_EPOLL_IN), 0);
    nolt_epoll_impl_t *set = setOf(eid);
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::async(std::launch::async, [eid] {
            nolt_epoll_event_t ev[1];
            return nolt_epoll_wait(eid, ev, 1, -1);
        }));
    }
    ASSERT_TRUE(eventually([&] { return set->waiters.load() == kWaiters; }));
    nolt_connection_t *c = conn(fd);
    nolt_connection_raise_events(c, NOLT_EPOLL_IN, 1);
    nolt_connection_put(c);
    for (auto &w : waiters) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a waiter never saw the raise";
        EXPECT_EQ(w.get(), 1);
    }
    EXPECT_EQ(nolt_epoll_release(eid), 0);
    nolt_close(fd);
}

// A receive thread whose only connection is idle polls until that
// connection's next duty instead of every 10 ms; a send from another
// thread ends the sleep (the data is watched from the next tick), and the
// keep-alive still leaves when it is due.
TEST_F(NoltIdleWait, AReceiveThreadSleepsUntilItsNextTimerAndASendEndsTheSleep) {
    noltpeer::RawUdpPeer peer("127.0.0.1");
    sockaddr_in local{};
    int fd = nolttest::LibraryFixture::bound(&local);
    nolttest::openWithoutHandshake(fd, peer.address(), 0x10000099);
    nolt_connection_t *c = conn(fd);
    ASSERT_NE(c, nullptr);
    nolt_ioreciver_t *r = c->engine->receiver;
    ASSERT_TRUE(eventually([&] { return c->timer_parked.load() == 1 && r->sleep_until.load() != 0; }));
    const uint64_t polls = r->polls.load();
    std::this_thread::sleep_for(kQuietSpan);
    EXPECT_LE(r->polls.load() - polls, 2u) << "the receive thread woke in rounds";

    // The keep-alive of the idle connection leaves on its own (5 s after
    // the last send): the long sleep ends for it.
    bool keepAlive = false;
    for (int i = 0; i < 200 && !keepAlive; ++i) {
        noltpeer::Bytes got;
        if (!peer.receive(got, 500)) continue;
        noltpeer::Decoded d = noltpeer::decode(got);
        keepAlive = d.ok && d.ctrl && d.type == noltpeer::KeepAlive;
    }
    EXPECT_TRUE(keepAlive) << "no keep-alive";

    ASSERT_TRUE(eventually([&] { return c->timer_parked.load() == 1 && r->sleep_until.load() != 0; }));
    const uint32_t runs = c->timer_runs.load();
    const uint64_t notifies = r->notifies.load();
    ASSERT_EQ(nolt_send(fd, "x", 1, 0), 1);
    EXPECT_TRUE(eventually([&] { return c->timer_runs.load() > runs; })) << "the timer never ran after the send";
    EXPECT_GE(r->notifies.load() - notifies, 1u) << "the send did not end the receive thread's sleep";
    nolt_connection_put(c);
    nolt_close(fd);
}

}  // namespace
