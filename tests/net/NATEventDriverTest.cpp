/*
 * Checks the tick driver against the real clock: its pacing, detaching on a false answer,
 * restarting after a stop, and the shared instance. Handlers count ticks in an atomic that the
 * test thread polls through waitFor, so a driver that never ticks ends in a failed expectation and
 * not in a hang. The recorded times are plain integers and are read only after stop().
 */
#include "Net/NATEventDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Infra3/Time.h"

using Vornex::DAZEzaruz::CNATEventDriver;
using Vornex::DAZEzaruz::CNATEventDriverInstance;
using Vornex::DAZEzaruz::TickHandler;

namespace {

// Counts its ticks and keeps the times it was given; detaches after `limit`.
class TickCounter {
public:
    explicit TickCounter(int limit = -1) : m_limit(limit) {}

    // Ticks past kKeep still count, but their times are dropped. With a limit of 3 the answers are
    // true, true, false; a negative limit never answers false.
    bool onTick(uint64_t nowMs) {
        int n = ++count;
        if (n <= kKeep) times[n - 1] = nowMs;
        return m_limit < 0 || n < m_limit;
    }

    TickHandler handler() { return TickHandler::fromMember<&TickCounter::onTick>(this); }

    static constexpr int kKeep = 256;
    std::atomic<int> count{0};
    uint64_t times[kKeep] = {};

private:
    int m_limit;
};

// Gives up silently after 500 sleeps of 10 ms, about 5 s, so the caller has to check the count
// itself.
void waitFor(const std::function<bool()> &pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(NATEventDriver, TicksAbout10msApartWithTheMonotonicTime) {
    CNATEventDriver driver;
    TickCounter counter;
    driver.attach(counter.handler());
    const uint64_t before = Vornex::Infra::monotonicMilliseconds();
    ASSERT_TRUE(driver.start());
    waitFor([&] { return counter.count >= 30; });
    driver.stop();
    const uint64_t after = Vornex::Infra::monotonicMilliseconds();
    const int ticks = counter.count.load();
    ASSERT_GE(ticks, 30);

    EXPECT_GE(counter.times[0], before);
    // Allows 1 ms of slack on whole-millisecond times; std::min keeps the index inside times when
    // more than 256 ticks came.
    for (int i = 1; i < std::min(ticks, TickCounter::kKeep); ++i) EXPECT_GE(counter.times[i], counter.times[i - 1] + 9);
    // Never faster than the period; generous on the slow side for a busy host.
    const double perTick = static_cast<double>(after - before) / ticks;
    EXPECT_GE(perTick, 9.0);
    EXPECT_LT(perTick, 100.0);

    // Stopped means stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.count.load(), ticks);
}

TEST(NATEventDriver, FalseDetachesAndOthersGoOn) {
    CNATEventDriver driver;
    TickCounter once(1);
    TickCounter thrice(3);
    TickCounter always;
    driver.attach(once.handler());
    driver.attach(thrice.handler());
    ASSERT_TRUE(driver.start());
    // Attaching while it runs waits for the current walk and takes part next.
    driver.attach(always.handler());
    waitFor([&] { return always.count >= 10; });
    driver.stop();
    EXPECT_EQ(once.count.load(), 1);
    EXPECT_EQ(thrice.count.load(), 3);
    EXPECT_GE(always.count.load(), 10);
}

TEST(NATEventDriver, StartIsIdempotentAndRestartsAfterStop) {
    CNATEventDriver driver;
    EXPECT_TRUE(driver.isStopped());
    ASSERT_TRUE(driver.start());
    EXPECT_TRUE(driver.start());  // already running: starts nothing
    driver.stop();
    EXPECT_TRUE(driver.isStopped());
    driver.stop();  // stopping a stopped driver is harmless

    // Attached between stop() and the second start(), so its ticks prove that the restarted driver
    // really runs.
    TickCounter counter;
    driver.attach(counter.handler());
    ASSERT_TRUE(driver.start());
    waitFor([&] { return counter.count >= 3; });
    EXPECT_GE(counter.count.load(), 3);
}

TEST(NATEventDriver, ProcessWideInstanceRunsOnFirstUse) {
    CNATEventDriverInstance *driver = CNATEventDriverInstance::instance();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver, CNATEventDriverInstance::instance());
    // Static, so that the object behind the handler outlives the test body while the shared driver
    // runs on. The fifth tick answers false, which holds the count at exactly 5.
    static TickCounter counter(5);
    driver->attach(counter.handler());
    waitFor([&] { return counter.count >= 5; });
    EXPECT_EQ(counter.count.load(), 5);
}
