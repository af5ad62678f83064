#include "Infra3/Thread.h"

#include "Infra3/ExitReleased.h"

#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"
#include "Infra3/ThreadLocal.h"
#include "Infra3/Time.h"
#include "Infra3/TouLog.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace Vornex {
namespace Infra {

namespace {
constexpr size_t kNameSize = 32;
}

struct CThread::Internal {
    vxplat::ThreadHandle handle;
    std::atomic<int> running{0};
    int policy = 0;
    int priority = 64;
    int stackSize = 0;
    std::atomic<int> threadId{-1};
    char name[kNameSize] = {0};
    Internal* newer = nullptr;
    Internal* older = nullptr;
    std::atomic<uint64_t> deadline{0};
    std::atomic<bool> looping{false};
    std::atomic<bool> destroying{false};
    CThread* owner = nullptr;
    CMutex lock;  // guards the flags and the name

    // A nested class may call the owner's protected thread body.
    void runOwner() { owner->threadProc(); }
};

namespace {

// The process-wide list of running threads, newest first.
class ThreadManagerInternal {
public:
    void add(CThread::Internal* block) {
        CMutexGuard guard(m_lock);
        block->newer = nullptr;
        block->older = m_newest;
        if (m_newest != nullptr) m_newest->newer = block;
        m_newest = block;
    }

