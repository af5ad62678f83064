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

void CPhonyTcpReactor::stop() { g_reactor.release("Stop CPhonyTcpReactor\n"); }

void CPhonyTcpReactor::threadProc() {
    while (looping()) {
        timeval timeout{0, 10000};
        m_reactor->dispatch(&timeout);
    }
    releaseThreadRecvBatch();
}

}  // namespace Tou
}  // namespace Vornex
