#include "PTCP/PhonyTcpTimerThread.h"

#include "Infra3/Time.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/ProcessThread.h"

namespace Vornex {
namespace Tou {

namespace {

ProcessThread<CPhonyTcpTimer> g_timer{{nullptr}, &CPhonyTcpTimer::creationLock, {false}};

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
    return true;
}

// Waits only while this callback runs, not for the other channels' ones.
bool CPhonyTcpTimer::detach(const TimerProc& proc) {
    Infra::CMutexGuard guard(m_tickLock);
    return m_timerCallSignal.detach(proc, true) >= 0;
}

void CPhonyTcpTimer::stop() { g_timer.release("Stop CPhonyTcpTimer\n"); }

void CPhonyTcpTimer::threadProc() {
    // The signal releases its own lock around each callback and marks it
    // running, so no lock is held across all the channels' callbacks.
    while (looping()) {
        m_timerCallSignal(Infra::monotonicMilliseconds());
        Infra::CThread::sleep(10);
    }
}

}  // namespace Tou
}  // namespace Vornex
