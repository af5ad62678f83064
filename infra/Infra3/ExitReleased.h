// TExitReleased<T>: a process-wide object built on first use and deleted by
// an exit handler of the module that holds it (at process exit, or when the
// shared library is unloaded). After the release get() answers null, so
// late callers can take a plain path instead of touching freed memory.
//
//   TExitReleased<Printer> g_printer;        // namespace scope: constant-initialised
//   if (Printer* p = g_printer.get()) ...    // builds it on the first call
//
// The holder itself has no constructor or destructor to run, so it can be
// used at any time during load and unload.
#pragma once

#include <atomic>
#include <mutex>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dsoHandle);
extern "C" void* __dso_handle;

namespace Vornex {
namespace Infra {

namespace exitdetail {
static inline void runPlainHandler(void* handler) { reinterpret_cast<void (*)()>(handler)(); }
}  // namespace exitdetail

// atexit bound to the calling module: the handler runs when this module is
// released, at dlclose for a shared library, at exit for a program. Use it
// instead of atexit inside the libraries: a tool that intercepts atexit (the
// thread sanitizer does) registers the handler for process exit, when an
// unloaded library's code and threads would long be gone. 0 on success.
// Internal linkage on purpose: each module's copy names its own handle.
static inline int atModuleExit(void (*handler)()) {
    return __cxa_atexit(&exitdetail::runPlainHandler, reinterpret_cast<void*>(handler), &__dso_handle);
}

template <class T>
class TExitReleased {
public:
    constexpr TExitReleased() = default;

    T* get() {
        T* object = m_object.load(std::memory_order_acquire);
        if (object != nullptr || m_released.load(std::memory_order_acquire)) return object;
        std::lock_guard<std::mutex> guard(m_buildLock);
        object = m_object.load(std::memory_order_acquire);
        if (object == nullptr && !m_released.load(std::memory_order_acquire)) {
            object = new T;
            m_object.store(object, std::memory_order_release);
            // Registered by this module, so an unload runs it too.
            __cxa_atexit(&TExitReleased::release, this, &__dso_handle);
        }
        return object;
    }

    bool released() const { return m_released.load(std::memory_order_acquire); }

private:
    static void release(void* self) {
        TExitReleased* holder = static_cast<TExitReleased*>(self);
        holder->m_released.store(true, std::memory_order_release);
        delete holder->m_object.exchange(nullptr, std::memory_order_acq_rel);
    }

    std::atomic<T*> m_object{nullptr};
    std::atomic<bool> m_released{false};
    std::mutex m_buildLock;
};

}  // namespace Infra
}  // namespace Vornex
