#include "PTCP/NoltChannelHandler.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "Infra3/ExitReleased.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/NoltChannel.h"

namespace Vornex {
namespace Tou {

namespace {

constexpr int kWatchAll = NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR;

std::atomic<CNoltChannelHandlerManager*> g_manager{nullptr};
std::atomic<bool> g_released{false};

// Takes off every nolt channel, and the handlers pausing for the next one.
// Statically initialised and never destroyed: readers may still take
// packets while the process exits or the module unloads.
struct TakeSignal {
    std::atomic<uint64_t> takes;
    std::atomic<int> pausing;
    pthread_mutex_t lock;
    pthread_cond_t wake;
};
TakeSignal g_takeSignal = {{0}, {0}, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};
TakeSignal& takeSignal() { return g_takeSignal; }

void wakePausing(TakeSignal& signal) {
    pthread_mutex_lock(&signal.lock);
    pthread_cond_broadcast(&signal.wake);
    pthread_mutex_unlock(&signal.lock);
}

}  // namespace

const NoltEpollCalls& noltLibraryEpollCalls() {
    static const NoltEpollCalls calls = {nolt_epoll_create, nolt_epoll_add,     nolt_epoll_modify, nolt_epoll_remove,
                                         nolt_epoll_wait,   nolt_epoll_release, nolt_epoll_notify};
    return calls;
}

CNoltChannelHandler::CNoltChannelHandler(const NoltEpollCalls& calls, int stalePauseMs)
    : CThread("Nolt Channel Handler", 64, 0, 0), m_calls(calls), m_stalePauseMs(stalePauseMs), m_epollId(calls.create()) {
    if (m_epollId < 0) {
        CHANNEL_LOG(1, "%p nolt channel handler epoll create failed\n", static_cast<void*>(this));
        return;
    }
    createThread();
}

CNoltChannelHandler::~CNoltChannelHandler() { shutdown(); }

void CNoltChannelHandler::shutdown() {
    m_run.store(false);
    // A notify that comes before the wait makes that wait return at once.
    if (m_epollId >= 0) m_calls.notify(m_epollId);
    wakePausing(takeSignal());
    if (!isStopped()) {
        destroyThread();
        joinThread();
    }
    Infra::CRecursiveMutexGuard guard(m_lock);
    if (m_epollId >= 0) {
        m_calls.release(m_epollId);
        m_epollId = -1;
    }
}

int CNoltChannelHandler::registFd(int noltfd, CNoltChannel* channel) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    int rc = m_epollId >= 0 ? m_calls.add(m_epollId, noltfd, kWatchAll) : -NOLT_ERR_EPOLL_ID;
    if (rc < 0) {
        CHANNEL_LOG(1, "%p registFd epoll add failed, epid:%d, fd:%d %s\n", static_cast<void*>(this), m_epollId.load(), noltfd,
                    nolt_strerror(rc));
        return -1;
    }
    m_channels[noltfd] = channel;
    CHANNEL_LOG(4, "%p epoll add[%d], size:%u\n", static_cast<void*>(this), noltfd,
                static_cast<unsigned>(m_channels.size()));
    return 0;
}

void CNoltChannelHandler::unregistFd(int noltfd) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    auto found = m_channels.find(noltfd);
    if (found == m_channels.end()) return;
    if (m_epollId >= 0) {
        int rc = m_calls.remove(m_epollId, noltfd);
        // After ERR the channel has already left the set.
        if (rc < 0 && rc != -NOLT_ERR_EPOLL_ID) {
            CHANNEL_LOG(1, "%p unregistFd epoll remove failed, epid:%d, fd:%d %s\n", static_cast<void*>(this),
                        m_epollId.load(), noltfd, nolt_strerror(rc));
        }
    }
    m_channels.erase(found);
    CHANNEL_LOG(4, "%p epoll del[%d], size:%u\n", static_cast<void*>(this), noltfd,
                static_cast<unsigned>(m_channels.size()));
}

unsigned CNoltChannelHandler::getFdCount() {
    Infra::CRecursiveMutexGuard guard(m_lock);
    return static_cast<unsigned>(m_channels.size());
}

