#include "Net/TouReactor/ReactorSelect.h"

#include <algorithm>
#include <vector>

#include "Net/NetLog.h"

namespace Vornex {
namespace Tou {

using namespace DAZEzaruz;

Memory::SharedPtr<IReactorImp> createReactor(int /*type*/) {
    return Memory::SharedPtr<IReactorImp>(new ReactorSelect());
}

ReactorSelect::ReactorSelect() = default;

ReactorSelect::~ReactorSelect() = default;

int ReactorSelect::getFdCount() {
    Infra::CMutexGuard guard(m_lock);
    return static_cast<int>(m_handlers.size());
}

int ReactorSelect::registFd(int fd, const FdHandler &handler) { return setHandler(fd, handler, false); }

int ReactorSelect::registWriteFd(int fd, const FdHandler &handler) {
    if (fd <= 0 || handler.empty()) return -1;
    {
        Infra::CMutexGuard guard(m_requestLock);
        m_writeRequests[fd] = handler;
    }
    m_ready.wake();
    return 0;
}

void ReactorSelect::takeWriteRequestsLocked() {
    std::map<int, FdHandler> requests;
    {
        Infra::CMutexGuard guard(m_requestLock);
        requests.swap(m_writeRequests);
    }
    for (const auto &request : requests) setHandler(request.first, request.second, true);
}

bool ReactorSelect::watchLocked(int fd, const Entry &entry) {
    const unsigned interest = (entry.read.empty() ? 0u : vxplat::kReadReady) |
                              (entry.write.empty() ? 0u : vxplat::kWriteReady);
    return m_ready.watch(fd, interest, static_cast<uint64_t>(fd));
}

int ReactorSelect::setHandler(int fd, const FdHandler &handler, bool write) {
    if (fd <= 0 || handler.empty()) return -1;
    Infra::CMutexGuard guard(m_lock);
    // Beyond its capacity, or a handle the system will not watch: refused
    // rather than kept with a handler that waits forever.
    auto found = m_handlers.find(fd);
    if (found == m_handlers.end() && m_handlers.size() >= vxplat::kFdSetSize) {
        DAZ_LOG(kNetLogError, "registFd [%d] refused, %u handles already watched\n", fd,
                static_cast<unsigned>(m_handlers.size()));
        return -1;
    }
    Entry entry = found == m_handlers.end() ? Entry() : found->second;
    (write ? entry.write : entry.read) = handler;
    if (!watchLocked(fd, entry)) {
        DAZ_LOG(kNetLogError, "registFd [%d] refused, it cannot be watched\n", fd);
        return -1;
    }
    m_handlers[fd] = entry;
    if (!write) DAZ_LOG(kNetLogTrace, "registFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::unregistFd(int fd) {
    if (fd <= 0) return -1;
    Infra::CMutexGuard guard(m_lock);
    forgetLocked(fd);
    return 0;
}

void ReactorSelect::forgetLocked(int fd) {
    {
        Infra::CMutexGuard requests(m_requestLock);
        m_writeRequests.erase(fd);
    }
    if (m_handlers.erase(fd) != 0) m_ready.forget(fd);
    DAZ_LOG(kNetLogTrace, "unregistFd Inner [%d]!!!\n", fd);
}

void ReactorSelect::dropInterestLocked(int fd, bool write) {
    auto found = m_handlers.find(fd);
    if (found == m_handlers.end()) return;
    (write ? found->second.write : found->second.read) = FdHandler();
    if (found->second.read.empty() && found->second.write.empty()) {
        m_handlers.erase(found);
        m_ready.forget(fd);
    } else {
        watchLocked(fd, found->second);
    }
}

int ReactorSelect::unregistWriteFd(int fd) {
    if (fd <= 0) return -1;
    Infra::CMutexGuard guard(m_lock);
    {
        Infra::CMutexGuard requests(m_requestLock);
        m_writeRequests.erase(fd);
    }
    dropInterestLocked(fd, true);
    return 0;
}

int ReactorSelect::unregistReadFd(int fd) {
    if (fd <= 0) return -1;
    Infra::CMutexGuard guard(m_lock);
    dropInterestLocked(fd, false);
    DAZ_LOG(kNetLogTrace, "unregistFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::dispatch(timeval *timeout) {
    bool empty = false;
    {
        Infra::CMutexGuard guard(m_lock);
        takeWriteRequestsLocked();
        empty = m_handlers.empty();
    }
    const int waitMs = timeout == nullptr ? -1 : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    if (empty) {
        // Nothing to wait for: the time-out passes (a wake ends it early).
        if (timeout != nullptr) m_ready.wait(nullptr, 0, waitMs);
        return -1;
    }
    constexpr int kBatch = 64;
    vxplat::ReadyEvent events[kBatch];
    const int n = m_ready.wait(events, kBatch, waitMs);
    if (n <= 0) return n < 0 ? -1 : 0;

    // Ready handles in ascending order; each handler is looked up again when
    // its turn comes, since an earlier handler may have changed the map.
    std::vector<std::pair<int, unsigned>> ready;
    for (int i = 0; i < n; ++i) ready.emplace_back(static_cast<int>(events[i].tag), events[i].events);
    std::sort(ready.begin(), ready.end());
    int handled = 0;
    {
        Infra::CMutexGuard guard(m_lock);
        for (const auto &item : ready) {
            const int fd = item.first;
            auto found = m_handlers.find(fd);
            if (found == m_handlers.end()) continue;
            if ((item.second & vxplat::kReadReady) != 0 && !found->second.read.empty()) {
                FdHandler handler = found->second.read;
                ++handled;
                if (!handler(fd)) {
                    // Forgotten before the lock is let go: once its handler
                    // said no, the owner may close the handle, and a socket
                    // that takes the same number and registers must keep
                    // its handler.
                    forgetLocked(fd);
                    continue;
                }
                found = m_handlers.find(fd);
                if (found == m_handlers.end()) continue;
            }
            if ((item.second & vxplat::kWriteReady) != 0 && !found->second.write.empty()) {
                FdHandler handler = found->second.write;
                ++handled;
                // Ended here, under the lock: a writer that asks again
                // meanwhile is taken at the next pass, after this.
                if (!handler(fd)) dropInterestLocked(fd, true);
            }
        }
    }
    return handled;
}

}  // namespace Tou
}  // namespace Vornex
