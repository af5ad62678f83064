#pragma once
#include <atomic>
#include <map>
#include <memory>

#include "Infra3/Mutex.h"
#include "Net/TouReactor/ReactorImp.h"

namespace Vornex {
namespace Tou {

// The select reactor: a master set of watched handles (at most
// vxplat::kFdSetSize of them, any descriptor value) and a handler per handle.
class ReactorSelect : public IReactorImp {
public:
    ReactorSelect();
    ~ReactorSelect() override;

    int dispatch(timeval *timeout) override;
    const char *getName() override { return "select"; }
    int getFdCount() override;
    int registFd(int fd, const FdHandler &handler) override;
    int unregistFd(int fd) override;

private:
    // The highest handle ever registered; it only grows.
    std::atomic<int> m_maxFd;
    std::unique_ptr<vxplat::WsaFdSet> m_master;
    std::unique_ptr<vxplat::WsaFdSet> m_working;
    std::map<int, FdHandler> m_handlers;
    // Guards the master set and the handlers; handlers run under it, and its
    // owner may enter again, so a handler may register other handles.
    Infra::CMutex m_lock;
};

}  // namespace Tou
}  // namespace Vornex
