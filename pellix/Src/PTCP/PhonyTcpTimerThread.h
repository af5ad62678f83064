// CPhonyTcpTimer: the process-wide "Phony Tcp Timer" thread. It calls every
// attached callback with the time in ms, then rests until the earliest time
// any of them said it has something due (dueBy), at least kTickMs after the
// pass and at most kMaxRestMs; with none attached it waits until one is. No
// lock is held across the pass: a detach waits only for its own callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "Infra3/Mutex.h"
#include "Infra3/SignalTemplate.h"
#include "Infra3/Thread.h"
#include "PTCP/PtcpClock.h"
#include "platform/sync.h"

namespace Vornex {
namespace Tou {

template <class T>
struct ProcessThread;

class CPhonyTcpTimer : public Infra::CThread {
public:
    typedef Infra::TSignal1<uint64_t>::Proc TimerProc;
    static constexpr int kTimerSlots = 512;
    // Passes start at least kTickMs apart (the granularity of every
    // deadline), and at most kMaxRestMs apart while callbacks are attached:
    // a due time nobody told costs at most that delay, never a lost deadline.
    static constexpr uint64_t kTickMs = 10;
    static constexpr uint64_t kMaxRestMs = 1000;

    // Created and started on first use. Its exit handler stops and joins the
    // thread at process exit or library unload and frees the timer; null
    // from then on.
    static CPhonyTcpTimer* instance();
    // Guards the creation; built by the library's load table.
    static Infra::CMutex& creationLock();
    // dueBy on the process's timer when it runs; nothing otherwise.
    static void processDueBy(uint64_t dueMs);

    // A timer of its own (tests). Started with createThread(). On a clock
    // other than the monotonic one it never waits for time to pass: it looks
    // at its clock again only when woken (dueBy, wake, attach).
    explicit CPhonyTcpTimer(IPtcpClock* clock = nullptr);
    // Stops and joins the thread if it still runs.
    ~CPhonyTcpTimer() override;

    // False (logged) when the callback is empty, already attached or finds
    // no free slot. A new callback gets a pass soon (kTickMs after the last).
    bool attach(const TimerProc& proc);
    // Waits while that callback runs; afterwards it is not called again.
    bool detach(const TimerProc& proc);
    // Something falls due at dueMs on the timer's clock. Any thread, under
    // any lock (it takes none but the wake event's): one atomic compare, and
    // a wake only when that is before the planned pass. Callbacks call it
    // during a pass to say when they are due next.
    void dueBy(uint64_t dueMs);
    // Makes the thread look at its clock again (a test that stepped it).
    void wake();
    // Passes made so far, and those of them that came after a whole
    // kMaxRestMs with nothing told due sooner (tests count them).
    uint64_t passes() const { return m_passes.load(); }
    uint64_t fullRests() const { return m_fullRests.load(); }
    // Rests begun so far, and the clock time the last one was decided at
    // (tests wait for the thread to have looked at a stepped clock).
    uint64_t rests() const { return m_rests.load(); }
    uint64_t restingAt() const { return m_restingAt.load(); }
    static void stop();
    // Ends the thread's wait: it leaves its loop.
    void wakeToStop();

private:
    friend struct ProcessThread<CPhonyTcpTimer>;
    void threadProc() override;
    // How long the thread waits for a pass planned restMs ahead.
    int waitMs(uint64_t restMs) const;

    IPtcpClock* m_clock;
    const bool m_realTime;
    Infra::TSignal1<uint64_t> m_timerCallSignal;
    Infra::CMutex m_tickLock;
    std::atomic<int> m_attached{0};
    std::atomic<bool> m_stopping{false};
    // When the next pass starts: lowered by dueBy, set anew by each pass.
    std::atomic<uint64_t> m_nextPassMs{0};
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_fullRests{0};
    std::atomic<uint64_t> m_rests{0};
    std::atomic<uint64_t> m_restingAt{0};
    vxplat::Event m_wake{false};
};

}  // namespace Tou
}  // namespace Vornex
