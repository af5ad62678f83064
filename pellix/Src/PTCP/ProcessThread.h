// The life of the two process-wide PTCP threads: built and started on first
// use under a creation lock of their own (built by the library's load table);
// their exit handler (which runs at process exit, or at unload when the code
// lives in a shared library) stops and joins the thread before the objects
// its callbacks use are gone, and frees it. From then on get() answers null:
// transports still open at exit (released later, with the channel registry)
// find no thread to leave, and no thread is started again during exit.
#pragma once

#include <atomic>
#include <cstdlib>

#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"
#include "PTCP/ChannelLog.h"

namespace Vornex {
namespace Tou {

template <class T>
struct ProcessThread {
    std::atomic<T*> instance;
    Infra::CMutex& (*creationLock)();
    std::atomic<bool> released;

    // make() builds the object; exitHandler stops it.
    template <class Make>
    T* get(Make make, void (*exitHandler)(), const char* atexitFailed) {
        T* object = instance.load(std::memory_order_acquire);
        if (object != nullptr || released.load()) return object;
        Infra::CMutexGuard guard(creationLock());
        object = instance.load(std::memory_order_relaxed);
        if (object == nullptr && !released.load()) {
            object = make();
            object->createThread();
            instance.store(object, std::memory_order_release);
            if (Infra::atModuleExit(exitHandler) != 0) CHANNEL_LOG(1, "%s", atexitFailed);
        }
        return object;
    }

    // The exit handler's work; safe to call more than once.
    void release(const char* stopped) {
        released.store(true);
        T* object = instance.exchange(nullptr, std::memory_order_acq_rel);
        if (object == nullptr) return;
        if (!object->isStopped()) {
            object->wakeToStop();  // it may be waiting for work without limit
            object->destroyThread();
            object->joinThread();
            CHANNEL_LOG(2, "%s", stopped);
        }
        delete object;
    }
};

}  // namespace Tou
}  // namespace Vornex
