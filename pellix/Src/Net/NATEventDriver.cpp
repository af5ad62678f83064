/*
 * Runs attached callbacks on a thread, round after round, and drops a callback as soon as it
 * returns false. One mutex guards the callback list and is held for a whole round, so a slow
 * callback delays the others and any attach from another thread. One driver is started and stopped
 * by its owner; the other is created on first use, starts its thread in its constructor and is
 * deleted by an exit handler.
 */
#include "Net/NATEventDriver.h"

#include <atomic>
#include <cstdlib>

#include "Infra3/ExitReleased.h"
#include "Infra3/Time.h"
#include "Net/NetLog.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {
constexpr int kDriverPriority = 64;
constexpr int kDriverPolicy = 0;
}  // namespace

CNATTickLoop::CNATTickLoop(const char *name) : Infra::CThread(name, kDriverPriority, kDriverPolicy, 0) {}

CNATTickLoop::~CNATTickLoop() {
    stopThread();
    Infra::CMutexGuard guard(m_lock);
    m_ticks.clear();
}

void CNATTickLoop::stopThread() {
    if (!isStopped()) destroyThread();
}

void CNATTickLoop::attach(const TickHandler &tick) {
    Infra::CMutexGuard guard(m_lock);
    m_ticks.push_back(tick);
    DAZ_LOG(kNetLogInfo, "attach event, total event count[%d]\n", static_cast<int>(m_ticks.size()));
}

void CNATTickLoop::threadProc() {
    while (looping()) {
        // One timestamp serves the whole round, so its callbacks all see the same time.
        const uint64_t now = Infra::monotonicMilliseconds();
        {
            Infra::CMutexGuard guard(m_lock);
            for (auto it = m_ticks.begin(); it != m_ticks.end();) {
                if ((*it)(now)) {
                    ++it;
                } else {
                    it = m_ticks.erase(it);
                }
            }
        }
        // Sleeping outside the lock lets attach() in between rounds. The pause comes on top of the
        // callbacks' own time: 5 ms of work gives a period of about 15 ms.
        Infra::CThread::sleep(kPeriodMs);
    }
}

CNATEventDriver::CNATEventDriver() : CNATTickLoop("Nat Event Driver") {}

bool CNATEventDriver::start() {
    // A thread that already runs counts as success, so a repeated start() creates no second one.
    if (isStopped() && !createThread()) {
        DAZ_LOG(kNetLogError, "NATEventDriver thread create fail");
        return false;
    }
    return true;
}

void CNATEventDriver::stop() { stopThread(); }

CNATEventDriverInstance::CNATEventDriverInstance() : CNATTickLoop("Nat Event Driver Instance") { createThread(); }

namespace {
std::atomic<CNATEventDriverInstance *> g_instance{nullptr};
std::atomic<bool> g_released{false};
}  // namespace

Infra::CMutex &CNATEventDriverInstance::creationLock() {
    static Infra::CMutex lock;
    return lock;
}

CNATEventDriverInstance *CNATEventDriverInstance::instance() {
    CNATEventDriverInstance *current = g_instance.load(std::memory_order_acquire);
    if (current == nullptr && !g_released.load()) {
        Infra::CMutexGuard guard(creationLock());
        current = g_instance.load(std::memory_order_relaxed);
        // Checked again under the lock, because another thread may have created the driver, or the
        // exit handler may have run, since the first test.
        if (current == nullptr && !g_released.load()) {
            current = new CNATEventDriverInstance();
            g_instance.store(current, std::memory_order_release);
            if (Infra::atModuleExit(&CNATEventDriverInstance::releaseAtExit) != 0)
                DAZ_LOG(kNetLogError, "CNATEventDriverInstance atexit failed\n");
        }
    }
    return current;
}

// The destructor stops the thread and ~CThread joins it, so none of its code
// runs once this returns.
void CNATEventDriverInstance::releaseAtExit() {
    // Set before the pointer is cleared; otherwise a caller that finds null could create a new
    // driver during exit.
    g_released.store(true);
    delete g_instance.exchange(nullptr);
}

}  // namespace DAZEzaruz
}  // namespace Vornex
