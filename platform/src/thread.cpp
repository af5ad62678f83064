/*
 * Starts threads, lets their owner wait for them or let them go, and keeps per-thread facts such
 * as the id and the library mark. startThread() creates a state shared by the handle and the new
 * thread; trampoline() runs the entry and then sets the state's event, which wait(), finished()
 * and close() read. Because both sides hold a share, the handle may be closed while the thread
 * still runs.
 */
#include "platform/thread.h"

#include "platform/sync.h"

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vxplat {

struct ThreadHandle::State {
    pthread_t thread{};
    // Manual-reset, so that looking at it in finished() or close() does not use up the signal for
    // a later wait.
    Event done{true};
};

namespace {

struct StartArgs {
    std::shared_ptr<ThreadHandle::State> state;
    ThreadEntry entry;
    void* arg;
    char osName[16];
};

void* trampoline(void* raw) {
    StartArgs* args = static_cast<StartArgs*>(raw);
    markLibraryThread();
    pthread_setname_np(pthread_self(), args->osName);
    args->entry(args->arg);
    // Must come before the delete, which may release the last share of the state.
    args->state->done.set();
    delete args;  // drops this thread's share of the state
    return nullptr;
}

}  // namespace

bool ThreadHandle::wait(int timeoutMs) { return m_state == nullptr || m_state->done.wait(timeoutMs); }

bool ThreadHandle::finished() const { return m_state == nullptr || m_state->done.wait(0); }

void ThreadHandle::close() {
    if (m_state == nullptr) return;
    // Each thread is joined or detached exactly once, so its resources are released; the event
    // decides which, so close() does not wait for a running entry.
    if (m_state->done.wait(0))
        pthread_join(m_state->thread, nullptr);  // it is only returning now
    else
        pthread_detach(m_state->thread);
    m_state.reset();
}

bool startThread(ThreadHandle& out, ThreadEntry entry, void* arg, int stackSize, const char* name) {
    // The previous thread is let go first, so after a failed start the handle is empty.
    out.close();
    auto state = std::make_shared<ThreadHandle::State>();
    StartArgs* args = new StartArgs{state, entry, arg, {}};
    // At most 15 characters are copied into the zeroed array, which keeps the terminator; Linux
    // refuses longer thread names.
    std::strncpy(args->osName, name != nullptr ? name : "", sizeof(args->osName) - 1);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize > 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(static_cast<size_t>(stackSize), PTHREAD_STACK_MIN));
    const int rc = pthread_create(&state->thread, &attr, trampoline, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never ran, so the arguments are still ours to free; on success trampoline()
        // owns them.
        delete args;
        errno = rc;
        return false;
    }
    out.m_state = std::move(state);
    return true;
}

namespace {

// The id is asked for on every recursive-lock entry: one system call each
// time is measurable on the data path, so each thread keeps its own. A
// forked child's thread is a new one: the handler clears the copy it got.
thread_local int t_threadId = 0;
thread_local bool t_libraryThread = false;

void forgetThreadIdInChild() { t_threadId = 0; }

}  // namespace

int currentThreadId() {
    if (t_threadId == 0) {
        // A function-local static, so the handler is registered once for the process, not once per
        // thread.
        static const bool forkHandled = pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild) == 0;
        (void)forkHandled;
        t_threadId = static_cast<int>(syscall(SYS_gettid));
    }
    return t_threadId;
}

void markLibraryThread() { t_libraryThread = true; }

bool onLibraryThread() { return t_libraryThread; }

std::string currentThreadName() {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

bool setCurrentThreadPriority(int level) {
    int step = 0;
    switch (level) {
        case ThreadPriorityIdle: step = 19; break;
        case ThreadPriorityLowest: step = 10; break;
        case ThreadPriorityBelowNormal: step = 5; break;
        case ThreadPriorityNormal: return true;
        case ThreadPriorityAboveNormal: step = -5; break;
        case ThreadPriorityHighest: step = -10; break;
        default: step = -15; break;  // time-critical and anything above
    }
    const id_t tid = static_cast<id_t>(currentThreadId());
    // -1 is also a valid nice value, so only errno can tell it from a failure.
    errno = 0;
    const int inherited = getpriority(PRIO_PROCESS, tid);
    if (inherited == -1 && errno != 0) return false;
    // With a nice value of 12, ThreadPriorityLowest would give 22, which is held at 19.
    const int nice = std::clamp(inherited + step, -20, 19);
    return setpriority(PRIO_PROCESS, tid, nice) == 0;
}

}  // namespace vxplat