bool CNoltChannelHandler::holds(int noltfd) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    return m_channels.count(noltfd) != 0;
}

CNoltChannel* CNoltChannelHandler::lookup(int noltfd) {
    auto found = m_channels.find(noltfd);
    return found != m_channels.end() ? found->second : nullptr;
}

void CNoltChannelHandler::threadProc() {
    nolt_epoll_event_t events[kMaxEvents];
    while (looping() && m_run.load()) {
        memset(events, 0, sizeof events);
        // Counted before the wait: a reader that took its packet while this
        // thread was still waking (before the callback) ends the pause too.
        const uint64_t takesBefore = takeSignal().takes.load();
        int n = m_calls.wait(m_epollId, events, kMaxEvents, -1);
        if (n < 0) {
            CHANNEL_LOG(1, "%p nolt channel handler epoll wait failed, epfd:%d %s\n", static_cast<void*>(this),
                        m_epollId.load(), nolt_strerror(n));
            // A wait that keeps failing must not spin the thread.
            CThread::sleep(kWaitFailPauseMs);
            continue;
        }
        if (n > kMaxEvents) n = kMaxEvents;
        if (n > 0 && m_run.load() && !dispatchEvents(events, n)) pauseUntilTaken(takesBefore);
    }
}

void CNoltChannelHandler::pauseUntilTaken(uint64_t takesBefore) {
    TakeSignal& signal = takeSignal();
    // Counted as pausing before the count of takes is looked at: a take
    // either comes before that look or finds this handler pausing.
    signal.pausing.fetch_add(1);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long ns = deadline.tv_nsec + static_cast<long long>(m_stalePauseMs % 1000) * 1000000;
    deadline.tv_sec += m_stalePauseMs / 1000 + static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    pthread_mutex_lock(&signal.lock);
    while (signal.takes.load() == takesBefore && m_run.load()) {
        if (pthread_cond_clockwait(&signal.wake, &signal.lock, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&signal.lock);
    signal.pausing.fetch_sub(1);
}

namespace {

// The calling thread's open take passes, and whether one of them took.
thread_local int t_passDepth = 0;
thread_local bool t_tookInPass = false;

}  // namespace

void CNoltChannelHandler::noteTaken() {
    TakeSignal& signal = takeSignal();
    signal.takes.fetch_add(1);
    if (t_passDepth > 0) {
        t_tookInPass = true;
        return;
    }
    if (signal.pausing.load() != 0) wakePausing(signal);
}

CNoltChannelHandler::TakePass::TakePass() { ++t_passDepth; }

CNoltChannelHandler::TakePass::~TakePass() {
    if (--t_passDepth > 0 || !t_tookInPass) return;
    t_tookInPass = false;
    TakeSignal& signal = takeSignal();
    if (signal.pausing.load() != 0) wakePausing(signal);
}

bool CNoltChannelHandler::dispatchEvents(nolt_epoll_event_t* events, int count) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    bool moved = false;
    // Pass 1: main channels.
    for (int i = 0; i < count; ++i) {
        CNoltChannel* channel = lookup(events[i].noltfd);
        if (channel == nullptr || !channel->isMainChannel()) continue;
        moved = handleEvents(events[i].noltfd, events[i].events) || moved;
        events[i].noltfd = -1;
    }
    // Pass 2: sub channels of high priority.
    for (int i = 0; i < count; ++i) {
        if (events[i].noltfd < 0) continue;
        CNoltChannel* channel = lookup(events[i].noltfd);
        if (channel == nullptr || channel->getPriority() != 1) continue;
        moved = handleEvents(events[i].noltfd, events[i].events) || moved;
        events[i].noltfd = -1;
    }
    // Pass 3: every other sub channel; one left out would be reported by the
    // level-triggered set again at once, forever.
    for (int i = 0; i < count; ++i) {
        if (events[i].noltfd < 0 || lookup(events[i].noltfd) == nullptr) continue;
        moved = handleEvents(events[i].noltfd, events[i].events) || moved;
        events[i].noltfd = -1;
    }
    return moved;
}

bool CNoltChannelHandler::handleEvents(int noltfd, int events) {
    // A callback may unregister the channel (its readable callback may stop
    // it): look it up again after each one.
    CNoltChannel* channel = lookup(noltfd);
    bool moved = channel == nullptr || (events & ~NOLT_EPOLL_IN) != 0;
    if (channel != nullptr && (events & NOLT_EPOLL_IN) != 0) {
        const uint64_t taken = channel->takenCount();
        channel->onReadable(true);
        CNoltChannel* again = lookup(noltfd);
        moved = moved || again != channel || again->takenCount() != taken;
        channel = again;
    }
    if (channel != nullptr && (events & NOLT_EPOLL_OUT) != 0) {
        channel->onConnect();
        m_calls.modify(m_epollId, noltfd, NOLT_EPOLL_IN);  // OUT is acted on once
        channel = lookup(noltfd);
    }
    if (channel != nullptr && (events & NOLT_EPOLL_ERR) != 0) {
        channel->onException();
        m_calls.remove(m_epollId, noltfd);  // the map keeps it until unregistFd
    }
    return moved;
}

Infra::CMutex& CNoltChannelHandlerManager::creationLock() {
    static Infra::CMutex lock;
    return lock;
}

CNoltChannelHandlerManager* CNoltChannelHandlerManager::instance() {
    CNoltChannelHandlerManager* manager = g_manager.load(std::memory_order_acquire);
    if (manager != nullptr || g_released.load()) return manager;
    Infra::CMutexGuard guard(creationLock());
    manager = g_manager.load(std::memory_order_relaxed);
    if (manager == nullptr && !g_released.load()) {
        manager = new CNoltChannelHandlerManager(noltLibraryEpollCalls());
        g_manager.store(manager, std::memory_order_release);
        if (Infra::atModuleExit(&CNoltChannelHandlerManager::stopAtExit) != 0) {
            CHANNEL_LOG(1, "CNoltChannelHandlerManager atexit failed\n");
        }
    }
    return manager;
}

// Stops the threads and the library and frees the manager; channels still
// open (released later, with the channel registry) find none to leave.
void CNoltChannelHandlerManager::stopAtExit() {
    g_released.store(true);
    delete g_manager.exchange(nullptr, std::memory_order_acq_rel);
}

CNoltChannelHandlerManager::CNoltChannelHandlerManager(const NoltEpollCalls& calls, int stalePauseMs) {
    CHANNEL_LOG(4, "nolt manager create\n");
    nolt_init_config_t config;
    memset(&config, 0, sizeof config);
    config.thread_count = 2;
    int rc = nolt_initialization(&config);
    m_libraryStarted = rc >= 0;
    if (rc < 0) CHANNEL_LOG(1, "nolt manager initialization failed[%d] %s\n", rc, nolt_strerror(rc));
    for (int i = 0; i < kHandlerCount; ++i) m_handlers[i] = new CNoltChannelHandler(calls, stalePauseMs);
}

CNoltChannelHandlerManager::~CNoltChannelHandlerManager() {
    shutdown();
    for (CNoltChannelHandler* handler : m_handlers) delete handler;
}

void CNoltChannelHandlerManager::shutdown() {
    if (m_shutDown.exchange(true)) return;
    for (CNoltChannelHandler* handler : m_handlers) handler->shutdown();
    // Only a start that succeeded is stopped: this build does not guard its count.
    if (m_libraryStarted) nolt_deinitialization();
}

int CNoltChannelHandlerManager::registChannel(int noltfd, CNoltChannel* channel) {
    int chosen = -1;
    unsigned fewest = 0;
    for (int i = 0; i < kHandlerCount; ++i) {
        if (!m_handlers[i]->usable()) continue;
        unsigned count = m_handlers[i]->getFdCount();
        if (chosen < 0 || count < fewest) {
            chosen = i;
            fewest = count;
        }
    }
    if (chosen < 0 || m_handlers[chosen]->registFd(noltfd, channel) != 0) return -1;
    return chosen;
}

void CNoltChannelHandlerManager::unregistChannel(int index, int noltfd) {
    if (index < 0 || index >= kHandlerCount) return;
    m_handlers[index]->unregistFd(noltfd);
}

}  // namespace Tou
}  // namespace Vornex
