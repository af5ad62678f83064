/*
 * Starts threads that spin on a gate the test opens, so the test decides when they may end, both
 * with a handle held and with it closed early.
 */
#include "platform/clock.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> tid{0};
    char name[16] = {0};
};

unsigned waitForGate(void* raw) {
    Gate* gate = static_cast<Gate*>(raw);
    // Stored before the loop, so a nonzero tid proves the thread ran, even if the gate was already
    // open.
    gate->tid = vxplat::currentThreadId();
    while (!gate->open) vxplat::sleepMs(1);
    return 0;
}

}  // namespace

TEST(ThreadHandle, WaitsWithTimeoutUntilTheThreadEnds) {
    Gate gate;
    vxplat::ThreadHandle handle;
    ASSERT_TRUE(vxplat::startThread(handle, waitForGate, &gate, 0, "gate keeper"));
    EXPECT_TRUE(handle.valid());
    EXPECT_FALSE(handle.wait(30));
    EXPECT_FALSE(handle.finished());
    gate.open = true;
    EXPECT_TRUE(handle.wait(10000));
    EXPECT_TRUE(handle.finished());
    EXPECT_NE(gate.tid.load(), vxplat::currentThreadId());
    handle.close();
    EXPECT_FALSE(handle.valid());
}

TEST(ThreadHandle, ClosingARunningThreadLetsItFinishOnItsOwn) {
    static Gate gate;  // outlives the detached thread
    {
        vxplat::ThreadHandle handle;
        ASSERT_TRUE(vxplat::startThread(handle, waitForGate, &gate, 64 * 1024, "detached"));
    }  // closed while the thread still waits
    gate.open = true;
    // With no handle left to wait on, polls the tid for at least 10 s (10000 sleeps of 1 ms)
    // before giving up.
    for (int i = 0; i < 10000 && gate.tid == 0; ++i) vxplat::sleepMs(1);
    EXPECT_NE(gate.tid.load(), 0);
}
