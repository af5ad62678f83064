#include "Net/NATEventDriver.h"

#include <atomic>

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
        Infra::CThread::sleep(kPeriodMs);
    }
}

CNATEventDriver::CNATEventDriver() : CNATTickLoop("Nat Event Driver") {}

bool CNATEventDriver::start() {
    if (isStopped() && !createThread()) {
        DAZ_LOG(kNetLogError, "NATEventDriver thread create fail");
        return false;
    }
    return true;
}

void CNATEventDriver::stop() { stopThread(); }

CNATEventDriverInstance::CNATEventDriverInstance() : CNATTickLoop("Nat Event Driver Instance") { createThread(); }

CNATEventDriverInstance *CNATEventDriverInstance::instance() {
    static std::atomic<CNATEventDriverInstance *> s_instance{nullptr};
    static Infra::CMutex s_lock;
    CNATEventDriverInstance *current = s_instance.load(std::memory_order_acquire);
    if (current == nullptr) {
        Infra::CMutexGuard guard(s_lock);
        current = s_instance.load(std::memory_order_relaxed);
        if (current == nullptr) {
            current = new CNATEventDriverInstance();
            s_instance.store(current, std::memory_order_release);
        }
    }
    return current;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
