/*
 * Drives the locks, the semaphore and the thread-local slot from real threads and checks who may
 * enter and when. The tests follow one pattern: one thread holds a lock, another tries to pass it
 * and records progress in an atomic, and the first thread watches that atomic. For something that
 * must happen the tests poll with eventually(); for something that must not happen yet they pause
 * with settle() and then look. Helper threads are joined before the locals they capture go away.
 * Misuse of the reader-writer lock is checked through its return values and the captured log
 * lines.
 */
#include "Infra3/Mutex.h"
#include "Infra3/ReadWriteMutex.h"
#include "Infra3/Semaphore.h"
#include "Infra3/ThreadLocal.h"
#include "eventually.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <memory>
#include <thread>
#include <vector>

using namespace Vornex::Infra;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::settle;

TEST(CMutex, OwnerReentersAndOthersCannotEnterUntilFullyLeft) {
    CMutex mutex;
    EXPECT_TRUE(mutex.enter());
    EXPECT_TRUE(mutex.enter());
    EXPECT_TRUE(mutex.tryEnter());
    // The probe needs a thread of its own, because the owner would simply re-enter. It gives the
    // mutex back at once if it got it, so a probe leaves the state as it was, and the join makes
    // reading taken well defined.
    auto tryFromOther = [&mutex] {
        bool taken = false;
        std::thread([&] {
            taken = mutex.tryEnter();
            if (taken) mutex.leave();
        }).join();
        return taken;
    };
    EXPECT_FALSE(tryFromOther());
    mutex.leave();
    mutex.leave();
    // Three enters and two leaves: one level is still held, so others must still be refused. The
    // third leave below frees the mutex.
    EXPECT_FALSE(tryFromOther());
    mutex.leave();
    EXPECT_TRUE(tryFromOther());
}

// Four threads add 20000 each, so the total is 80000 exactly. A gap in the locking would lose
// increments and show up as a smaller sum.
TEST(CMutex, GuardKeepsCountsConsistentAcrossThreads) {
    CMutex mutex;
    long counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CMutexGuard guard(mutex);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(CRecursiveMutex, ReleasedOnlyByTheLastLeave) {
    CRecursiveMutex mutex;
    mutex.enter();
    mutex.enter();
    mutex.enter();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CRecursiveMutexGuard guard(mutex);
        entered = true;
    });
    // Two of the three levels go. If the other thread has not even started by the end of settle(),
    // the check still passes, so a slow machine cannot cause a false failure here.
    mutex.leave();
    mutex.leave();
    settle();
    EXPECT_FALSE(entered);
    mutex.leave();
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
    other.join();
}

