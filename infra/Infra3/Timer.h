#pragma once
// Named one-shot and periodic timers. One manager thread ("TimerManager")
// ticks every 10 ms and hands each due timer to a pooled worker thread,
// which runs the callback. A timer's callback never runs twice at once: a
// periodic timer whose callback outlasts its period skips the missed periods;
// a one-shot timer that comes due while its previous callback still runs
// fires once that callback has returned.

#include "Utils/Delegate.h"

#include <cstdint>

namespace Vornex {
namespace Infra {

// Called with the parameter given to CTimer::start.
typedef Utils::TDelegate<void(unsigned long)> TimerCallback;

class CTimer {
public:
    // name: at most 31 characters are kept; workers carry it while they run
    // the callback.
    explicit CTimer(const char* name);
    // Stops the timer and waits for a callback running on another thread.
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Arms the timer to fire after delayMs, then every periodMs (0: once).
    // timeoutMs is the watchdog time given to the worker running the
    // callback (0: none). A timer due at once (delay 0) is handed to a
    // worker now: false when that cannot be done, because no worker is free
    // under the pool limit (the timer is then not armed) or because its
    // previous callback still runs (a periodic timer stays armed for its
    // next period).
    bool start(const TimerCallback& callback, unsigned delayMs, unsigned periodMs = 0,
               unsigned long parameter = 0, unsigned timeoutMs = 0);
    // Disarms the timer and waits until a callback running on another thread
    // has returned; from the timer's own callback it does not wait. True.
    bool stopAndWait();

    struct Internal;

private:
    Internal* m_internal;
};

class TimerManagerInternal;

// The timer service, made on first use.
class CTimerManager {
public:
    static CTimerManager* instance();

    // idleLimit: idle workers kept (above 0; -1 none); busyLimit: workers
    // running callbacks at once (above 0; 0 none). Both unlimited by default.
    void setPoolLimits(int idleLimit, int busyLimit);

private:
    CTimerManager();

    TimerManagerInternal* m_internal;
};

// The manager's clock in milliseconds; null brings back
// monotonicMilliseconds. Tests drive the timers through it.
typedef uint64_t (*TimerClock)();
void setTimerClock(TimerClock clock);
// The manager's clock now (what the installed TimerClock reads).
uint64_t timerClockMilliseconds();

} // namespace Infra
} // namespace Vornex
