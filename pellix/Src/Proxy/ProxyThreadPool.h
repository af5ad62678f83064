// CProxyThreadPool: the process-wide workers ("ProxyChannel Thread") that
// call every tunnel's read task. A worker waits until one of its tasks has
// work (its wait descriptor is readable) or, while a task wants timed passes,
// the period has passed, and then calls all its tasks: a pass. A worker whose
// tasks all wait on their descriptors alone sleeps until one is ready (or a
// task is added), so an idle tunnel costs no wake-ups. A task returning false is dropped. Tasks run with their worker's list lock held,
// so once removeTask has returned the task is not running and never runs
// again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Utils/Delegate.h"
#include "platform/ready_set.h"

namespace Vornex {
namespace Tou {

typedef Utils::TDelegate<bool()> ProxyTask;

// A descriptor readable while a task has work (-1: none; the task then
// gets its pass each period). It stays open while the task is registered.
typedef int ProxyTaskWait;

// Asked after each pass: true while the task has work its descriptor does
// not announce, so it needs a pass each period. Empty: always true.
typedef Utils::TDelegate<bool()> ProxyTaskTimed;

class CProxySingleThread : public Infra::CThread {
public:
    // The longest a worker with tasks waits between passes.
    static constexpr int kPeriodMs = 10;

    // Starts the worker at once; periodMs: the longest wait (tests).
    explicit CProxySingleThread(int periodMs = kPeriodMs);
    ~CProxySingleThread() override;

    void addTask(const ProxyTask& task, ProxyTaskWait wait = -1, const ProxyTaskTimed& timed = ProxyTaskTimed());
    // Erases the first entry equal to task; false when there is none.
    bool removeTask(const ProxyTask& task);
    size_t taskCount();
    // Passes run so far.
    uint64_t passes() const { return m_passes.load(); }
    // Whether the wait after the last pass was bounded by the period.
    bool waitsTimed() const { return m_waitsTimed.load(); }
    // The next wait ends at once (a task has work to announce).
    void wake() { m_ready.wake(); }
    // Stops the thread and waits until its code has left; false when it was
    // already stopped.
    bool stopAndJoin();

protected:
    void threadProc() override;

private:
    struct Entry {
        ProxyTask task;
        ProxyTaskWait wait;
        ProxyTaskTimed timed;
    };

    Infra::CMutex m_lock;
    std::list<Entry> m_tasks;
    vxplat::ReadySet m_ready;
    std::atomic<uint64_t> m_passes{0};
    std::atomic<bool> m_waitsTimed{true};
    std::atomic<bool> m_stopping{false};
    const int m_periodMs;
};

class CProxyThreadPool {
public:
    // The process pool, created with `count` workers on first use (count is
    // ignored afterwards); its workers are stopped and the pool freed at
    // exit or library unload, after which this answers null.
    static CProxyThreadPool* instance(uint32_t count);
    // Guards the pool's creation; built by the library's load-time table.
    static Infra::CMutex& creationLock();
    // The exit handler: stops every worker still running, logs once, frees
    // the pool.
    static void stop();

    // A pool of its own, for tests; workers start at once.
    explicit CProxyThreadPool(uint32_t count, int periodMs = CProxySingleThread::kPeriodMs);
    ~CProxyThreadPool();
    CProxyThreadPool(const CProxyThreadPool&) = delete;
    CProxyThreadPool& operator=(const CProxyThreadPool&) = delete;

    // Onto the worker with the fewest tasks (ties: the lower index).
    void addTask(const ProxyTask& task, ProxyTaskWait wait = -1, const ProxyTaskTimed& timed = ProxyTaskTimed());
    // From the first worker that has it; false when none had it.
    bool removeTask(const ProxyTask& task);
    uint32_t count() const { return static_cast<uint32_t>(m_workers.size()); }
    size_t taskCount(uint32_t worker);
    // Passes the worker has run.
    uint64_t passes(uint32_t worker);
    // Stops and joins every worker still running.
    void stopWorkers();

private:
    std::vector<CProxySingleThread*> m_workers;
};

}  // namespace Tou
}  // namespace Vornex