namespace {

// The kernel's thread id, which is the name of the thread's directory under /proc/self/task;
// std::thread::id could not be used for that path.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process sleeps: it waits in a lock.
bool asleep(pid_t tid) {
    // Zero means that the thread has not stored its id yet, so it cannot have reached the lock.
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the thread name, which stands in parentheses and may itself contain
    // spaces or ')'. Searching from the end finds the right one: in "12 (a) b) S 1" the last ')'
    // is followed by a space and then 'S'. An unreadable file gives empty text and so false.
    const size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

}  // namespace

TEST(CReadWriteMutex, ReadersShareAndWriterWaitsForThemThenHoldsBackNewReaders) {
    CReadWriteMutex rw;
    // The script of the test: 1 means that the second reader is in, 3 lets it leave, 4 lets the
    // writer leave.
    std::atomic<int> step{0};
    rw.enterReading();
    std::thread secondReader([&] {
        rw.enterReading();  // shares with the first
        step = 1;
        while (step < 3) std::this_thread::yield();
        rw.leave();
    });
    ASSERT_TRUE(eventually([&] { return step == 1; }));

    std::atomic<bool> writing{false};
    std::atomic<pid_t> writerId{0};
    std::thread writer([&] {
        // Stored before the blocking call, since the thread can say nothing once it waits.
        writerId = threadId();
        rw.enterWriting();
        writing = true;
        while (step < 4) std::this_thread::yield();
        // Cleared while the write lock is still held; after leave() the late reader could get in
        // and still see true.
        writing = false;
        rw.leave();
    });
    // The writer waits for the readers (asleep in enterWriting, its only
    // wait), however late a loaded machine lets its thread get there.
    EXPECT_TRUE(eventually([&] { return writing.load() || asleep(writerId.load()); }));
    // The wait above also ends if the writer gets in, so a wrong entry fails here at once instead
    // of after the full timeout.
    EXPECT_FALSE(writing) << "writer entered while readers held the lock";

    std::atomic<bool> lateReaderIn{false};
    std::atomic<pid_t> lateReaderId{0};
    std::thread lateReader([&] {
        lateReaderId = threadId();
        rw.enterReading();  // arrives after the writer: waits for it
        lateReaderIn = true;
        EXPECT_FALSE(writing);
        rw.leave();
    });
    EXPECT_TRUE(eventually([&] { return lateReaderIn.load() || asleep(lateReaderId.load()); }));
    EXPECT_FALSE(lateReaderIn) << "reader passed a writer that waits";
    // The writer needs both readers gone. The order of these two leaves does not matter.
    step = 3;         // second reader leaves
    rw.leave();       // first reader leaves
    ASSERT_TRUE(eventually([&] { return writing.load(); }));
    settle();
    EXPECT_FALSE(lateReaderIn) << "reader passed a writer that holds the lock";
    step = 4;  // writer leaves
    EXPECT_TRUE(eventually([&] { return lateReaderIn.load(); }));
    secondReader.join();
    writer.join();
    lateReader.join();
}

// If the nested read queued behind the waiting writer, both would wait forever: the writer for
// this thread's first read, the read for the writer. A thread that already reads must therefore
// get in past the writer.
TEST(CReadWriteMutex, NestedReadPassesWaitingWriter) {
    CReadWriteMutex rw;
    rw.enterReading();
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        // The second argument picks the mode: false takes the lock for writing, true for reading.
        CReadWriteMutexGuard guard(rw, false);
        writing = true;
    });
    settle();  // the writer is now waiting for our read lock
    ASSERT_FALSE(writing);

    std::atomic<bool> nestedDone{false};
    // A deadlocked main thread could not report its own failure, so a second thread ends the
    // process if the nested read does not return in time.
    std::thread watchdog([&] {
        if (!eventually([&] { return nestedDone.load(); })) std::abort();  // the nested read deadlocked
    });
    EXPECT_EQ(rw.enterReading(), 1);
    nestedDone = true;
    EXPECT_FALSE(writing);
    // Takes back the nested read alone; the first one still keeps the writer out.
    EXPECT_TRUE(rw.leave());
    settle();
    EXPECT_FALSE(writing) << "writer entered while one read lock was still held";
    EXPECT_TRUE(rw.leave());
    EXPECT_TRUE(eventually([&] { return writing.load(); }));
    writer.join();
    watchdog.join();
}

// Two writes and a read are held by one thread, and three leaves undo them from the inside out.
// The reader must stay out until the last one.
TEST(CReadWriteMutex, WriterMayReenterAndReadAndLeavesInOrder) {
    CReadWriteMutex rw;
    rw.enterWriting();
    rw.enterWriting();
    rw.enterReading();
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        CReadWriteMutexGuard guard(rw, true);
        readerIn = true;
    });
    EXPECT_TRUE(rw.leave());  // the read
    EXPECT_TRUE(rw.leave());  // inner write
    settle();
    EXPECT_FALSE(readerIn);
    EXPECT_TRUE(rw.leave());  // outer write
    EXPECT_TRUE(eventually([&] { return readerIn.load(); }));
    reader.join();
}

// Writers raise both numbers under one lock, so a reader that sees them differ has looked in
// between the two increments. Three writers with 3000 rounds make 9000.
TEST(CReadWriteMutex, ExclusionUnderLoad) {
    CReadWriteMutex rw;
    long a = 0, b = 0;  // writers keep them equal
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                CReadWriteMutexGuard guard(rw, false);
                ++a;
                ++b;
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                CReadWriteMutexGuard guard(rw, true);
                // Taken while writers are likely to be waiting, which puts the nested read under
                // load as well.
                CReadWriteMutexGuard nested(rw, true);
                if (a != b) torn = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(a, 9000);
}

