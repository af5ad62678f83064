// The "Nolt Channel Handler" threads: each waits on its own nolt epoll set
// and turns the IN, OUT and ERR readiness of the nolt channels registered
// with it into channel callbacks. CNoltChannelHandlerManager owns the two
// threads, starts the transport library on first use and hands each new
// channel to the thread watching fewer channels.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>

#include "Infra3/Mutex.h"
#include "Infra3/Thread.h"
#include "nolt/nolt.h"

namespace Vornex {
namespace Tou {

class CNoltChannel;

// The epoll calls the handler threads make; the library's own by default,
// a scripted set in tests.
struct NoltEpollCalls {
    int (*create)();
    int (*add)(int eid, int noltfd, int events);
    int (*modify)(int eid, int noltfd, int events);
    int (*remove)(int eid, int noltfd);
    int (*wait)(int eid, nolt_epoll_event_t* events, int max, int timeoutMs);
    int (*release)(int eid);
    int (*notify)(int eid);
};
const NoltEpollCalls& noltLibraryEpollCalls();

class CNoltChannelHandler : public Infra::CThread {
public:
    static constexpr int kMaxEvents = 128;
    static constexpr int kWaitFailPauseMs = 10;
    // The set is level-triggered: data a reader leaves (its local socket is
    // full, or it reads on its own thread) is reported again at once. A
    // round in which no callback took anything pauses instead of spinning
    // the thread on the same event: until a reader takes a packet off any
    // nolt channel (a reader on its own thread usually does so just after
    // its callback), or this long at most.
    static constexpr int kStaleReadablePauseMs = 1;

    explicit CNoltChannelHandler(const NoltEpollCalls& calls = noltLibraryEpollCalls(),
                                 int stalePauseMs = kStaleReadablePauseMs);
    ~CNoltChannelHandler() override;

    // False when the epoll set could not be created: no thread runs and no
    // channel is taken.
    bool usable() const { return m_epollId.load() >= 0; }
    // Watches the channel's IN, OUT and ERR: 0, or -1 when the set refuses it.
    int registFd(int noltfd, CNoltChannel* channel);
    // Forgets the channel; once it returns no callback reaches it.
    void unregistFd(int noltfd);
    unsigned getFdCount();
    // True while the channel is in the map (it may have left the set on ERR).
    bool holds(int noltfd);

    // One wait result, dispatched in three passes: main channels, then sub
    // channels of priority 1, then every other sub channel. False when no
    // callback moved anything (every readable callback left its data).
    bool dispatchEvents(nolt_epoll_event_t* events, int count);

    // Ends the thread (waking its wait or pause) and releases the set.
    void shutdown();

    // A packet was taken off a nolt channel (any thread): ends the pauses
    // of the handlers whose last round took nothing.
    static void noteTaken();

    // A reader's pass on its own thread that takes packets one after the
    // other (while one lives on the thread): its takes end a handler's
    // pause once, when the pass ends, not once per packet (a handler woken
    // per packet only finds the channel readable again and pauses anew:
    // two thread switches per packet for the reader that is already
    // reading). A pause then lasts until the pass's end, its stale bound at
    // most. Passes nest; the outermost one's end wakes.
    class TakePass {
    public:
        TakePass();
        ~TakePass();
        TakePass(const TakePass&) = delete;
        TakePass& operator=(const TakePass&) = delete;
    };

private:
    void threadProc() override;
    // After a round that took nothing: until a take newer than `takesBefore`,
    // the stale pause, or shutdown.
    void pauseUntilTaken(uint64_t takesBefore);
    bool handleEvents(int noltfd, int events);
    CNoltChannel* lookup(int noltfd);

    NoltEpollCalls m_calls;
    const int m_stalePauseMs;
    std::atomic<int> m_epollId;
    std::map<int, CNoltChannel*> m_channels;
    Infra::CRecursiveMutex m_lock;
    std::atomic<bool> m_run{true};
};

class CNoltChannelHandlerManager {
public:
    static constexpr int kHandlerCount = 2;

    // Built on first use (starting the library with two send and two
    // receive threads); its exit handler stops the threads and the library
    // at process exit or library unload and frees it: null from then on.
    static CNoltChannelHandlerManager* instance();
    // Guards the creation; built by the library's load table.
    static Infra::CMutex& creationLock();

    // A manager of its own over other epoll calls (tests).
    explicit CNoltChannelHandlerManager(const NoltEpollCalls& calls,
                                        int stalePauseMs = CNoltChannelHandler::kStaleReadablePauseMs);
    ~CNoltChannelHandlerManager();

    // The index of the handler now watching the channel, or -1.
    int registChannel(int noltfd, CNoltChannel* channel);
    void unregistChannel(int index, int noltfd);
    CNoltChannelHandler& handler(int index) { return *m_handlers[index]; }

    // Stops both threads, releases their sets and the library; once.
    void shutdown();

private:
    static void stopAtExit();

    CNoltChannelHandler* m_handlers[kHandlerCount];
    std::atomic<bool> m_shutDown{false};
    bool m_libraryStarted = false;
};

}  // namespace Tou
}  // namespace Vornex
