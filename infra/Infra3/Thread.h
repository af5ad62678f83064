// CThread: base of every worker thread. A subclass implements threadProc,
// which loops while looping() is true; the owner starts it with createThread
// and stops it with destroyThread (from another thread this waits for the
// thread to leave). Priority 0..127, lower is more urgent, 64 normal; policy 1
// real-time. A priority the OS refuses is logged and the thread runs anyway.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Infra {

class CThread {
public:
    // name: at most 31 characters are kept (the OS shows the first 15);
    // null gives "Nonamed".
    explicit CThread(const char* name, int priority = 64, int policy = 0, int stackSize = 0);
    // Stops the thread if it loops and waits for it to end. Never call it
    // from the thread itself.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // False (with a warning) while the thread still runs, or when the OS
    // refuses to start it.
    bool createThread();
    // Clears the loop flag; from another thread waits until the thread has
    // left. False (with a warning) when already stopped or destroyed.
    bool destroyThread();
    // Waits until a stopped thread has left and releases its OS thread
    // (a join), so that none of its code runs any more. False from the
    // thread itself or while it still loops.
    bool joinThread();

    bool isStopped() const;
    bool looping() const;
    // The running thread's id, -1 before it runs.
    int threadId() const;
    const char* threadName() const;
    void setThreadName(const char* name);

    // Watchdog deadline: now + ms, or none for 0.
    void setTimeout(int ms);
    void setTimeout(int ms, uint64_t now);
    uint64_t timeoutDeadline() const;

    static int currentThreadId();
    static void sleep(int ms);

    struct Internal;

protected:
    virtual void threadProc() = 0;

private:
    Internal* m_internal;
};

// The OS priority level (vxplat::ThreadPriorityLevel) for a priority and policy.
int mapThreadPriority(int priority, int policy);

}  // namespace Infra
}  // namespace Vornex