    void remove(CThread::Internal* block) {
        CMutexGuard guard(m_lock);
        if (block->newer != nullptr)
            block->newer->older = block->older;
        else if (m_newest == block)
            m_newest = block->older;
        if (block->older != nullptr) block->older->newer = block->newer;
        block->newer = block->older = nullptr;
    }

private:
    CMutex m_lock;
    CThread::Internal* m_newest = nullptr;
};

// Built by the first CThread's constructor, so it is released after every
// process-wide thread object, whose exit handlers stop their threads; a
// thread still leaving after the release is simply not listed.
TExitReleased<ThreadManagerInternal> g_threadManager;

// Exit handlers run in the reverse order of registration, and each shared
// object registers its release when it is first built. What any thread body
// reaches through this layer (the logger and its outputs, the touLog slot,
// the last-error slot) is therefore built before the thread object exists:
// a process-wide thread object's exit handler, registered after its
// construction, then stops the thread before any of them is released. Built
// lazily instead, by a thread's first line, the logger would be released
// while that thread still logged through it.
void prepareThreadSharedState() {
    g_threadManager.get();
    prepareLogger();
    prepareTouLog();
    getLastError();
}

void listThread(CThread::Internal* block) {
    if (ThreadManagerInternal* manager = g_threadManager.get()) manager->add(block);
}

void unlistThread(CThread::Internal* block) {
    if (ThreadManagerInternal* manager = g_threadManager.get()) manager->remove(block);
}

void copyName(char (&target)[kNameSize], const char* name) {
    std::strncpy(target, name != nullptr ? name : "Nonamed", kNameSize - 1);
    target[kNameSize - 1] = '\0';
}

unsigned internalThreadBody(void* raw) {
    CThread::Internal* in = static_cast<CThread::Internal*>(raw);
    {
        CMutexGuard guard(in->lock);
        in->running = 1;
        in->threadId = vxplat::currentThreadId();
    }
    listThread(in);

    if (!vxplat::setCurrentThreadPriority(mapThreadPriority(in->priority, in->policy)))
        INFRA_LOG_WARN("this:%p thread:%s priority:%d refused by the system, errno:%d, runs at its default\n",
                       static_cast<void*>(in->owner), in->name, in->priority, vxplat::lastOsError());
    int stackMark = 0;
    INFRA_LOG_TRACE("ThreadBody Enter name:%s, id:%d, prior:%s%d, stack:%p\n", in->name, in->threadId.load(),
                    in->policy == 1 ? "R" : "N", in->priority, static_cast<void*>(&stackMark));
    in->runOwner();
    INFRA_LOG_TRACE("ThreadBody leave name:%s, id:%d \n", in->name, in->threadId.load());

    unlistThread(in);
    in->looping = false;
    in->running = 0;  // from here on the block may be freed by the owner
    return 0;
}

// Leaves the block's lock and logs the warning (this, thread name, ...);
// always false, the answer to a refused start or stop.
bool leaveRefusing(CThread::Internal* in, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool leaveRefusing(CThread::Internal* in, const char* fmt, ...) {
    in->lock.leave();
    if (getLogLevel() >= logLevelWarn) {
        va_list args;
        va_start(args, fmt);
        vlogPrint(logLevelWarn, "Unknown", "Unknown", "", 0, "", fmt, args);
        va_end(args);
    }
    return false;
}

const char* const kStillRunning = "this:%p CThread::CreateThread() thread:%s is still running!\n";

}  // namespace

int mapThreadPriority(int priority, int policy) {
    if (policy == 1) return vxplat::ThreadPriorityTimeCritical;
    const int v = (30 - 30 * priority) / 126 + 15;
    if (v <= -15) return vxplat::ThreadPriorityIdle;
    if (v <= -2) return vxplat::ThreadPriorityLowest;
    if (v == -1) return vxplat::ThreadPriorityBelowNormal;
    if (v == 0) return vxplat::ThreadPriorityNormal;
    if (v >= 15) return vxplat::ThreadPriorityTimeCritical;
    if (v >= 2) return vxplat::ThreadPriorityHighest;
    return vxplat::ThreadPriorityAboveNormal;
}

CThread::CThread(const char* name, int priority, int policy, int stackSize) : m_internal(new Internal) {
    prepareThreadSharedState();
    m_internal->priority = priority;
    m_internal->policy = policy;
    m_internal->stackSize = stackSize;
    m_internal->owner = this;
    copyName(m_internal->name, name);
}

CThread::~CThread() {
    Internal* in = m_internal;
    if (in->looping) destroyThread();
    uint64_t passes = 0;
    while (in->running && !in->handle.finished()) {
        vxplat::sleepMs(1);
        if (++passes % 100 == 0 && getLogLevel() >= logLevelDebug)
            logPrint(logLevelDebug, "Unknown", "Unknown", "", 0, "",
                     "this:%p CThread::~CThread:%s wait for thread over, times:%llu\n", static_cast<void*>(this),
                     in->name, static_cast<unsigned long long>(passes));
    }
    in->handle.close();
    delete in;
    m_internal = nullptr;
}

bool CThread::createThread() {
    Internal* in = m_internal;
    in->lock.enter();
    if (in->looping) return leaveRefusing(in, kStillRunning, static_cast<void*>(this), in->name);
    in->handle.close();
    // A previous run may still be leaving the body.
    while (in->running && !in->looping) {
        in->lock.leave();
        vxplat::sleepMs(1);
        in->lock.enter();
    }
    if (in->looping) return leaveRefusing(in, kStillRunning, static_cast<void*>(this), in->name);
    in->looping = true;
    in->threadId = -1;
    in->destroying = false;
    in->deadline = 0;
    if (!vxplat::startThread(in->handle, internalThreadBody, in, in->stackSize, in->name)) {
        const int error = vxplat::lastOsError();
        in->looping = false;
        in->lock.leave();
        INFRA_LOG_ERROR("this:%p create thread failed, errno:%d\n", static_cast<void*>(this), error);
        return false;
    }
    // The body takes the lock before it runs, so it cannot have ended yet.
    in->running = in->looping ? 1 : 0;
    in->lock.leave();
    return true;
}

bool CThread::destroyThread() {
    Internal* in = m_internal;
    in->lock.enter();
    if (in->destroying)
        return leaveRefusing(in, "this:%p CThread::DestroyThread() thread:%s has been destroyed!\n",
                             static_cast<void*>(this), in->name);
    if (!in->running && !in->looping)
        return leaveRefusing(in, "this:%p CThread::DestroyThread() thread:%s has exited!\n",
                             static_cast<void*>(this), in->name);
    in->looping = false;
    in->destroying = true;
    if (!in->handle.valid())
        return leaveRefusing(in, "this:%p CThread::DestroyThread() thread handle has been invalid!\n",
                             static_cast<void*>(this));
    in->lock.leave();
    // On its own thread: it leaves at its next loop test.
    if (vxplat::currentThreadId() == in->threadId) return true;
    while (in->running) {
        if (in->handle.wait(50)) break;  // ended
        if (!in->destroying) break;      // started again meanwhile
    }
    return true;
}

bool CThread::joinThread() {
    Internal* in = m_internal;
    if (in->looping || vxplat::currentThreadId() == in->threadId) return false;
    while (in->running && !in->handle.finished()) vxplat::sleepMs(1);
    in->lock.enter();
    in->handle.close();
    in->lock.leave();
    return true;
}

bool CThread::isStopped() const { return !m_internal->running && !m_internal->looping; }
bool CThread::looping() const { return m_internal->looping; }
int CThread::threadId() const { return m_internal->threadId; }

const char* CThread::threadName() const { return m_internal->name; }

void CThread::setThreadName(const char* name) {
    CMutexGuard guard(m_internal->lock);
    copyName(m_internal->name, name);
}

void CThread::setTimeout(int ms) { setTimeout(ms, ms != 0 ? monotonicMilliseconds() : 0); }

void CThread::setTimeout(int ms, uint64_t now) { m_internal->deadline = ms != 0 ? now + static_cast<uint64_t>(ms) : 0; }

uint64_t CThread::timeoutDeadline() const { return m_internal->deadline; }

int CThread::currentThreadId() { return vxplat::currentThreadId(); }
void CThread::sleep(int ms) { vxplat::sleepMs(ms); }

}  // namespace Infra
}  // namespace Vornex
