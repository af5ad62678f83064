#pragma once
// A reactor waits on a set of sockets and calls a handler per ready socket on
// the thread that dispatches it.
#include "Memory/SharedPtr.h"
#include "Utils/Delegate.h"
#include "platform/winsock.h"

namespace Vornex {
namespace Tou {

// Called with the ready handle; true keeps it registered, false removes it
// at the end of the pass.
typedef Utils::TDelegate<bool(int)> FdHandler;

class IReactorImp {
public:
    virtual ~IReactorImp() {}
    // Waits once (a null timeout waits without limit) and runs the handlers of
    // ready sockets: the handlers run (0: none) after a wait, -1 on failure or
    // with nothing registered (then after the time-out).
    virtual int dispatch(timeval *timeout) = 0;
    // From any thread: a dispatch waiting now (or the next) returns at once.
    virtual void wake() {}
    virtual const char *getName() = 0;
    virtual int getFdCount() = 0;
    // 0, or -1 for a handle that is not positive or cannot be watched.
    virtual int registFd(int fd, const FdHandler &handler) = 0;
    // Forgets the handle: its read and write handlers both.
    virtual int unregistFd(int fd) = 0;
    // Write interest beside the read handler: `handler` is called while the
    // handle has room to send; false ends the write interest at once (the
    // read handler stays). Never waits for a dispatch in progress (a sender
    // may hold locks a handler takes): the dispatching thread takes it at its
    // next pass, woken at once. 0, or -1 for a handle that is not positive or
    // an empty handler. A reactor without write interest refuses it.
    virtual int registWriteFd(int fd, const FdHandler &handler) { (void)fd; (void)handler; return -1; }
    // Ends the write interest only.
    virtual int unregistWriteFd(int fd) { (void)fd; return -1; }
    // Ends the read interest only (the write interest stays).
    virtual int unregistReadFd(int fd) { return unregistFd(fd); }
};

// Every type gives a select reactor.
Memory::SharedPtr<IReactorImp> createReactor(int type);

}  // namespace Tou
}  // namespace Vornex
