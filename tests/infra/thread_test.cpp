#include "Infra3/ExitReleased.h"
#include "Infra3/PrintLog.h"
#include "Infra3/Thread.h"
#include "eventually.h"
#include "log_capture.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace Vornex::Infra;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Counts its passes; optionally stops itself after a number of passes.
class Worker : public CThread {
public:
    explicit Worker(const char* name, int priority = 64, int policy = 0) : CThread(name, priority, policy) {}
    ~Worker() override {
        if (!isStopped()) destroyThread();
    }

    std::atomic<int> passes{0};
    std::atomic<int> runs{0};
    std::atomic<bool> leftBody{false};
    std::atomic<int> stopAfter{-1};
    std::atomic<bool> selfDestroyResult{false};
    std::atomic<int> passDelayMs{1};
    std::string osName;
    std::mutex osNameLock;

protected:
    void threadProc() override {
        ++runs;
        leftBody = false;
        {
            std::lock_guard<std::mutex> guard(osNameLock);
            osName = vxplat::currentThreadName();
        }
        while (looping()) {
            const int pass = ++passes;
            if (pass == stopAfter) selfDestroyResult = destroyThread();
            sleep(passDelayMs);
        }
        leftBody = true;
    }
};

}  // namespace

TEST(CThread, NamesAreCutTo31AndTheOsNameTo15) {
    const std::string longName = "Proxy Event Driver with a very long name";  // 40 characters
    Worker named(longName.c_str());
    EXPECT_EQ(named.threadName(), longName.substr(0, 31));
    Worker unnamed(nullptr);
    EXPECT_STREQ(unnamed.threadName(), "Nonamed");
    unnamed.setThreadName("renamed");
    EXPECT_STREQ(unnamed.threadName(), "renamed");

    ASSERT_TRUE(named.createThread());
    ASSERT_TRUE(eventually([&] { return named.passes > 0; }));
    {
        std::lock_guard<std::mutex> guard(named.osNameLock);
        EXPECT_EQ(named.osName, longName.substr(0, 15));
    }
    EXPECT_TRUE(named.destroyThread());
}

TEST(CThread, PriorityMapping) {
    struct Case {
        int priority;
        int policy;
        int expected;
    };
    const Case cases[] = {
        {64, 0, vxplat::ThreadPriorityNormal},       {68, 0, vxplat::ThreadPriorityNormal},
        {1, 0, vxplat::ThreadPriorityTimeCritical},  {5, 0, vxplat::ThreadPriorityTimeCritical},
        {-20, 0, vxplat::ThreadPriorityTimeCritical}, {6, 0, vxplat::ThreadPriorityHighest},
        {59, 0, vxplat::ThreadPriorityHighest},      {60, 0, vxplat::ThreadPriorityAboveNormal},
        {63, 0, vxplat::ThreadPriorityAboveNormal},  {69, 0, vxplat::ThreadPriorityBelowNormal},
        {72, 0, vxplat::ThreadPriorityBelowNormal},  {73, 0, vxplat::ThreadPriorityLowest},
        {126, 0, vxplat::ThreadPriorityLowest},      {127, 0, vxplat::ThreadPriorityIdle},
        {500, 0, vxplat::ThreadPriorityIdle},        {64, 1, vxplat::ThreadPriorityTimeCritical},
        {127, 1, vxplat::ThreadPriorityTimeCritical},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapThreadPriority(c.priority, c.policy), c.expected) << c.priority << "/" << c.policy;
}

TEST(CThread, StartStopAndRestart) {
    testsupport::LogCapture capture;
    Worker worker("restartable");
    EXPECT_TRUE(worker.isStopped());
    EXPECT_EQ(worker.threadId(), -1);

    EXPECT_FALSE(worker.destroyThread());
    EXPECT_TRUE(capture.contains("thread:restartable has exited!\n"));

    ASSERT_TRUE(worker.createThread());
    EXPECT_FALSE(worker.createThread());
    EXPECT_TRUE(capture.contains("thread:restartable is still running!\n"));
    ASSERT_TRUE(eventually([&] { return worker.passes > 0; }));
    EXPECT_GT(worker.threadId(), 0);
    EXPECT_NE(worker.threadId(), CThread::currentThreadId());

    EXPECT_TRUE(worker.destroyThread());
    EXPECT_TRUE(worker.leftBody) << "destroyThread returned before the thread left";
    EXPECT_TRUE(worker.isStopped());
    EXPECT_FALSE(worker.destroyThread());
    EXPECT_TRUE(capture.contains("thread:restartable has been destroyed!\n"));

    ASSERT_TRUE(worker.createThread());
    EXPECT_TRUE(eventually([&] { return worker.runs == 2; }));
    EXPECT_TRUE(worker.destroyThread());
    EXPECT_TRUE(worker.isStopped());
}

