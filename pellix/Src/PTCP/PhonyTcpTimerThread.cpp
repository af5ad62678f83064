#include "PTCP/PhonyTcpTimerThread.h"

#include <algorithm>

#include "PTCP/ChannelLog.h"
#include "PTCP/ProcessThread.h"

namespace Vornex {
namespace Tou {

namespace {

ProcessThread<CPhonyTcpTimer> g_timer{{nullptr}, &CPhonyTcpTimer::creationLock, {false}};
constexpr int kIdleWaitMs = 1000;

// The timer whose pass runs on this thread: its callbacks' dueBy need no wake.
thread_local const CPhonyTcpTimer* t_passing = nullptr;

}  // namespace

Infra::CMutex& CPhonyTcpTimer::creationLock() {
    static Infra::CMutex lock;
    return lock;
}

CPhonyTcpTimer* CPhonyTcpTimer::instance() {
    return g_timer.get([] { return new CPhonyTcpTimer(); }, &CPhonyTcpTimer::stop, "CPhonyTcpTimer atexit failed\n");
}

void CPhonyTcpTimer::processDueBy(uint64_t dueMs) {
    // Never creates the timer: an engine without one has no callback to run.
    if (CPhonyTcpTimer* timer = g_timer.instance.load(std::memory_order_acquire)) timer->dueBy(dueMs);
}

CPhonyTcpTimer::CPhonyTcpTimer(IPtcpClock* clock)
    : CThread("Phony Tcp Timer", 64, 0, 0),
      m_clock(clock ? clock : monotonicPtcpClock()),
      m_realTime(clock == nullptr || clock == monotonicPtcpClock()),
      m_timerCallSignal(kTimerSlots) {}

CPhonyTcpTimer::~CPhonyTcpTimer() {
    if (!isStopped()) {
        wakeToStop();
        destroyThread();
        joinThread();
    }
    CHANNEL_LOG(2, "Stop CPhonyTcpTimer\n");
}

bool CPhonyTcpTimer::attach(const TimerProc& proc) {
    Infra::CMutexGuard guard(m_tickLock);
    int ret = m_timerCallSignal.attach(proc, Infra::TSignal1<uint64_t>::modeFirstFree);
    if (ret < 0) {
        CHANNEL_LOG(1, "TimerCallSignal attach failed, ret: %d\n", ret);
        return false;
    }
    m_attached.fetch_add(1);
    dueBy(0);  // the new callback says when it is due at its first pass
    m_wake.set();  // the thread may wait for its first callback
    return true;
}

// Waits only while this callback runs, not for the other channels' ones.
bool CPhonyTcpTimer::detach(const TimerProc& proc) {
    Infra::CMutexGuard guard(m_tickLock);
    if (m_timerCallSignal.detach(proc, true) < 0) return false;
    m_attached.fetch_sub(1);
    return true;
}

void CPhonyTcpTimer::dueBy(uint64_t dueMs) {
    uint64_t planned = m_nextPassMs.load();
    while (dueMs < planned) {
        if (m_nextPassMs.compare_exchange_weak(planned, dueMs)) {
            // A pass in progress reads the new time when it ends.
            if (t_passing != this) m_wake.set();
            return;
        }
    }
}

void CPhonyTcpTimer::wake() { m_wake.set(); }

void CPhonyTcpTimer::wakeToStop() {
    m_stopping.store(true);
    m_wake.set();
}

void CPhonyTcpTimer::stop() { g_timer.release("Stop CPhonyTcpTimer\n"); }

int CPhonyTcpTimer::waitMs(uint64_t restMs) const {
    if (!m_realTime) return vxplat::kInfinite;
    return static_cast<int>(std::min(restMs, kMaxRestMs));
}

void CPhonyTcpTimer::threadProc() {
    t_passing = this;
    bool passed = false;
    uint64_t lastPass = 0;
    // The signal releases its own lock around each callback and marks it
    // running, so no lock is held across all the channels' callbacks.
    for (;;) {
        // A wake set before this point is for something the reads below
        // see; one set after it ends the wait below.
        m_wake.reset();
        if (!looping() || m_stopping.load()) break;
        if (m_attached.load() == 0) {
            m_wake.wait(kIdleWaitMs);  // nothing to time: until a callback comes
            continue;
        }
        uint64_t now = m_clock->nowMs();
        if (passed) {
            uint64_t planned = m_nextPassMs.load();
            uint64_t next = std::max(planned, lastPass + kTickMs);
            if (now < next) {
                m_rests.fetch_add(1);
                m_restingAt.store(now);
                m_wake.wait(waitMs(next - now));
                continue;
            }
            if (planned >= lastPass + kMaxRestMs) m_fullRests.fetch_add(1);
        }
        // Set before the callbacks: a due time told before this store is
        // seen by its callback's own answer in this pass, one told after it
        // lowers the store.
        m_nextPassMs.store(now + kMaxRestMs);
        m_timerCallSignal(now);
        m_passes.fetch_add(1);
        lastPass = now;
        passed = true;
    }
    t_passing = nullptr;
}

}  // namespace Tou
}  // namespace Vornex
