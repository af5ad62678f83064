#include "Infra3/Timer.h"

#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"
#include "Infra3/Semaphore.h"
#include "Infra3/Thread.h"
#include "Infra3/Time.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace Vornex {
namespace Infra {

namespace {

std::atomic<TimerClock> g_clock{nullptr};

uint64_t readClock() {
    const TimerClock clock = g_clock.load();
    return clock != nullptr ? clock() : monotonicMilliseconds();
}

const char kPooledName[] = "[Pooled]";

void noLogLine(const char*) {}

} // namespace

void setTimerClock(TimerClock clock) { g_clock.store(clock); }

uint64_t timerClockMilliseconds() { return readClock(); }

class CTimerThread;

// All fields are guarded by the manager's lock.
struct CTimer::Internal {
    uint64_t due = 0;        // manager time at which the timer fires next
    uint64_t startTime = 0;  // manager time of the last dispatch
    unsigned period = 0;     // 0 for a one-shot timer
    int timeout = 0;         // watchdog time of the worker running the callback
    TimerCallback callback;
    unsigned long parameter = 0;
    char name[32] = {0};
    bool armed = false;    // in the manager's list
    bool expired = false;  // a one-shot timer has fired
    Internal* previous = nullptr;
    Internal* next = nullptr;
    CTimerThread* worker = nullptr;  // the worker running the callback now
};

// A pooled worker: waits for a timer, runs its callback, goes back idle.
class CTimerThread : public CThread {
public:
    explicit CTimerThread(TimerManagerInternal* manager) : CThread(kPooledName, 64, 0, 0), m_manager(manager) {}
    ~CTimerThread() override {
        if (!isStopped()) stop();
    }

    // Ends the thread; it must be idle.
    void stop() {
        quit.store(true);
        wake.post();
        destroyThread();
    }

    // Set by the manager, under its lock, before wake is posted.
    TimerCallback callback;
    unsigned long parameter = 0;
    CTimer::Internal* timer = nullptr;
    CTimerThread* nextIdle = nullptr;
    CSemaphore wake{0};
    std::atomic<bool> quit{false};

protected:
    void threadProc() override;

private:
    TimerManagerInternal* m_manager;
};

class TimerManagerInternal : public CThread {
public:
    static TimerManagerInternal* instance() {
        static TimerManagerInternal manager;
        return &manager;
    }

    ~TimerManagerInternal() override;

    // Guards every timer's fields, the list and the pool.
    CRecursiveMutex lock;

    // Under lock. True when the timer was armed for later or handed to a worker.
    bool armTimer(CTimer::Internal* timer, unsigned delay, unsigned period, int timeout);
    void unlink(CTimer::Internal* timer);
    // A worker has run its callback: back to the idle stack.
    void workerDone(CTimerThread* worker);
    void setPoolLimits(int idleLimit, int busyLimit);

protected:
    void threadProc() override;

private:
    enum Dispatch { dispatchRefused, dispatchHanded, dispatchSkipped };

    TimerManagerInternal();

    bool poolExhausted() const { return m_busyLimit > 0 && m_busyCount >= m_busyLimit; }
    CTimerThread* getWorker();
    Dispatch dispatch(CTimer::Internal* timer);
    void insertSorted(CTimer::Internal* timer);
    bool headDue() const { return m_head != nullptr && m_head->due < m_now; }

