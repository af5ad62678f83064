// CPhonyTcpReactor: the process-wide "Phony Tcp Reactor" thread. It runs one
// select reactor for every PTCP socket and every TCP-relay channel socket;
// their read handlers (and a TCP-relay channel's write handler, while its
// queue holds bytes) run on it, under the reactor's lock.
#pragma once

#include <atomic>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "Memory/SharedPtr.h"
#include "Net/TouReactor/ReactorImp.h"

namespace Vornex {
namespace Tou {

template <class T>
struct ProcessThread;

class CPhonyTcpReactor : public Infra::CThread {
public:
    // Created and started on first use. Its exit handler stops and joins the
    // thread at process exit or library unload and frees the reactor; null
    // from then on.
    static CPhonyTcpReactor* instance();
    // Guards the creation; built by the library's load table.
    static Infra::CMutex& creationLock();

    int registerHandler(int fd, const FdHandler& handler);
    // Once it returns, neither of the fd's handlers is called again.
    int removeHandler(int fd);
    // Write interest for an fd: `handler` runs while the socket has room to
    // send, until it returns false (the read handler stays as it is).
    int registerWriteHandler(int fd, const FdHandler& handler);
    // Ends the read interest only.
    int removeReadHandler(int fd);
    // Sockets being watched.
    int handlerCount() { return m_reactor->getFdCount(); }
    // The exit handler: stops and joins the thread and frees the reactor;
    // safe to call more than once.
    static void stop();
    // Ends the thread's wait: it leaves its loop.
    void wakeToStop();

private:
    CPhonyTcpReactor();
    ~CPhonyTcpReactor() override;
    friend struct ProcessThread<CPhonyTcpReactor>;
    void threadProc() override;

    Memory::SharedPtr<IReactorImp> m_reactor;
    std::atomic<bool> m_stopping{false};
};

}  // namespace Tou
}  // namespace Vornex
