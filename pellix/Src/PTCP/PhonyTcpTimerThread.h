// CPhonyTcpTimer: the process-wide "Phony Tcp Timer" thread. About every
// 10 ms it calls every attached callback with the monotonic time in ms; with
// none attached it waits until one is. No lock is held across the pass: a
// detach waits only for its own callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "Infra3/Mutex.h"
#include "Infra3/SignalTemplate.h"
#include "Infra3/Thread.h"
#include "platform/sync.h"

namespace Vornex {
namespace Tou {

template <class T>
struct ProcessThread;

class CPhonyTcpTimer : public Infra::CThread {
public:
    typedef Infra::TSignal1<uint64_t>::Proc TimerProc;
    static constexpr int kTimerSlots = 512;

    // Created and started on first use. Its exit handler stops and joins the
    // thread at process exit or library unload and frees the timer; null
    // from then on.
    static CPhonyTcpTimer* instance();
    // Guards the creation; built by the library's load table.
    static Infra::CMutex& creationLock();

    // False (logged) when the callback is empty, already attached or finds
    // no free slot.
    bool attach(const TimerProc& proc);
    // Waits while that callback runs; afterwards it is not called again.
    bool detach(const TimerProc& proc);
    static void stop();
    // Ends the thread's wait: it leaves its loop.
    void wakeToStop();

private:
    CPhonyTcpTimer();
    ~CPhonyTcpTimer() override;
    friend struct ProcessThread<CPhonyTcpTimer>;
    void threadProc() override;

    Infra::TSignal1<uint64_t> m_timerCallSignal;
    Infra::CMutex m_tickLock;
    std::atomic<int> m_attached{0};
    std::atomic<bool> m_stopping{false};
    vxplat::Event m_wake{false};
};

}  // namespace Tou
}  // namespace Vornex
