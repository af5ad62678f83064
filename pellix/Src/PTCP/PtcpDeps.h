// Temporary stand-ins for the infrastructure types the PTCP engine uses
// (packet buffer, lock, gather element, log front-end) until the real ones
// are available. Only the members the engine calls are provided.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace Vornex {
namespace Memory {

class CPacket {
public:
    CPacket() = default;
    CPacket(size_t size, size_t ext) : m_buf(std::make_shared<std::vector<unsigned char>>(size)) { (void)ext; }
    virtual ~CPacket() = default;
    CPacket(const CPacket&) = default;
    CPacket& operator=(const CPacket&) = default;
    size_t size() const { return m_buf ? m_buf->size() : 0; }
    unsigned char* getBuffer() const { return m_buf ? m_buf->data() : nullptr; }
    bool valid() const { return m_buf != nullptr; }
    void reset() { m_buf.reset(); }

private:
    std::shared_ptr<std::vector<unsigned char>> m_buf;
};

}  // namespace Memory

namespace Infra {

class CMutex {
public:
    bool enter() { m_mutex.lock(); return true; }
    bool leave() { m_mutex.unlock(); return true; }

private:
    std::recursive_mutex m_mutex;
};

class CMutexGuard {
public:
    explicit CMutexGuard(CMutex& mutex) : m_mutex(mutex) { m_mutex.enter(); }
    ~CMutexGuard() { m_mutex.leave(); }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
    CMutex& m_mutex;
};

}  // namespace Infra

namespace DAZEzaruz {

struct IoVec {
    char* data;
    uint64_t len;
};

}  // namespace DAZEzaruz
}  // namespace Vornex

// Log front-end stand-in: levels 1 error .. 5 debug.
using PtcpLogSink = void (*)(int level, const char* text);
inline std::atomic<PtcpLogSink>& ptcpLogSink() {
    static std::atomic<PtcpLogSink> sink{nullptr};
    return sink;
}
inline int touLog(const char* module, const char* version, const char* file, int line, const char* function,
                  int level, const char* fmt, ...) {
    (void)module; (void)version; (void)file; (void)line; (void)function;
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (PtcpLogSink sink = ptcpLogSink().load()) sink(level, text);
    else fputs(text, stdout);
    return 0;
}
