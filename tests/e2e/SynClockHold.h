#pragma once
// Holds a lab's shared link clock (LabSetup::sharedLinkClock) while any
// session of a mapping waits for the device's answer to its Syn: a
// session's connect time-out (10 s) runs on the link clock, so it measures
// link time, not how long a loaded machine takes to carry the answer (over
// the TCP relay a "CONN" queues behind every byte sent before it).
//
// A watch thread follows each mapping's library log (several mappings of
// one lab share its clock): a session is waiting
// from its "sendSyn connect remote" line until its "connect success" line or
// the line that ends it unanswered (refused, timed out, closed). The clock
// stands while one waits and runs otherwise, from where it stood. Nothing
// happens without a shared clock; the clock runs once the object goes.
//
// Locks: none shared; the log is the only input and the clock's own words
// are atomic. One holder per lab at a time.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "E2eLab.h"

namespace e2e {

class ClockHeldWhileSynsUnanswered {
public:
    ClockHeldWhileSynsUnanswered(const E2eLab& lab, const MappedPort& port);
    // The clock stands while a session of any of the ports waits.
    ClockHeldWhileSynsUnanswered(const E2eLab& lab, const std::vector<const MappedPort*>& ports);
    ~ClockHeldWhileSynsUnanswered();
    ClockHeldWhileSynsUnanswered(const ClockHeldWhileSynsUnanswered&) = delete;
    ClockHeldWhileSynsUnanswered& operator=(const ClockHeldWhileSynsUnanswered&) = delete;

    // How often the clock was stopped, for the record.
    uint64_t stands() const { return m_stands.load(); }

private:
    void watch();

    const E2eLab& m_lab;
    std::vector<std::string> m_logPaths;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_stands{0};
    std::thread m_watch;
};

// The library log's lines for a session's Syn and its end, by session id:
// what the watch thread reads, apart for its test.
class UnansweredSyns {
public:
    void take(const std::string& line);
    bool any() const { return !m_waiting.empty(); }
    size_t count() const { return m_waiting.size(); }

private:
    std::set<uint32_t> m_waiting;
};

}  // namespace e2e