    CTimerThread* m_idle = nullptr;      // stack of idle workers
    CTimer::Internal* m_head = nullptr;  // armed timers by due time
    uint64_t m_now;                      // manager time: the clock at the last tick
    bool m_clockBehind = false;
    int m_idleLimit = -1;
    int m_idleCount = 0;
    int m_busyLimit = 0;
    int m_busyCount = 0;
};

void CTimerThread::threadProc() {
    while (looping()) {
        if (wake.pend() != 0) continue;
        if (quit.load()) return;
        if (!callback.empty()) callback(parameter);
        setTimeout(0);
        setThreadName(kPooledName);
        m_manager->workerDone(this);
    }
}

TimerManagerInternal::TimerManagerInternal() : CThread("TimerManager", 1, 0, 0), m_now(readClock()) {
    createThread();
}

TimerManagerInternal::~TimerManagerInternal() {
    destroyThread();
    CRecursiveMutexGuard guard(lock);
    while (m_idle != nullptr) {
        CTimerThread* worker = m_idle;
        m_idle = worker->nextIdle;
        worker->stop();
        delete worker;
    }
}

void TimerManagerInternal::setPoolLimits(int idleLimit, int busyLimit) {
    CRecursiveMutexGuard guard(lock);
    m_idleLimit = idleLimit;
    m_busyLimit = busyLimit;
}

void TimerManagerInternal::insertSorted(CTimer::Internal* timer) {
    CTimer::Internal* before = nullptr;
    CTimer::Internal* at = m_head;
    while (at != nullptr && at->due < timer->due) {
        before = at;
        at = at->next;
    }
    timer->previous = before;
    timer->next = at;
    if (at != nullptr) at->previous = timer;
    if (before != nullptr) {
        before->next = timer;
    } else {
        m_head = timer;
    }
    timer->armed = true;
}

void TimerManagerInternal::unlink(CTimer::Internal* timer) {
    if (!timer->armed) return;
    if (timer->previous != nullptr) {
        timer->previous->next = timer->next;
    } else {
        m_head = timer->next;
    }
    if (timer->next != nullptr) timer->next->previous = timer->previous;
    timer->previous = timer->next = nullptr;
    timer->armed = false;
}

CTimerThread* TimerManagerInternal::getWorker() {
    CTimerThread* worker = m_idle;
    if (worker != nullptr) {
        m_idle = worker->nextIdle;
        worker->nextIdle = nullptr;
        --m_idleCount;
    } else {
        worker = new CTimerThread(this);
        if (!worker->createThread()) {
            delete worker;
            return nullptr;
        }
    }
    ++m_busyCount;
    return worker;
}

TimerManagerInternal::Dispatch TimerManagerInternal::dispatch(CTimer::Internal* timer) {
    // The worker is taken first, so that a timer no worker can take stays
    // as it was.
    CTimerThread* worker = nullptr;
    if (timer->worker == nullptr) {
        if (poolExhausted()) return dispatchRefused;
        worker = getWorker();
        if (worker == nullptr) return dispatchRefused;
    }
    unlink(timer);
    if (timer->period > 0) {
        // Skip missed periods rather than catch up.
        if (m_now >= timer->due) timer->due += uint64_t(timer->period) * ((m_now - timer->due) / timer->period + 1);
        insertSorted(timer);
    } else if (worker == nullptr) {
        // A one-shot timer armed again from its own callback came due while
        // that callback still runs: it has no later period to wait for, so
        // it stays armed and fires at the first tick after the callback
        // has returned instead of being lost.
        timer->due = m_now;
        insertSorted(timer);
    } else {
        timer->expired = true;
    }
    if (worker == nullptr) return dispatchSkipped;  // the previous callback still runs

    timer->startTime = m_now;
    worker->setThreadName(timer->name);
    worker->setTimeout(timer->timeout);
    worker->callback = timer->callback;
    worker->parameter = timer->parameter;
    worker->timer = timer;
    timer->worker = worker;
    worker->wake.post();
    return dispatchHanded;
}

bool TimerManagerInternal::armTimer(CTimer::Internal* timer, unsigned delay, unsigned period, int timeout) {
    unlink(timer);
    timer->due = m_now + delay;
    timer->period = period;
    timer->timeout = timeout;
    timer->expired = false;
    insertSorted(timer);
    if (delay > 0) return true;
    const Dispatch result = dispatch(timer);
    // No worker could take it, or a one-shot's previous callback still runs:
    // the caller is told, and the timer does not fire later behind its back.
    if (result == dispatchRefused || (result == dispatchSkipped && period == 0)) unlink(timer);
    return result == dispatchHanded;
}

void TimerManagerInternal::workerDone(CTimerThread* worker) {
    std::vector<CTimerThread*> cut;
    {
        CRecursiveMutexGuard guard(lock);
        if (worker->timer != nullptr) worker->timer->worker = nullptr;
        worker->timer = nullptr;
        worker->nextIdle = m_idle;
        m_idle = worker;
        ++m_idleCount;
        --m_busyCount;
        if (m_idleLimit > 0 && m_idleCount > m_idleLimit) {
            CTimerThread* last = m_idle;
            for (int i = 1; i < m_idleLimit; ++i) last = last->nextIdle;
            for (CTimerThread* rest = last->nextIdle; rest != nullptr; rest = rest->nextIdle) cut.push_back(rest);
            last->nextIdle = nullptr;
            m_idleCount = m_idleLimit;
        }
    }
    for (CTimerThread* idle : cut) {
        idle->stop();
        delete idle;
    }
}

void TimerManagerInternal::threadProc() {
    bool rest = true;
    while (looping()) {
        if (rest) CThread::sleep(10);
        CRecursiveMutexGuard guard(lock);
        if (rest) {
            const uint64_t now = readClock();
            setTimeout(10000, now);
            if (now <= m_now) {
                // A clock that seems to go back is waited out: the timers
                // keep their due times and fire once it has passed them.
                if (now < m_now && !m_clockBehind) {
                    INFRA_LOG_WARN("TimerManager: clock went back from %llu to %llu ms\n",
                                   (unsigned long long)m_now, (unsigned long long)now);
                }
                m_clockBehind = now < m_now;
                continue;
            }
            m_clockBehind = false;
            m_now = now;
        }
        // One timer per pass; a backlog is worked off without sleeping.
        const Dispatch result = headDue() ? dispatch(m_head) : dispatchRefused;
        rest = result == dispatchRefused || poolExhausted() || !headDue();
    }
}

CTimer::CTimer(const char* name) : m_internal(nullptr) {
    CTimerManager::instance();
    Internal* block = new Internal;
    if (name != nullptr) std::strncpy(block->name, name, sizeof block->name - 1);
    m_internal = block;
}

CTimer::~CTimer() {
    stopAndWait();
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    CRecursiveMutexGuard guard(manager->lock);
    // Destroyed from its own callback: the worker must not touch the block.
    if (m_internal->worker != nullptr) m_internal->worker->timer = nullptr;
    delete m_internal;
}

bool CTimer::start(const TimerCallback& callback, unsigned delayMs, unsigned periodMs, unsigned long parameter,
                   unsigned timeoutMs) {
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    CRecursiveMutexGuard guard(manager->lock);
    m_internal->callback = callback;
    m_internal->parameter = parameter;
    return manager->armTimer(m_internal, delayMs, periodMs, int(timeoutMs));
}

bool CTimer::stopAndWait() {
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    manager->lock.enter();
    manager->unlink(m_internal);
    for (unsigned pass = 0;
         m_internal->worker != nullptr && m_internal->worker->threadId() != CThread::currentThreadId(); ++pass) {
        if (pass % 500 == 0) {
            INFRA_LOG_INFO("this:%p CTimer::Stop Timer:%s wait callback exit!\n", static_cast<void*>(this),
                           m_internal->name);
        }
        manager->lock.leave();
        CThread::sleep(10);
        manager->lock.enter();
    }
    manager->lock.leave();
    return true;
}

CTimerManager::CTimerManager() : m_internal(nullptr) {
    INFRA_LOG_TRACE("this:%p CTimerManager::CTimerManager()>>>>>>>>>\n", static_cast<void*>(this));
    // Makes the logger's process-wide objects before this one, so that they
    // are released after it at exit.
    const LogLineDelegate nothing = LogLineDelegate::fromFunction(&noLogLine);
    addLogListener(nothing);
    removeLogListener(nothing);
    m_internal = TimerManagerInternal::instance();
}

CTimerManager* CTimerManager::instance() {
    static CTimerManager facade;
    return &facade;
}

void CTimerManager::setPoolLimits(int idleLimit, int busyLimit) { m_internal->setPoolLimits(idleLimit, busyLimit); }

} // namespace Infra
} // namespace Vornex
