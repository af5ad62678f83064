// The channel worker pool: where tasks go, when they stop running, and the
// promise that a removed task never runs again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Infra3/TouLog.h"
#include "Proxy/ProxyThreadPool.h"
#include "eventually.h"

using namespace Vornex::Tou;

namespace {

struct Counter {
    std::atomic<int> calls{0};
    bool keep = true;
    bool run()
    {
        calls.fetch_add(1);
        return keep;
    }
    ProxyTask task() { return ProxyTask::fromMember<&Counter::run>(this); }
};

}  // namespace

TEST(ProxyThreadPool, NewTaskGoesToTheLeastLoadedLowestWorker)
{
    CProxyThreadPool pool(3);
    Counter counters[5];
    for (int i = 0; i < 4; ++i) pool.addTask(counters[i].task());
    ASSERT_EQ(pool.taskCount(0), 2u);
    ASSERT_EQ(pool.taskCount(1), 1u);
    ASSERT_EQ(pool.taskCount(2), 1u);
    pool.addTask(counters[4].task());
    EXPECT_EQ(pool.taskCount(1), 2u);
    EXPECT_EQ(pool.taskCount(2), 1u);
    for (Counter& c : counters) EXPECT_TRUE(pool.removeTask(c.task()));
}

TEST(ProxyThreadPool, TaskReturningFalseRunsOnceAndKeptTaskRunsAgain)
{
    CProxyThreadPool pool(1);
    Counter once, kept;
    once.keep = false;
    pool.addTask(once.task());
    pool.addTask(kept.task());
    ASSERT_TRUE(testsupport::eventually([&] { return kept.calls.load() >= 3; }));
    EXPECT_EQ(once.calls.load(), 1);
    EXPECT_EQ(pool.taskCount(0), 1u);
    EXPECT_FALSE(pool.removeTask(once.task()));
    EXPECT_TRUE(pool.removeTask(kept.task()));
}

TEST(ProxyThreadPool, RemovingAnUnknownTaskChangesNothing)
{
    CProxyThreadPool pool(2);
    Counter added, never;
    pool.addTask(added.task());
    EXPECT_FALSE(pool.removeTask(never.task()));
    EXPECT_EQ(pool.taskCount(0) + pool.taskCount(1), 1u);
    EXPECT_TRUE(pool.removeTask(added.task()));
}

TEST(ProxyThreadPool, ProcessPoolKeepsItsFirstSize)
{
    CProxyThreadPool* first = CProxyThreadPool::instance(1);
    EXPECT_EQ(CProxyThreadPool::instance(4), first);
    EXPECT_EQ(first->count(), 1u);
}

// Tasks freed right after their removal: a task that ran once more would
// touch freed memory (AddressSanitizer) or race (ThreadSanitizer).
TEST(ProxyThreadPool, RemovedTaskNeverRunsAgain)
{
    CProxyThreadPool own(2);
    CProxyThreadPool* pools[] = {&own, CProxyThreadPool::instance(1)};
    for (int round = 0; round < 150; ++round) {
        CProxyThreadPool* pool = pools[round % 2];
        std::vector<std::unique_ptr<Counter>> counters;
        for (int i = 0; i < 4; ++i) {
            counters.emplace_back(new Counter);
            pool->addTask(counters.back()->task());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 3000));
        for (auto& c : counters) {
            ASSERT_TRUE(pool->removeTask(c->task()));
            c.reset();
        }
    }
}

namespace {

// A task with a wait of its own: a set the test makes ready by waking it.
struct WaitingTask : Counter {
    vxplat::ReadySet ready;
    bool run()
    {
        vxplat::ReadyEvent events[4];
        ready.wait(events, 4, 0);  // takes the wake, as a pass takes its work
        return Counter::run();
    }
    ProxyTask task() { return ProxyTask::fromMember<&WaitingTask::run>(this); }
};

// The count once the passes already asked for have run.
int settled(const std::atomic<int>& calls)
{
    int last = -1;
    for (int i = 0; i < 50 && calls.load() != last; ++i) {
        last = calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * CProxySingleThread::kPeriodMs));
    }
    return calls.load();
}

}  // namespace

