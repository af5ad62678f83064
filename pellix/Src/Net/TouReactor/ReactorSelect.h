#pragma once
#include <map>

#include "Infra3/Mutex.h"
#include "Net/TouReactor/ReactorImp.h"
#include "platform/ready_set.h"

namespace Vornex {
namespace Tou {

// The reactor: at most vxplat::kFdSetSize watched handles (any descriptor
// value) and a handler per handle, waited on as a ready set (the platform's
// epoll), so a wait costs nothing per watched handle and a handle registered
// during a wait counts at once.
class ReactorSelect : public IReactorImp {
public:
    ReactorSelect();
    ~ReactorSelect() override;

    int dispatch(timeval *timeout) override;
    void wake() override { m_ready.wake(); }
    const char *getName() override { return "select"; }
    int getFdCount() override;
    int registFd(int fd, const FdHandler &handler) override;
    int unregistFd(int fd) override;

private:
    vxplat::ReadySet m_ready;
    std::map<int, FdHandler> m_handlers;
    // Guards the handlers; handlers run under it, and its owner may enter
    // again, so a handler may register other handles.
    Infra::CMutex m_lock;
};

}  // namespace Tou
}  // namespace Vornex
