#include "Infra3/ReadWriteMutex.h"

#include "Infra3/PrintLog.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Vornex {
namespace Infra {

struct CReadWriteMutex::Internal {
    std::mutex lock;
    std::condition_variable changed;
    int readers = 0;
    int writersWaiting = 0;
    int writeDepth = 0;
    std::thread::id writer;  // meaningful while writeDepth > 0
};

namespace {

// The read locks the calling thread holds, per mutex: what lets a thread's
// nested read pass a waiting writer, and what `leave` releases first. The
// record is plain data: a thread-local with a destructor would keep a shared
// library holding this code from being unloaded while the thread lives. A
// thread holding more than kInlineHolds mutexes at once keeps the rest in a
// list that exists only while it is needed.
struct ReadHold {
    const void* mutex;
    int depth;
};
constexpr int kInlineHolds = 16;
struct ReadHolds {
    ReadHold inlineHolds[kInlineHolds];
    int inlineCount;
    std::vector<ReadHold>* more;
};
thread_local ReadHolds t_readHolds;

ReadHold* findReadHold(const void* mutex) {
    for (int i = 0; i < t_readHolds.inlineCount; ++i)
        if (t_readHolds.inlineHolds[i].mutex == mutex) return &t_readHolds.inlineHolds[i];
    if (t_readHolds.more == nullptr) return nullptr;
    for (ReadHold& hold : *t_readHolds.more)
        if (hold.mutex == mutex) return &hold;
    return nullptr;
}

void addReadHold(const void* mutex) {
    if (t_readHolds.inlineCount < kInlineHolds) {
        t_readHolds.inlineHolds[t_readHolds.inlineCount++] = ReadHold{mutex, 1};
        return;
    }
    if (t_readHolds.more == nullptr) t_readHolds.more = new std::vector<ReadHold>;
    t_readHolds.more->push_back(ReadHold{mutex, 1});
}

void dropReadHold(ReadHold* hold) {
    ReadHold* const first = t_readHolds.inlineHolds;
    if (hold >= first && hold < first + t_readHolds.inlineCount) {
        *hold = first[--t_readHolds.inlineCount];
        return;
    }
    std::vector<ReadHold>& more = *t_readHolds.more;
    more.erase(more.begin() + (hold - more.data()));
    if (more.empty()) {
        delete t_readHolds.more;
        t_readHolds.more = nullptr;
    }
}

}  // namespace

CReadWriteMutex::CReadWriteMutex() : m_internal(new Internal) {}

CReadWriteMutex::~CReadWriteMutex() {
    if (m_internal->readers > 0 && getLogLevel() > 1)
        logError("has lock Read count:%d, maybe err\n", m_internal->readers);
    if (m_internal->writeDepth > 0 && getLogLevel() > 1) logError("has lock write, maybe err\n");
    delete m_internal;
}

int CReadWriteMutex::enterReading() {
    Internal& in = *m_internal;
    std::unique_lock<std::mutex> guard(in.lock);
    ReadHold* mine = findReadHold(&in);
    const bool nested = mine != nullptr || (in.writeDepth > 0 && in.writer == std::this_thread::get_id());
    if (!nested) in.changed.wait(guard, [&in] { return in.writeDepth == 0 && in.writersWaiting == 0; });
    ++in.readers;
    if (mine != nullptr)
        ++mine->depth;
    else
        addReadHold(&in);
    return 1;
}

bool CReadWriteMutex::enterWriting() {
    Internal& in = *m_internal;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(in.lock);
    if (in.writeDepth > 0 && in.writer == self) {
        ++in.writeDepth;
        return true;
    }
    ++in.writersWaiting;
    in.changed.wait(guard, [&in] { return in.writeDepth == 0 && in.readers == 0; });
    --in.writersWaiting;
    in.writeDepth = 1;
    in.writer = self;
    return true;
}

bool CReadWriteMutex::leave() {
    Internal& in = *m_internal;
    {
        std::lock_guard<std::mutex> guard(in.lock);
        if (ReadHold* mine = findReadHold(&in)) {
            if (--mine->depth == 0) dropReadHold(mine);
            if (--in.readers == 0) in.changed.notify_all();
            return true;
        }
        if (in.writeDepth > 0 && in.writer == std::this_thread::get_id()) {
            if (--in.writeDepth == 0) {
                in.writer = std::thread::id();
                in.changed.notify_all();
            }
            return true;
        }
    }
    if (getLogLevel() > 1) logError("No lock, maybe err\n");
    return false;
}

}  // namespace Infra
}  // namespace Vornex
