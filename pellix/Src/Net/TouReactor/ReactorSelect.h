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
    int registWriteFd(int fd, const FdHandler &handler) override;
    int unregistWriteFd(int fd) override;
    int unregistReadFd(int fd) override;

private:
    // A handle's handlers; an empty one is no interest.
    struct Entry {
        FdHandler read;
        FdHandler write;
    };
    // Adds or changes the handle's entry (one of its handlers).
    int setHandler(int fd, const FdHandler &handler, bool write);
    // Drops one interest, the handle when none is left; with the lock held.
    void dropInterestLocked(int fd, bool write);
    // Forgets the handle's read and write handlers and any write request.
    void forgetLocked(int fd);
    // Asks the set for what the entry wants; with the lock held.
    bool watchLocked(int fd, const Entry &entry);
    // Takes the write interests asked for since the last pass; with the lock held.
    void takeWriteRequestsLocked();

    vxplat::ReadySet m_ready;
    std::map<int, Entry> m_handlers;
    // Guards the handlers; handlers run under it, and its owner may enter
    // again, so a handler may register other handles.
    Infra::CMutex m_lock;
    // Write interests asked for and not yet taken (registWriteFd never waits
    // for m_lock); taken inside m_lock, never the other way round.
    Infra::CMutex m_requestLock;
    std::map<int, FdHandler> m_writeRequests;
};

}  // namespace Tou
}  // namespace Vornex
