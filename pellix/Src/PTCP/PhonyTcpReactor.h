// CPhonyTcpReactor: the process-wide "Phony Tcp Reactor" thread. It runs one
// select reactor for every PTCP socket and every TCP-relay channel socket;
// their read handlers run on it, under the reactor's lock.
#pragma once

#include "Infra3/Thread.h"
#include "Memory/SharedPtr.h"
#include "Net/TouReactor/ReactorImp.h"

namespace Vornex {
namespace Tou {

class CPhonyTcpReactor : public Infra::CThread {
public:
    // Created and started on first use; never freed. Its exit handler stops
    // the thread at process exit or library unload.
    static CPhonyTcpReactor* instance();

    int registerHandler(int fd, const FdHandler& handler);
    // Once it returns, the handler is not called again.
    int removeHandler(int fd);
    // Sockets being watched.
    int handlerCount() { return m_reactor->getFdCount(); }
    // Stops and joins the thread; safe to call more than once.
    static void stop();

private:
    CPhonyTcpReactor();
    ~CPhonyTcpReactor() override;
    void threadProc() override;

    Memory::SharedPtr<IReactorImp> m_reactor;
};

}  // namespace Tou
}  // namespace Vornex
