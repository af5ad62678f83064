#include "PTCP/PhonyTcpTimerThread.h"

#include "Infra3/Time.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/ProcessThread.h"

namespace Vornex {
namespace Tou {

namespace {

ProcessThread<CPhonyTcpTimer> g_timer{{nullptr}, &CPhonyTcpTimer::creationLock, {false}};
constexpr int kTickMs = 10;
constexpr int kIdleWaitMs = 1000;

}  // namespace

Infra::CMutex& CPhonyTcpTimer::creationLock() {
    static Infra::CMutex lock;
    return lock;
}

CPhonyTcpTimer* CPhonyTcpTimer::instance() {
    return g_timer.get([] { return new CPhonyTcpTimer(); }, &CPhonyTcpTimer::stop, "CPhonyTcpTimer atexit failed\n");
}

CPhonyTcpTimer::CPhonyTcpTimer() : CThread("Phony Tcp Timer", 64, 0, 0), m_timerCallSignal(kTimerSlots) {}

CPhonyTcpTimer::~CPhonyTcpTimer() {
    if (!isStopped()) destroyThread();
    CHANNEL_LOG(2, "Stop CPhonyTcpTimer\n");
}

bool CPhonyTcpTimer::attach(const TimerProc& proc) {
    Infra::CMutexGuard guard(m_tickLock);
    int ret = m_timerCallSignal.attach(proc, Infra::TSignal1<uint64_t>::modeFirstFree);
    if (ret < 0) {
        CHANNEL_LOG(1, "TimerCallSignal attach failed, ret: %d\n", ret);
        return false;
    }
    if (m_attached.fetch_add(1) == 0) m_wake.set();  // the thread waits for its first callback
    return true;
}

// Waits only while this callback runs, not for the other channels' ones.
bool CPhonyTcpTimer::detach(const TimerProc& proc) {
    Infra::CMutexGuard guard(m_tickLock);
    if (m_timerCallSignal.detach(proc, true) < 0) return false;
    m_attached.fetch_sub(1);
    return true;
}

void CPhonyTcpTimer::wakeToStop() {
    m_stopping.store(true);
    m_wake.set();
}

void CPhonyTcpTimer::stop() { g_timer.release("Stop CPhonyTcpTimer\n"); }

void CPhonyTcpTimer::threadProc() {
    // The signal releases its own lock around each callback and marks it
    // running, so no lock is held across all the channels' callbacks.
    while (looping() && !m_stopping.load()) {
        if (m_attached.load() == 0) {
            m_wake.wait(kIdleWaitMs);  // nothing to time: until a callback comes
            continue;
        }
        m_timerCallSignal(Infra::monotonicMilliseconds());
        m_wake.wait(kTickMs);
    }
}

}  // namespace Tou
}  // namespace Vornex
