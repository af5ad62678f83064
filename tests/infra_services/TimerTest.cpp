// Timers on a test clock: the manager ticks by FakeClock, which only the test
// moves, so due times and skipped periods are exact; callbacks run on the
// real worker threads.

#include "Infra3/Time.h"
#include "Infra3/Timer.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Vornex::Infra;
using testsupport::eventually;
using testsupport::settle;

namespace {

struct FakeClock {
    static std::atomic<uint64_t> now;
    static std::atomic<int> reads;
    static uint64_t read() {
        ++reads;
        return now.load();
    }
    // Moves the clock and waits until the manager has finished a pass at
    // that time: the first read counted after the move returns it, and the
    // second comes after that pass.
    static void advanceTo(uint64_t time) {
        now = time;
        const int seen = reads.load();
        ASSERT_TRUE(eventually([&] { return reads.load() >= seen + 2; }));
    }
};
std::atomic<uint64_t> FakeClock::now{0};
std::atomic<int> FakeClock::reads{0};

// Records every run of a timer's callback; a run lasts holdFor ms of the test
// clock and, while gate is closed, until it opens.
struct Probe {
    std::mutex lock;
    std::vector<uint64_t> starts;  // test-clock time at each start
    std::vector<unsigned long> parameters;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> finished{0};
    std::atomic<uint64_t> holdFor{0};
    std::atomic<bool> gate{true};
    std::function<void()> during;  // runs inside the callback

    void onTimer(unsigned long parameter) {
        const int now = ++running;
        for (int seen = maxRunning; now > seen && !maxRunning.compare_exchange_weak(seen, now);) {
        }
        const uint64_t start = FakeClock::now;
        {
            std::lock_guard<std::mutex> guard(lock);
            starts.push_back(start);
            parameters.push_back(parameter);
        }
        if (during) during();
        eventually([&] { return gate.load() && FakeClock::now.load() >= start + holdFor.load(); });
        --running;
        ++finished;
    }
    TimerCallback callback() { return TimerCallback::fromMember<&Probe::onTimer>(this); }
    size_t runs() {
        std::lock_guard<std::mutex> guard(lock);
        return starts.size();
    }
    std::vector<uint64_t> startTimes() {
        std::lock_guard<std::mutex> guard(lock);
        return starts;
    }
};

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CTimerManager::instance();
        // Ahead of any time the manager has seen, also in earlier tests.
        base = FakeClock::now.load() + monotonicMilliseconds() + 1000000;
        setTimerClock(&FakeClock::read);
        FakeClock::advanceTo(base);
    }
    void TearDown() override {
        CTimerManager::instance()->setPoolLimits(-1, 0);
        setTimerClock(nullptr);
    }
    void advanceBy(uint64_t ms) { FakeClock::advanceTo(FakeClock::now.load() + ms); }

    uint64_t base = 0;
};

TEST_F(TimerTest, OneShotTimersRunOnceAtTheFirstTickAfterTheirDueTime) {
    Probe atOnce, later;
    CTimer now("now"), delayed("delayed");
    EXPECT_TRUE(now.start(atOnce.callback(), 0, 0, 7));
    EXPECT_TRUE(eventually([&] { return atOnce.finished == 1; }));  // handed over without a tick

    EXPECT_TRUE(delayed.start(later.callback(), 100, 0, 8));
    FakeClock::advanceTo(base + 100);  // due, but not yet past
    settle();
    EXPECT_EQ(0u, later.runs());
    FakeClock::advanceTo(base + 110);
    EXPECT_TRUE(eventually([&] { return later.finished == 1; }));

    advanceBy(500);
    settle();
    EXPECT_EQ(1u, atOnce.runs());
    EXPECT_EQ(1u, later.runs());
    EXPECT_EQ(std::vector<unsigned long>{7}, atOnce.parameters);
    EXPECT_EQ(std::vector<unsigned long>{8}, later.parameters);
}

