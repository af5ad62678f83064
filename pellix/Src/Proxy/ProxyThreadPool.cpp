#include "Proxy/ProxyThreadPool.h"

#include <atomic>
#include <cstdlib>

#include "Infra3/ExitReleased.h"
#include "P2PSDK/SigLog.h"
#include "platform/sync.h"

namespace Vornex {
namespace Tou {

namespace {

std::atomic<CProxyThreadPool*> g_pool{nullptr};
std::atomic<bool> g_poolReleased{false};

}  // namespace

Infra::CMutex& CProxyThreadPool::creationLock()
{
    static Infra::CMutex lock;
    return lock;
}

CProxySingleThread::CProxySingleThread(int periodMs)
    : Infra::CThread("ProxyChannel Thread", 64, 0, 0), m_periodMs(periodMs)
{
    createThread();
}

CProxySingleThread::~CProxySingleThread()
{
    stopAndJoin();
}

void CProxySingleThread::addTask(const ProxyTask& task, ProxyTaskWait wait, const ProxyTaskTimed& timed)
{
    {
        Infra::CMutexGuard guard(m_lock);
        m_tasks.push_back(Entry{task, wait, timed});
        if (wait >= 0) m_ready.watch(wait, vxplat::kReadReady, static_cast<uint64_t>(wait));
    }
    m_ready.wake();  // its first pass comes at once, and the wait is chosen anew
}

bool CProxySingleThread::removeTask(const ProxyTask& task)
{
    Infra::CMutexGuard guard(m_lock);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (it->task == task) {
            if (it->wait >= 0) m_ready.forget(it->wait);
            m_tasks.erase(it);
            return true;
        }
    }
    return false;
}

size_t CProxySingleThread::taskCount()
{
    Infra::CMutexGuard guard(m_lock);
    return m_tasks.size();
}

bool CProxySingleThread::stopAndJoin()
{
    if (isStopped()) return false;
    // A worker may wait without limit: it looks at the flag once woken.
    m_stopping.store(true);
    m_ready.wake();
    destroyThread();
    joinThread();
    return true;
}

void CProxySingleThread::threadProc()
{
    int waitMs = m_periodMs;
    while (looping() && !m_stopping.load()) {
        // Which task is ready does not matter: a pass calls them all, and
        // each finds its own work.
        vxplat::ReadyEvent ready[16];
        m_ready.wait(ready, 16, waitMs);
        if (!looping() || m_stopping.load()) break;
        Infra::CMutexGuard guard(m_lock);
        bool timed = false;
        for (auto it = m_tasks.begin(); it != m_tasks.end();) {
            if (it->task()) {
                // Asked after the task's own pass, which settles what it waits for.
                timed = timed || it->wait < 0 || it->timed.empty() || it->timed();
                ++it;
                continue;
            }
            if (it->wait >= 0) m_ready.forget(it->wait);
            it = m_tasks.erase(it);
        }
        m_passes.fetch_add(1);
        // The period bounds the wait while a task has work its descriptor
        // does not announce; otherwise the descriptors (and addTask's wake)
        // end the wait.
        m_waitsTimed.store(timed);
        waitMs = timed ? m_periodMs : vxplat::kInfinite;
    }
}

CProxyThreadPool::CProxyThreadPool(uint32_t count, int periodMs)
{
    for (uint32_t i = 0; i < count; ++i) m_workers.push_back(new CProxySingleThread(periodMs));
}

CProxyThreadPool::~CProxyThreadPool()
{
    for (CProxySingleThread* worker : m_workers) delete worker;
}

CProxyThreadPool* CProxyThreadPool::instance(uint32_t count)
{
    CProxyThreadPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool != nullptr || g_poolReleased.load()) return pool;
    Infra::CMutexGuard guard(creationLock());
    pool = g_pool.load(std::memory_order_acquire);
    if (pool != nullptr || g_poolReleased.load()) return pool;
    pool = new CProxyThreadPool(count);
    g_pool.store(pool, std::memory_order_release);
    // glibc also runs this at library unload, so the workers never outlive
    // their code.
    if (Infra::atModuleExit(&CProxyThreadPool::stop) != 0) SIG_LOG(1, "CProxyThreadPool atexit failed\n");
    return pool;
}

// The pool goes with its workers: an unloaded library must leave no memory
// behind. Later callers find no pool (instance answers null).
void CProxyThreadPool::stop()
{
    CProxyThreadPool* pool = instance(4);
    if (pool == nullptr) return;
    pool->stopWorkers();
    SIG_LOG(2, "%p Stop CProxyThreadPool\n", static_cast<void*>(pool));
    g_poolReleased.store(true);
    delete g_pool.exchange(nullptr, std::memory_order_acq_rel);
}

void CProxyThreadPool::addTask(const ProxyTask& task, ProxyTaskWait wait, const ProxyTaskTimed& timed)
{
    if (m_workers.empty()) return;
    uint32_t best = 0;
    size_t fewest = m_workers[0]->taskCount();
    for (uint32_t i = 1; i < m_workers.size(); ++i) {
        const size_t n = m_workers[i]->taskCount();
        if (n < fewest) {
            fewest = n;
            best = i;
        }
    }
    m_workers[best]->addTask(task, wait, timed);
}

bool CProxyThreadPool::removeTask(const ProxyTask& task)
{
    for (CProxySingleThread* worker : m_workers)
        if (worker->removeTask(task)) return true;
    return false;
}

size_t CProxyThreadPool::taskCount(uint32_t worker)
{
    return worker < m_workers.size() ? m_workers[worker]->taskCount() : 0;
}

uint64_t CProxyThreadPool::passes(uint32_t worker)
{
    return worker < m_workers.size() ? m_workers[worker]->passes() : 0;
}

void CProxyThreadPool::stopWorkers()
{
    for (CProxySingleThread* worker : m_workers) worker->stopAndJoin();
}

}  // namespace Tou
}  // namespace Vornex
