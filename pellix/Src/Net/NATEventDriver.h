#pragma once
// The NAT event driver: a named thread that calls its tick callbacks every
// 10 ms with the monotonic time in milliseconds. Every STUN client and ICE
// agent owns one and does all its work on it.
#include <cstdint>
#include <list>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace DAZEzaruz {

// Called with the current monotonic time in ms; true keeps it attached,
// false detaches it (there is no other way to detach).
typedef Utils::TDelegate<bool(uint64_t)> TickHandler;

// The loop both drivers share: ticks in attachment order, then 10 ms sleep.
class CNATTickLoop : public Infra::CThread {
public:
    static constexpr int kPeriodMs = 10;

    // Appends a tick callback; from another thread it waits for the current
    // walk to end.
    void attach(const TickHandler &tick);

protected:
    explicit CNATTickLoop(const char *name);
    // Stops the thread, then drops the callbacks.
    ~CNATTickLoop() override;
    void threadProc() override;
    void stopThread();

private:
    Infra::CMutex m_lock;
    std::list<TickHandler> m_ticks;
};

class CNATEventDriver : public CNATTickLoop {
public:
    CNATEventDriver();
    // Starts the thread when it is stopped; false when it cannot be created.
    bool start();
    // Returns when the thread has ended (at once when called on it).
    void stop();
};

// A process-wide driver, started on first use. Its exit handler (process
// exit or library unload) stops and joins the thread and frees the driver;
// instance() answers null after that.
class CNATEventDriverInstance : public CNATTickLoop {
public:
    static CNATEventDriverInstance *instance();
    // Guards the creation; built by the library's load table.
    static Infra::CMutex &creationLock();

private:
    CNATEventDriverInstance();
    static void releaseAtExit();
};

}  // namespace DAZEzaruz
}  // namespace Vornex
