// The hang bound of the suite: a standstill is a hang only once the watched
// side's own pending timer (if any) has fired and still nothing moved.
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using testsupport::ProgressWatch;

namespace {

void standFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(ProgressWatch, APendingTimerIsWaitedOutOncePerStandstill) {
    ProgressWatch watch(10);
    int asked = 0;
    int64_t pending = 60000;
    auto pendingMs = [&] {
        ++asked;
        return pending;
    };
    EXPECT_FALSE(watch.stalled(1, pendingMs));
    standFor(20);
    EXPECT_FALSE(watch.stalled(1, pendingMs)) << "the limit ran out while a 60 s timer was pending";
    EXPECT_FALSE(watch.stalled(1, pendingMs));
    EXPECT_EQ(asked, 1) << "one wait per standstill";

    // The counter moves: a new standstill, a new question; no timer pending.
    pending = 0;
    EXPECT_FALSE(watch.stalled(2, pendingMs));
    standFor(20);
    EXPECT_TRUE(watch.stalled(2, pendingMs));
    EXPECT_EQ(asked, 2);
}

TEST(ProgressWatch, ATimerThatFiresAndMovesNothingIsAHang) {
    ProgressWatch watch(10);
    int asked = 0;
    auto pendingMs = [&] {
        ++asked;
        return int64_t{30};
    };
    const auto began = std::chrono::steady_clock::now();
    while (!watch.stalled(7, pendingMs)) standFor(1);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(10 + 30 + 10));
    EXPECT_EQ(asked, 1);
}

}  // namespace
