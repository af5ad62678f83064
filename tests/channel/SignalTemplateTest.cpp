// TSignal1: slot bookkeeping, call order, changes made from inside a
// callback, and detach waiting for a callback running on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Infra3/SignalTemplate.h"

using Vornex::Infra::TSignal1;
typedef TSignal1<uint64_t> Signal;

namespace {

// A callback target that records the order in which targets were called.
struct Recorder {
    int id = 0;
    std::vector<int>* calls = nullptr;
    void tick(uint64_t) { calls->push_back(id); }
    Signal::Proc proc() { return Signal::Proc::fromMember<&Recorder::tick>(this); }
};

struct SignalFixture : ::testing::Test {
    std::vector<int> calls;
    std::vector<Recorder> recorders;
    void makeRecorders(int n) {
        recorders.resize(n);
        for (int i = 0; i < n; ++i) recorders[i] = Recorder{i, &calls};
    }
};

TEST_F(SignalFixture, AttachAndDetachReportTheirErrors) {
    makeRecorders(4);
    Signal signal(3);
    Signal::Proc invalid = recorders[0].proc();
    invalid.kind = -1;

    EXPECT_EQ(Signal::errEmptyDelegate, signal.attach(Signal::Proc(), 0));
    EXPECT_EQ(Signal::errInvalidKind, signal.attach(invalid, 0));
    EXPECT_EQ(1, signal.attach(recorders[0].proc(), 0));
    EXPECT_EQ(Signal::errAlreadyAttached, signal.attach(recorders[0].proc(), 0));
    EXPECT_EQ(2, signal.attach(recorders[1].proc(), 0));
    EXPECT_EQ(3, signal.attach(recorders[2].proc(), 0));
    EXPECT_EQ(Signal::errNoFreeSlot, signal.attach(recorders[3].proc(), 0));

    EXPECT_EQ(Signal::errNotFound, signal.detach(recorders[3].proc(), false));
    EXPECT_EQ(Signal::errEmptyDelegate, signal.detach(Signal::Proc(), false));
    EXPECT_EQ(2, signal.detach(recorders[1].proc(), false));
    EXPECT_EQ(Signal::errNotFound, signal.detach(recorders[1].proc(), false));
    // The freed slot is taken again.
    EXPECT_EQ(3, signal.attach(recorders[3].proc(), 0));
}

TEST_F(SignalFixture, TheFiveHundredThirteenthDelegateFindsNoSlot) {
    makeRecorders(513);
    Signal signal(512);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(i + 1, signal.attach(recorders[i].proc(), 0));
    EXPECT_EQ(Signal::errNoFreeSlot, signal.attach(recorders[512].proc(), 0));
}

TEST_F(SignalFixture, CallsFollowSlotOrderForEachAttachMode) {
    makeRecorders(4);
    Signal signal(4);
    signal.attach(recorders[0].proc(), Signal::modeFirstFree);
    signal.attach(recorders[1].proc(), Signal::modeFront);  // goes before 0
    signal.attach(recorders[2].proc(), Signal::modeLast);   // goes into the last slot
    signal.attach(recorders[3].proc(), Signal::modeFirstFree);  // the gap before it
    signal(7);
    EXPECT_EQ((std::vector<int>{1, 0, 3, 2}), calls);
}

// A callback that detaches itself and attaches a newcomer: the walk goes on
// with the next slot, the detached one is never called again, and the
// newcomer takes the freed slot, so it is first called on the next pass.
TEST_F(SignalFixture, CallbackMayChangeTheSignalWhileItRuns) {
    makeRecorders(2);
    Signal signal(4);
    struct SelfDetacher {
        Signal* signal;
        Signal::Proc next;
        int runs = 0;
        void tick(uint64_t) {
            ++runs;
            signal->detach(Signal::Proc::fromMember<&SelfDetacher::tick>(this), false);
            signal->attach(next, 0);
        }
    } self{&signal, recorders[1].proc()};
    signal.attach(Signal::Proc::fromMember<&SelfDetacher::tick>(&self), 0);
    signal.attach(recorders[0].proc(), 0);

    signal(1);
    signal(2);
    EXPECT_EQ(1, self.runs);
    EXPECT_EQ((std::vector<int>{0, 1, 0}), calls);
    EXPECT_EQ(2, signal.attachedCount());
}

// Detach with wait from another thread returns only after the running call
// of that delegate has ended; afterwards it is never called again.
TEST(SignalTemplateTest, DetachWithWaitOutlastsARunningCall) {
    Signal signal(8);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    struct Slow {
        std::atomic<bool>* inside;
        std::atomic<bool>* release;
        std::atomic<int>* calls;
        void tick(uint64_t) {
            calls->fetch_add(1);
            inside->store(true);
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            inside->store(false);
        }
    } slow{&inside, &release, &calls};
    Signal::Proc proc = Signal::Proc::fromMember<&Slow::tick>(&slow);
    signal.attach(proc, 0);

    std::thread runner([&] { signal(1); });
    while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        signal.detach(proc, true);
        detached.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(detached.load());
    release.store(true);
    detacher.join();
    runner.join();
    EXPECT_FALSE(inside.load());
    signal(2);
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(0, signal.attachedCount());
}

}  // namespace
