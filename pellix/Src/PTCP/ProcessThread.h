// The life of the two process-wide PTCP threads: built and started on first
// use under a lock of their own, stopped by an exit handler (which runs at
// process exit, or at unload when the code lives in a shared library) before
// the objects their callbacks use are gone, and never freed.
#pragma once

#include <atomic>
#include <cstdlib>

#include "Infra3/Mutex.h"
#include "PTCP/ChannelLog.h"

namespace Vornex {
namespace Tou {

template <class T>
struct ProcessThread {
    std::atomic<T*> instance{nullptr};
    Infra::CMutex* creationLock = new Infra::CMutex();  // outlives every exit handler

    // make() builds the object; exitHandler stops it.
    template <class Make>
    T* get(Make make, void (*exitHandler)(), const char* atexitFailed) {
        T* object = instance.load(std::memory_order_acquire);
        if (object != nullptr) return object;
        Infra::CMutexGuard guard(*creationLock);
        object = instance.load(std::memory_order_relaxed);
        if (object == nullptr) {
            object = make();
            object->createThread();
            instance.store(object, std::memory_order_release);
            if (atexit(exitHandler) != 0) CHANNEL_LOG(1, "%s", atexitFailed);
        }
        return object;
    }

    void stop(const char* stopped) {
        T* object = instance.load(std::memory_order_acquire);
        if (object == nullptr || object->isStopped()) return;
        object->destroyThread();
        object->joinThread();
        CHANNEL_LOG(2, "%s", stopped);
    }
};

}  // namespace Tou
}  // namespace Vornex