// More read locks at once than the per-thread record holds inline: each is
// still known as the thread's own (nested reads, leaves) and leaves nothing behind.
TEST(CReadWriteMutex, ManyReadLocksOfOneThreadAreAllTracked) {
    constexpr int kCount = 40;
    // Held by pointer, so the locks keep their addresses when the vector grows.
    std::vector<std::unique_ptr<CReadWriteMutex>> locks;
    for (int i = 0; i < kCount; ++i) locks.emplace_back(new CReadWriteMutex);
    for (auto& rw : locks) rw->enterReading();
    for (auto& rw : locks) rw->enterReading();  // nested: found as held
    for (int i = 0; i < kCount; ++i) {
        // 7 and 40 have no common factor, so i * 7 % 40 visits each index once, in the order 0, 7,
        // 14, 21, 28, 35, 2 and so on. Two leaves match the two reads taken on each lock.
        EXPECT_TRUE(locks[(i * 7) % kCount]->leave());  // out of order
        EXPECT_TRUE(locks[(i * 7) % kCount]->leave());
    }
    testsupport::LogCapture capture;
    for (auto& rw : locks) EXPECT_FALSE(rw->leave());  // none held any more
    for (auto& rw : locks) {
        // A read count left behind would make this call block, so getting through shows that the
        // lock is free.
        rw->enterWriting();
        EXPECT_TRUE(rw->leave());
    }
}

TEST(CReadWriteMutex, MisuseIsReported) {
    testsupport::LogCapture capture;
    {
        CReadWriteMutex rw;
        EXPECT_FALSE(rw.leave());
        EXPECT_TRUE(capture.contains("]No lock, maybe err\n"));

        // A read lock of another thread is not ours to release.
        std::thread([&rw] { rw.enterReading(); }).join();
        // The other thread has ended without leaving, yet its read still counts. The refused leave
        // must not lower that count, as the message expected after the block still says 1.
        EXPECT_FALSE(rw.leave());
    }
    // Checked after the block, when the lock has been destroyed while still held. The capture is
    // declared outside the block so that it outlives the lock.
    EXPECT_TRUE(capture.contains("]has lock Read count:1, maybe err\n"));
    {
        CReadWriteMutex rw;
        rw.enterWriting();
    }
    EXPECT_TRUE(capture.contains("]has lock write, maybe err\n"));
}

TEST(CSemaphore, CountsAndTimesOut) {
    CSemaphore sem(0);
    EXPECT_EQ(sem.tryPend(), -1);
    EXPECT_EQ(sem.post(), 0);
    EXPECT_EQ(sem.tryPend(), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.pend(50), -1);
    // Asks for 45 of the 50 ms, so a wait that ends slightly early does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    std::thread poster([&sem] {
        std::this_thread::sleep_for(20ms);
        sem.post();
    });
    EXPECT_EQ(sem.pend(), 0);  // woken by the other thread
    poster.join();

    // Starts at the largest 32-bit signed value. One more post must fail instead of wrapping, and
    // after one pend there is room for a post again.
    CSemaphore full(0x7fffffff);
    EXPECT_EQ(full.post(), -1);
    EXPECT_EQ(full.pend(0), 0);
    EXPECT_EQ(full.post(), 0);
}

TEST(CThreadLocal, EachThreadSeesItsOwnValueAndLastError) {
    CThreadLocal slot;
    ASSERT_TRUE(slot.valid());
    int mine = 1, theirs = 2;
    EXPECT_TRUE(slot.set(&mine));
    setLastError(0x1000000E);
    std::thread([&] {
        // Starts as a non-null pointer, so the check for null shows that get() really overwrote
        // it.
        void* value = &theirs;
        EXPECT_TRUE(slot.get(value));
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(getLastError(), 0u);
        slot.set(&theirs);
        setLastError(5);
    }).join();
    // Back on the first thread: neither the slot nor the last error may have been changed by the
    // other thread's set calls.
    void* value = nullptr;
    EXPECT_TRUE(slot.get(value));
    EXPECT_EQ(value, &mine);
    EXPECT_EQ(getLastError(), 0x1000000Eu);
}
