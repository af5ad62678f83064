#include "Net/TouReactor/ReactorSelect.h"

#include <algorithm>
#include <vector>

#include "Net/NetLog.h"
#include "Net/SocketCall.h"
#include "platform/clock.h"

namespace Vornex {
namespace Tou {

using namespace DAZEzaruz;

Memory::SharedPtr<IReactorImp> createReactor(int /*type*/) {
    return Memory::SharedPtr<IReactorImp>(new ReactorSelect());
}

ReactorSelect::ReactorSelect()
    : m_maxFd(-1), m_master(new vxplat::WsaFdSet), m_working(new vxplat::WsaFdSet) {
    vxplat::wsaFdZero(m_master.get());
    vxplat::wsaFdZero(m_working.get());
}

ReactorSelect::~ReactorSelect() = default;

int ReactorSelect::getFdCount() {
    Infra::CMutexGuard guard(m_lock);
    return static_cast<int>(m_handlers.size());
}

int ReactorSelect::registFd(int fd, const FdHandler &handler) {
    if (fd <= 0) return -1;
    Infra::CMutexGuard guard(m_lock);
    // A handle that does not fit the set would never fire: refuse it rather
    // than keep a handler that waits forever.
    if (!vxplat::wsaFdSet(fd, m_master.get())) {
        DAZ_LOG(kNetLogError, "registFd [%d] refused, %u handles already watched\n", fd, m_master->fd_count);
        return -1;
    }
    int seen = m_maxFd.load();
    while (fd > seen && !m_maxFd.compare_exchange_weak(seen, fd)) {
    }
    m_handlers[fd] = handler;
    DAZ_LOG(kNetLogTrace, "registFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::unregistFd(int fd) {
    if (fd <= 0) return -1;
    Infra::CMutexGuard guard(m_lock);
    vxplat::wsaFdClr(fd, m_master.get());
    m_handlers.erase(fd);
    DAZ_LOG(kNetLogTrace, "unregistFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::dispatch(timeval *timeout) {
    vxplat::WsaFdSet &working = *m_working;
    {
        Infra::CMutexGuard guard(m_lock);
        working.fd_count = m_master->fd_count;
        std::copy(m_master->fd_array, m_master->fd_array + m_master->fd_count, working.fd_array);
    }
    if (working.fd_count == 0) {
        if (timeout != nullptr) {
            vxplat::sleepMs(static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000));
        }
        return -1;
    }

    int rc = sockSelect(m_maxFd.load() + 1, &working, nullptr, nullptr, timeout);
    if (rc == -1) return sockLastError(0) == vxplat::WSAEWOULDBLOCK ? 0 : -1;
    if (rc == 0) return 0;

    // Ready handles in ascending order; each handler is looked up again when
    // its turn comes, since an earlier handler may have changed the map.
    std::vector<int> ready(working.fd_array, working.fd_array + working.fd_count);
    std::sort(ready.begin(), ready.end());
    std::vector<int> drop;
    {
        Infra::CMutexGuard guard(m_lock);
        for (int fd : ready) {
            auto found = m_handlers.find(fd);
            if (found == m_handlers.end()) continue;
            if (found->second.empty()) {
                DAZ_LOG(kNetLogError, "Select Inner ERROR!!!\n");
                continue;
            }
            FdHandler handler = found->second;
            if (!handler(fd)) drop.push_back(fd);
        }
    }
    for (int fd : drop) unregistFd(fd);
    return 0;
}

}  // namespace Tou
}  // namespace Vornex
