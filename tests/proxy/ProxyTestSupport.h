// Helpers of the tunnel tests: a connected TCP pair on loopback (one end for
// the session, one for the test), a link clock the test steps, and a
// recorder of the session reports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Client/ReportRecords.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "LocalTcp.h"
#include "Net/Socket.h"
#include "PTCP/P2PChannel.h"

namespace ProxyTest {

using tunnelbench::LocalTcpPair;
using tunnelbench::boundLoopbackTcp;

// The link clock, stepped by the test.
class SteppedClock {
public:
    SteppedClock(uint64_t start = 1000000)
    {
        now().store(start);
        Vornex::Tou::setLinkClock(&read);
    }
    ~SteppedClock() { Vornex::Tou::setLinkClock(nullptr); }
    void set(uint64_t ms) { now().store(ms); }
    void advance(uint64_t ms) { now().fetch_add(ms); }
    uint64_t get() const { return now().load(); }

private:
    static std::atomic<uint64_t>& now()
    {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static uint64_t read() { return now().load(); }
};

// The link clock of the process while it lives: real time, except that it
// stands still while held and afterwards goes on from where it stood (no
// jump). A pause of the test's own then runs out no limit of the tunnel,
// however long a loaded machine makes it, while outside the hold the
// tunnel's once-a-second check runs and sends its keep-alives, which a
// device in a process of its own (on real time) needs to hear.
class HoldableClock {
public:
    HoldableClock()
    {
        offset().store(0);
        heldAt().store(0);
        Vornex::Tou::setLinkClock(&read);
    }
    ~HoldableClock() { Vornex::Tou::setLinkClock(nullptr); }
    HoldableClock(const HoldableClock&) = delete;
    HoldableClock& operator=(const HoldableClock&) = delete;
    void hold() { heldAt().store(read()); }
    void release()
    {
        const uint64_t at = heldAt().load();
        if (at == 0) return;
        offset().store(static_cast<int64_t>(at) - static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds()));
        heldAt().store(0);
    }

private:
    static std::atomic<int64_t>& offset()
    {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static std::atomic<uint64_t>& heldAt()
    {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static uint64_t read()
    {
        const uint64_t at = heldAt().load();
        if (at != 0) return at;
        return static_cast<uint64_t>(static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds()) + offset().load());
    }
};

// The compact texts of every report built while it lives.
class ReportLog {
public:
    ReportLog()
    {
        instance() = this;
        Vornex::Tou::setReportSinkForTest(false, false, Vornex::Tou::ReportValueCallback(),
                                          Vornex::Tou::ReportTextCallback::fromFunction(&record),
                                          Vornex::Tou::ReportTextCallback());
    }
    ~ReportLog()
    {
        Vornex::Tou::setReportSinkForTest(false, false, Vornex::Tou::ReportValueCallback(),
                                          Vornex::Tou::ReportTextCallback(), Vornex::Tou::ReportTextCallback());
        instance() = nullptr;
    }
    // Reports holding every one of the parts.
    size_t count(std::initializer_list<const char*> parts)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const std::string& text : m_texts) {
            bool all = true;
            for (const char* part : parts) all = all && text.find(part) != std::string::npos;
            n += all;
        }
        return n;
    }

private:
    static ReportLog*& instance()
    {
        static ReportLog* log = nullptr;
        return log;
    }
    static void record(const char* text, uint32_t)
    {
        ReportLog* log = instance();
        if (log == nullptr || text == nullptr) return;
        std::lock_guard<std::mutex> guard(log->m_lock);
        log->m_texts.emplace_back(text);
    }
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

}  // namespace ProxyTest
