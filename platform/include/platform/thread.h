// Threads of the platform layer: start with a name and stack size, wait for
// the end with a time-out, thread ids, best-effort priorities.
#pragma once

#include <memory>
#include <string>

namespace vxplat {

using ThreadEntry = unsigned (*)(void* arg);

// Owns one started thread the way a thread handle does: it can be waited on
// and closed; closing never stops the thread (a thread still running is
// detached and frees its own resources when it ends).
class ThreadHandle {
public:
    ThreadHandle() = default;
    ~ThreadHandle() { close(); }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    bool valid() const { return m_state != nullptr; }
    // True when the thread has ended within timeoutMs (kInfinite: no limit).
    bool wait(int timeoutMs);
    // True when the thread has ended (its entry returned).
    bool finished() const;
    void close();

    struct State;

private:
    friend bool startThread(ThreadHandle&, ThreadEntry, void*, int, const char*);
    std::shared_ptr<State> m_state;
};

// Starts entry(arg) on a new thread whose OS name is the first 15 characters
// of name. Returns false (lastOsError() tells why) when the OS refuses. A
// handle still open in `out` is closed first.
bool startThread(ThreadHandle& out, ThreadEntry entry, void* arg, int stackSize, const char* name);

// OS id of the calling thread.
int currentThreadId();

// Threads the libraries start (startThread, the transport's own) mark
// themselves, so that a call made on one of them from a caller's callback
// can tell it is not on a thread of the caller.
void markLibraryThread();
bool onLibraryThread();

// The OS name of the calling thread (at most 15 characters).
std::string currentThreadName();

// The seven thread priority levels the rest of the system speaks in.
enum ThreadPriorityLevel {
    ThreadPriorityIdle = -15,
    ThreadPriorityLowest = -2,
    ThreadPriorityBelowNormal = -1,
    ThreadPriorityNormal = 0,
    ThreadPriorityAboveNormal = 1,
    ThreadPriorityHighest = 2,
    ThreadPriorityTimeCritical = 15,
};

// Best effort: moves the calling thread's nice value relative to the one it
// started with. Raising the priority needs privileges; false (with
// lastOsError()) when the OS refuses.
bool setCurrentThreadPriority(int level);

}  // namespace vxplat
