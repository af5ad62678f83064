// Demo of what the suite can do so far: named worker threads logging through
// the two-level log, and a few calendar conversions. Ends by itself.
#include "Infra3/PrintLog.h"
#include "Infra3/Thread.h"
#include "Infra3/Time.h"
#include "Infra3/TouLog.h"

#include <cstdio>
#include <memory>
#include <vector>

using namespace Vornex::Infra;

namespace {

// A driver loop like the library's event threads: one pass every `periodMs`.
class DemoDriver : public CThread {
public:
    DemoDriver(const char* name, int periodMs) : CThread(name), m_periodMs(periodMs) {}
    ~DemoDriver() override {
        if (!isStopped()) destroyThread();
    }

protected:
    void threadProc() override {
        const uint64_t started = monotonicMilliseconds();
        int pass = 0;
        while (looping()) {
            ++pass;
            TOU_LOG("libDAZEzaruz", "Unknown", 3, "%s pass %d after %llu ms\n", threadName(), pass,
                    static_cast<unsigned long long>(monotonicMilliseconds() - started));
            sleep(m_periodMs);
        }
        TOU_LOG("libVevOride", "", 3, "%s leaves after %d passes\n", threadName(), pass);
    }

private:
    int m_periodMs;
};

void showTime(const char* label, const CTime& t) {
    char text[64];
    t.format(text, "yyyy-MM-dd HH:mm:ss", 0);
    std::printf("%-34s %s (weekday %d)\n", label, text, t.weekday);
}

}  // namespace

int main() {
    std::printf("== calendar ==\n");
    showTime("CTime(0, UTC)", CTime(0, false));
    showTime("CTime(946684800, UTC)", CTime(946684800, false));
    showTime("CTime(4294967295, UTC)", CTime(4294967295ULL, false));
    showTime("CTime(1700000000, local)", CTime(1700000000ULL, true));
    showTime("CTime::now()", CTime::now());
    CTime halfPastMidnight(1800, false);
    char text[64];
    halfPastMidnight.format(text, "hh:mm t", 4);
    std::printf("%-34s %s\n", "00:30 on a 12-hour clock", text);
    std::printf("%-34s %lld\n", "2000-01-01 00:00:00 in seconds", static_cast<long long>(CTime(946684800, false).makeTime()));

    std::printf("== threads ==\n");
    std::vector<std::unique_ptr<DemoDriver>> drivers;
    drivers.emplace_back(new DemoDriver("Proxy Event Driver", 300));
    drivers.emplace_back(new DemoDriver("Nat Event Driver", 450));
    drivers.emplace_back(new DemoDriver("Phony Tcp Reactor", 600));
    for (auto& d : drivers) d->createThread();
    CThread::sleep(2000);
    for (auto& d : drivers) d->destroyThread();
    INFRA_LOG_INFO("all %zu drivers stopped\n", drivers.size());
    return 0;
}
