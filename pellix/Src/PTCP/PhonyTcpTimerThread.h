// CPhonyTcpTimer: the process-wide "Phony Tcp Timer" thread. About every
// 10 ms it calls every attached callback with the monotonic time in ms. No
// lock is held across the pass: a detach waits only for its own callback.
#pragma once

#include <cstdint>

#include "Infra3/Mutex.h"
#include "Infra3/SignalTemplate.h"
#include "Infra3/Thread.h"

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

private:
    CPhonyTcpTimer();
    ~CPhonyTcpTimer() override;
    friend struct ProcessThread<CPhonyTcpTimer>;
    void threadProc() override;

    Infra::TSignal1<uint64_t> m_timerCallSignal;
    Infra::CMutex m_tickLock;
};

}  // namespace Tou
}  // namespace Vornex
