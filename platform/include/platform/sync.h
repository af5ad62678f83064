// Locks and wake-up objects of the platform layer: a critical section that its
// owner may re-enter, auto- and manual-reset events, and a counting semaphore.
// Time-outs are measured on the monotonic clock.
#pragma once

#include <pthread.h>

namespace vxplat {

// Re-entrant by the owning thread; each enter needs its leave.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter();
    bool tryEnter();
    void leave();

private:
    pthread_mutex_t m_mutex;
};

// Wait time meaning "no limit".
constexpr int kInfinite = -1;

// A manual-reset event stays set until reset; an auto-reset one wakes one
// waiter and clears itself.
class Event {
public:
    explicit Event(bool manualReset, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // True when the event was (or became) set within timeoutMs.
    bool wait(int timeoutMs);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_signalled;
    const bool m_manualReset;
};

class Semaphore {
public:
    Semaphore(long initialCount, long maximumCount);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // True when a count was taken within timeoutMs.
    bool wait(int timeoutMs);
    // False, and nothing changed, when the count would pass the maximum.
    bool release();

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    long m_count;
    const long m_maximum;
};

}  // namespace vxplat
