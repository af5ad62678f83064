// CProxyThreadPool: the process-wide workers ("ProxyChannel Thread") that
// call every tunnel's read task every 10 ms. A task returning false is
// dropped. Tasks run with their worker's list lock held, so once removeTask
// has returned the task is not running and never runs again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

typedef Utils::TDelegate<bool()> ProxyTask;

class CProxySingleThread : public Infra::CThread {
public:
    // Starts the worker at once.
    CProxySingleThread();
    ~CProxySingleThread() override;

    void addTask(const ProxyTask& task);
    // Erases the first entry equal to task; false when there is none.
    bool removeTask(const ProxyTask& task);
    size_t taskCount();
    // Stops the thread and waits until its code has left; false when it was
    // already stopped.
    bool stopAndJoin();

protected:
    void threadProc() override;

private:
    Infra::CMutex m_lock;
    std::list<ProxyTask> m_tasks;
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
    explicit CProxyThreadPool(uint32_t count);
    ~CProxyThreadPool();
    CProxyThreadPool(const CProxyThreadPool&) = delete;
    CProxyThreadPool& operator=(const CProxyThreadPool&) = delete;

    // Onto the worker with the fewest tasks (ties: the lower index).
    void addTask(const ProxyTask& task);
    // From the first worker that has it; false when none had it.
    bool removeTask(const ProxyTask& task);
    uint32_t count() const { return static_cast<uint32_t>(m_workers.size()); }
    size_t taskCount(uint32_t worker);
    // Stops and joins every worker still running.
    void stopWorkers();

private:
    std::vector<CProxySingleThread*> m_workers;
};

}  // namespace Tou
}  // namespace Vornex