// A join is refused while the thread loops; after the stop it releases the
// OS thread, and the object can still start again.
TEST(CThread, JoinAfterStopAndRestart) {
    Worker worker("joinable");
    ASSERT_TRUE(worker.createThread());
    ASSERT_TRUE(eventually([&] { return worker.passes > 0; }));
    EXPECT_FALSE(worker.joinThread());
    EXPECT_TRUE(worker.destroyThread());
    EXPECT_TRUE(worker.joinThread());
    EXPECT_TRUE(worker.joinThread());  // nothing left to join
    ASSERT_TRUE(worker.createThread());
    EXPECT_TRUE(eventually([&] { return worker.runs == 2; }));
    EXPECT_TRUE(worker.destroyThread());
}

TEST(CThread, DestroyFromAnotherThreadWaitsForASlowPass) {
    Worker worker("slow");
    worker.passDelayMs = 200;
    ASSERT_TRUE(worker.createThread());
    ASSERT_TRUE(eventually([&] { return worker.passes > 0; }));
    bool result = false;
    std::thread([&] { result = worker.destroyThread(); }).join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(worker.leftBody);
    EXPECT_TRUE(worker.isStopped());
}

TEST(CThread, DestroyFromInsideReturnsAtOnceAndEndsAfterThePass) {
    Worker worker("self stop");
    worker.stopAfter = 3;
    ASSERT_TRUE(worker.createThread());
    ASSERT_TRUE(eventually([&] { return worker.isStopped(); }));
    EXPECT_TRUE(worker.selfDestroyResult);
    EXPECT_EQ(worker.passes, 3);
    EXPECT_TRUE(worker.leftBody);
    EXPECT_FALSE(worker.destroyThread());  // already destroyed
}

TEST(CThread, DestructorStopsARunningThread) {
    auto worker = std::make_unique<Worker>("owned");
    ASSERT_TRUE(worker->createThread());
    ASSERT_TRUE(eventually([&] { return worker->passes > 0; }));
    worker.reset();  // must not leave the thread running on a freed object (ASan checks)
}

TEST(CThread, RefusedPriorityStillRuns) {
    // Time-critical and real-time need privileges an ordinary user lacks: the
    // thread must run either way.
    Worker urgent("timer manager", 1);
    Worker realtime("realtime", 64, 1);
    Worker idle("idle", 127);
    for (Worker* w : {&urgent, &realtime, &idle}) ASSERT_TRUE(w->createThread());
    for (Worker* w : {&urgent, &realtime, &idle}) EXPECT_TRUE(eventually([w] { return w->passes > 0; }));
    for (Worker* w : {&urgent, &realtime, &idle}) EXPECT_TRUE(w->destroyThread());
}

TEST(CThread, WatchdogDeadline) {
    Worker worker("watched");
    worker.setTimeout(500, 1000);
    EXPECT_EQ(worker.timeoutDeadline(), 1500u);
    worker.setTimeout(0);
    EXPECT_EQ(worker.timeoutDeadline(), 0u);
    worker.setTimeout(100);
    EXPECT_GE(worker.timeoutDeadline(), 100u);
}

namespace {

// A process-wide thread object as the libraries keep one: built on first
// use, then stopped and freed by an exit handler registered after it.
class LineWriter : public CThread {
public:
    LineWriter() : CThread("line writer") {}
    std::atomic<bool> go{false};
    std::atomic<int> lines{0};

protected:
    void threadProc() override {
        while (looping()) {
            if (go) {
                logInfo("line writer pass %d\n", lines.load());
                ++lines;
            }
            sleep(1);
        }
    }
};

LineWriter* g_lineWriter = nullptr;

void stopLineWriterAtExit() {
    // The printer slot answers -1 once the logger is released; the thread
    // logs through it until it is joined below.
    const bool loggerGone = setLogPrinter(LogLineDelegate()) != 0;
    g_lineWriter->destroyThread();
    g_lineWriter->joinThread();
    delete g_lineWriter;
    if (loggerGone) {
        std::fputs("the logger was released while the thread still ran\n", stderr);
        _exit(3);
    }
}

// Nothing has logged in this fresh process when the thread object is built;
// the thread's first line, the process's first, comes after its exit
// handler is registered.
void exitWhileAThreadLogsItsFirstLine() {
    g_lineWriter = new LineWriter;
    if (!g_lineWriter->createThread()) _exit(4);
    if (atModuleExit(&stopLineWriterAtExit) != 0) _exit(5);
    g_lineWriter->go = true;
    if (!eventually([] { return g_lineWriter->lines.load() > 0; })) _exit(6);
    std::exit(0);
}

}  // namespace

// Exit stops a process-wide thread before the logger it writes through is
// released, though the logger was first used by that thread.
TEST(CThreadDeathTest, ExitStopsAThreadBeforeTheLoggerItUses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAThreadLogsItsFirstLine(), ::testing::ExitedWithCode(0), "");
}