// A 100 ms timer whose callback takes 250 ms: the periods that pass while it
// runs are skipped, so it runs every 300 ms and never twice at once.
TEST_F(TimerTest, PeriodicCallbackLongerThanThePeriodSkipsMissedPeriods) {
    Probe probe;
    probe.holdFor = 250;
    CTimer timer("slow periodic");
    ASSERT_TRUE(timer.start(probe.callback(), 100, 100, 1));
    // Due at the ticks 110, 410 and 710. The clock stays at such a tick until
    // the worker has picked the run up, and at the end of a run until the
    // worker has returned, so the test clock never outruns a slowly
    // scheduled worker: a start records the tick that dispatched it.
    size_t expected = 0;
    for (uint64_t t = 10; t <= 960; t += 10) {  // the third run ends at 960; the next is due at 1010
        FakeClock::advanceTo(base + t);
        const std::vector<uint64_t> started = probe.startTimes();
        if (!started.empty() && base + t >= started.back() + probe.holdFor) {
            ASSERT_TRUE(eventually([&] { return probe.finished.load() == static_cast<int>(started.size()); }));
        }
        if (t >= 110 && (t - 110) % 300 == 0) {
            ++expected;
            ASSERT_TRUE(eventually([&] { return probe.runs() >= expected; })) << "no run dispatched at " << t;
        }
    }
    timer.stopAndWait();

    const std::vector<uint64_t> starts = probe.startTimes();
    ASSERT_EQ(3u, starts.size());
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(base + 110 + 300 * i, starts[i]) << i;
    EXPECT_EQ(1, probe.maxRunning.load());
}

TEST_F(TimerTest, OfTwoTimersDueAtOnceTheOneArmedLaterRunsFirst) {
    CTimerManager::instance()->setPoolLimits(-1, 1);  // one callback at a time shows the order
    std::mutex lock;
    std::vector<unsigned long> order;
    Probe first, second;
    first.during = [&] { std::lock_guard<std::mutex> g(lock); order.push_back(1); };
    second.during = [&] { std::lock_guard<std::mutex> g(lock); order.push_back(2); };
    CTimer a("armed first"), b("armed second");
    ASSERT_TRUE(a.start(first.callback(), 50));
    ASSERT_TRUE(b.start(second.callback(), 50));
    FakeClock::advanceTo(base + 60);
    // The second waits for the one worker; the manager tries again on each
    // tick, so the clock moves on until the worker has taken it.
    EXPECT_TRUE(eventually([&] {
        advanceBy(10);
        return first.finished + second.finished == 2;
    }));
    EXPECT_EQ((std::vector<unsigned long>{2, 1}), order);
}

TEST_F(TimerTest, StartWithNoFreeWorkerFailsAndLeavesTheTimerDisarmed) {
    CTimerManager::instance()->setPoolLimits(-1, 1);
    Probe busy, refused;
    busy.gate = false;
    CTimer holder("holder"), late("late");
    ASSERT_TRUE(holder.start(busy.callback(), 0));
    ASSERT_TRUE(eventually([&] { return busy.running == 1; }));

    EXPECT_FALSE(late.start(refused.callback(), 0));
    busy.gate = true;
    ASSERT_TRUE(eventually([&] { return busy.finished == 1; }));
    advanceBy(10);
    advanceBy(100);
    settle();
    EXPECT_EQ(0u, refused.runs());  // not fired behind the caller's back

    // A free worker takes it now; the worker rejoins the pool just after
    // its callback has returned, so a start in between may still be refused.
    EXPECT_TRUE(eventually([&] { return late.start(refused.callback(), 0); }));
    EXPECT_TRUE(eventually([&] { return refused.finished == 1; }));
}

