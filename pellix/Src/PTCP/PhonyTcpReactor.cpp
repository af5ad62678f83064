#include "PTCP/PhonyTcpReactor.h"

#include "PTCP/ChannelLog.h"
#include "PTCP/PhonyTcpTransport.h"
#include "PTCP/ProcessThread.h"

namespace Vornex {
namespace Tou {

namespace {

ProcessThread<CPhonyTcpReactor> g_reactor{{nullptr}, &CPhonyTcpReactor::creationLock, {false}};

}  // namespace

Infra::CMutex& CPhonyTcpReactor::creationLock() {
    static Infra::CMutex lock;
    return lock;
}

CPhonyTcpReactor* CPhonyTcpReactor::instance() {
    return g_reactor.get([] { return new CPhonyTcpReactor(); }, &CPhonyTcpReactor::stop, "CPhonyTcpReactor atexit failed\n");
}

CPhonyTcpReactor::CPhonyTcpReactor() : CThread("Phony Tcp Reactor", 64, 0, 0), m_reactor(createReactor(2)) {}

CPhonyTcpReactor::~CPhonyTcpReactor() {
    if (!isStopped()) destroyThread();
    CHANNEL_LOG(2, "Stop CPhonyTcpReactor\n");
}

int CPhonyTcpReactor::registerHandler(int fd, const FdHandler& handler) { return m_reactor->registFd(fd, handler); }

int CPhonyTcpReactor::removeHandler(int fd) { return m_reactor->unregistFd(fd); }

int CPhonyTcpReactor::registerWriteHandler(int fd, const FdHandler& handler) {
    return m_reactor->registWriteFd(fd, handler);
}

int CPhonyTcpReactor::removeReadHandler(int fd) { return m_reactor->unregistReadFd(fd); }

void CPhonyTcpReactor::stop() { g_reactor.release("Stop CPhonyTcpReactor\n"); }

void CPhonyTcpReactor::wakeToStop() {
    m_stopping.store(true);
    m_reactor->wake();
}

// Waits until a socket is readable (or writable, when asked): a socket registered meanwhile counts at
// once, and nothing needs a turn of the loop without one.
void CPhonyTcpReactor::threadProc() {
    while (looping() && !m_stopping.load()) {
        timeval timeout{1, 0};
        m_reactor->dispatch(&timeout);
    }
    releaseThreadRecvBatch();
}

}  // namespace Tou
}  // namespace Vornex
