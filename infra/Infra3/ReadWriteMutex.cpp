#include "Infra3/ReadWriteMutex.h"

#include "Infra3/PrintLog.h"

#include <algorithm>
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
// nested read pass a waiting writer, and what `leave` releases first.
struct ReadHold {
    const void* mutex;
    int depth;
};
thread_local std::vector<ReadHold> t_readHolds;

ReadHold* findReadHold(const void* mutex) {
    auto it = std::find_if(t_readHolds.begin(), t_readHolds.end(),
                           [mutex](const ReadHold& h) { return h.mutex == mutex; });
    return it == t_readHolds.end() ? nullptr : &*it;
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
        t_readHolds.push_back(ReadHold{&in, 1});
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
            if (--mine->depth == 0) t_readHolds.erase(t_readHolds.begin() + (mine - t_readHolds.data()));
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