TEST_F(TimerTest, StoppingFromAnotherThreadWaitsForTheRunningCallback) {
    const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<CTimer>&)>>> stoppers = {
        {"stopAndWait", [](std::unique_ptr<CTimer>& t) { t->stopAndWait(); }},
        {"destructor", [](std::unique_ptr<CTimer>& t) { t.reset(); }},
    };
    for (const auto& stopper : stoppers) {
        SCOPED_TRACE(stopper.first);
        Probe probe;
        probe.gate = false;
        auto timer = std::make_unique<CTimer>("stopped");
        ASSERT_TRUE(timer->start(probe.callback(), 0, 100));
        ASSERT_TRUE(eventually([&] { return probe.running == 1; }));

        std::atomic<bool> stopped{false};
        std::atomic<int> finishedWhenStopped{-1};
        std::thread other([&] {
            stopper.second(timer);
            finishedWhenStopped = probe.finished.load();
            stopped = true;
        });
        settle();
        EXPECT_FALSE(stopped.load());
        probe.gate = true;
        other.join();
        EXPECT_EQ(1, finishedWhenStopped.load());

        advanceBy(300);
        settle();
        EXPECT_EQ(1u, probe.runs());  // disarmed: the period does not come round again
    }
}

// A one-shot timer armed again from its own callback, due while that
// callback is still held: it is not run twice at once and not lost.
TEST_F(TimerTest, OneShotDueWhileItsCallbackRunsFiresAfterItReturns) {
    Probe probe;
    CTimer timer("again");
    probe.during = [&] {
        if (probe.runs() == 1) {
            EXPECT_TRUE(timer.start(probe.callback(), 50, 0, 2));
        }
    };
    probe.gate = false;
    ASSERT_TRUE(timer.start(probe.callback(), 0, 0, 1));
    ASSERT_TRUE(eventually([&] { return probe.running == 1; }));
    advanceBy(60);  // due, while the first callback still runs
    advanceBy(10);
    settle();
    EXPECT_EQ(1u, probe.runs());

    probe.gate = true;
    EXPECT_TRUE(eventually([&] {
        advanceBy(10);
        return probe.finished == 2;
    }));
    EXPECT_EQ((std::vector<unsigned long>{1, 2}), probe.parameters);
    EXPECT_EQ(1, probe.maxRunning.load());
    advanceBy(200);
    settle();
    EXPECT_EQ(2u, probe.runs());
}

TEST_F(TimerTest, ClockGoingBackIsWaitedOut) {
    Probe probe;
    CTimer timer("clock");
    ASSERT_TRUE(timer.start(probe.callback(), 100));
    FakeClock::advanceTo(base - 5000);  // no abort
    FakeClock::advanceTo(base + 50);
    settle();
    EXPECT_EQ(0u, probe.runs());
    FakeClock::advanceTo(base + 110);  // the due time keeps to the clock it was set by
    EXPECT_TRUE(eventually([&] { return probe.finished == 1; }));
}

TEST_F(TimerTest, CallbackMayStopRestartOrDestroyItsOwnTimer) {
    // Stops its own periodic timer on the first run, without waiting for itself.
    Probe stopping;
    CTimer periodic("stops itself");
    stopping.during = [&] { EXPECT_TRUE(periodic.stopAndWait()); };
    ASSERT_TRUE(periodic.start(stopping.callback(), 0, 50));

    // Starts itself again once.
    Probe restarting;
    CTimer again("restarts itself");
    restarting.during = [&] {
        if (restarting.runs() == 1) {
            EXPECT_TRUE(again.start(restarting.callback(), 100));
        }
    };
    ASSERT_TRUE(again.start(restarting.callback(), 0));

    // Deletes its own timer.
    Probe deleting;
    CTimer* own = new CTimer("deletes itself");
    deleting.during = [&] { delete own; };
    ASSERT_TRUE(own->start(deleting.callback(), 0));

    ASSERT_TRUE(eventually([&] { return stopping.finished == 1 && deleting.finished == 1; }));
    ASSERT_TRUE(eventually([&] { return restarting.finished == 1; }));
    for (int i = 0; i < 3; ++i) advanceBy(60);
    // Due while its first callback may still be returning: it fires on a
    // tick after that, so the clock keeps moving.
    EXPECT_TRUE(eventually([&] {
        advanceBy(10);
        return restarting.finished == 2;
    }));
    advanceBy(200);
    settle();
    EXPECT_EQ(1u, stopping.runs());
    EXPECT_EQ(2u, restarting.runs());
}

} // namespace
