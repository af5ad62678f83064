/*
 * Checks the blocking primitives by running short-lived threads against one object on the test's
 * stack. Each thread is joined before its result is read, so the plain locals they write need no
 * lock.
 */
#include "platform/sync.h"
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(Event, AutoResetWakesOneWaiterAndClearsItself) {
    vxplat::Event event(false);
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0)) << "an auto-reset event clears when a wait takes it";

    // Each wait adds its result, 1 or 0. The single set releases one thread and the other times
    // out, so the sum is 1 whichever wins.
    std::atomic<int> woken{0};
    std::thread a([&] { woken += event.wait(1000); });
    std::thread b([&] { woken += event.wait(300); });
    std::this_thread::sleep_for(20ms);
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 1);
}

TEST(Event, ManualResetStaysSetForEveryWaiter) {
    vxplat::Event event(true);
    std::atomic<int> woken{0};
    std::thread a([&] { woken += event.wait(vxplat::kInfinite); });
    std::thread b([&] { woken += event.wait(10000); });
    // May run before either thread waits; the event stays set, so both still return true.
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(event.wait(0));
    event.reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(40));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
}

TEST(CriticalSection, OwnerReentersOthersWait) {
    vxplat::CriticalSection section;
    section.enter();
    EXPECT_TRUE(section.tryEnter());
    // Starts true, so the false below can only come from the failed try.
    bool other = true;
    std::thread([&] { other = section.tryEnter(); }).join();
    EXPECT_FALSE(other);
    section.leave();
    // The second leave matches the tryEnter above; another thread gets in only after both.
    section.leave();
    std::thread([&] {
        other = section.tryEnter();
        if (other) section.leave();
    }).join();
    EXPECT_TRUE(other);
}

TEST(TlsSlot, ValuesArePerThread) {
    vxplat::TlsSlot slot;
    ASSERT_TRUE(slot.valid());
    int x = 0;
    EXPECT_TRUE(slot.set(&x));
    // Starts non-null, so the null below must come from the new thread's get.
    void* seen = &x;
    std::thread([&] { slot.get(seen); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_TRUE(slot.get(seen));
    EXPECT_EQ(seen, &x);
}