// A task's descriptor turning ready brings a pass at once; without it the
// worker waits for its period (here one longer than the test).
TEST(ProxyThreadPool, WorkerPassesWhenATaskHasWork)
{
    CProxyThreadPool pool(1, 600000);
    WaitingTask task;
    pool.addTask(task.task(), task.ready.fd());
    ASSERT_TRUE(testsupport::eventually([&] { return task.calls.load() >= 1; })) << "the first pass comes at once";
    const int idle = settled(task.calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * CProxySingleThread::kPeriodMs));
    EXPECT_EQ(idle, task.calls.load()) << "no pass without work before the period";
    task.ready.wake();
    ASSERT_TRUE(testsupport::eventually([&] { return task.calls.load() > idle; }));
    EXPECT_TRUE(pool.removeTask(task.task()));
}

// The period bounds the wait: a task whose descriptor says nothing still
// gets its pass each period.
TEST(ProxyThreadPool, PeriodBoundsTheWait)
{
    CProxyThreadPool pool(1);
    WaitingTask task;
    pool.addTask(task.task(), task.ready.fd());
    ASSERT_TRUE(testsupport::eventually([&] { return task.calls.load() >= 5; }));
    EXPECT_TRUE(pool.removeTask(task.task()));
}

namespace {

// A waiting task that says whether it needs the period's passes.
struct TimedTask : WaitingTask {
    std::atomic<bool> timed{false};
    bool needsPeriod() { return timed.load(); }
    ProxyTaskTimed timedQuery() { return ProxyTaskTimed::fromMember<&TimedTask::needsPeriod>(this); }
};

}  // namespace

// A task whose descriptor announces all its work lets the worker sleep until
// it is ready: a quiet span costs no pass. Once it wants timed passes again
// the period bounds the wait.
TEST(ProxyThreadPool, WorkerSleepsWhileNoTaskWantsTimedPasses)
{
    CProxyThreadPool pool(1);
    TimedTask task;
    pool.addTask(task.task(), task.ready.fd(), task.timedQuery());
    ASSERT_TRUE(testsupport::eventually([&] { return task.calls.load() >= 1; })) << "the first pass comes at once";
    const int idle = settled(task.calls);
    // 30 periods of quiet: the old worker passed 30 times.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * CProxySingleThread::kPeriodMs));
    EXPECT_EQ(task.calls.load(), idle) << "passes without work";

    task.ready.wake();
    ASSERT_TRUE(testsupport::eventually([&] { return task.calls.load() > idle; })) << "the descriptor ends the sleep";

    task.timed.store(true);
    task.ready.wake();  // the next pass asks again
    const int before = task.calls.load();
    ASSERT_TRUE(testsupport::eventually([&] { return task.calls.load() >= before + 5; }))
        << "timed passes come back with the period";
    EXPECT_TRUE(pool.removeTask(task.task()));
}

namespace {

std::atomic<int> g_stopLines{0};

void countStopLines(const char*, const char*, const char*, int, int, const char* text)
{
    if (text != nullptr && strstr(text, "Stop CProxyThreadPool") != nullptr) g_stopLines.fetch_add(1);
}

std::atomic<int>* g_childCalls = nullptr;

// Registered before the pool, so it runs after the pool's exit handler: the
// worker no longer calls its task.
void reportAtExit()
{
    const int before = g_childCalls->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    fprintf(stderr, "pool-exit stop-lines=%d still-running=%d\n", g_stopLines.load(), g_childCalls->load() != before);
}

}  // namespace

// A fresh process: its exit stops the workers once and logs one warning.
TEST(ProxyThreadPoolDeathTest, ExitStopsTheWorkersOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&countStopLines));
            atexit(&reportAtExit);
            static Counter counter;
            g_childCalls = &counter.calls;
            CProxyThreadPool::instance(1)->addTask(counter.task());
            testsupport::eventually([] { return counter.calls.load() > 0; });
            exit(0);
        },
        ::testing::ExitedWithCode(0), "pool-exit stop-lines=1 still-running=0\n");
}
