#pragma once
// Holds a lab's shared link clock (LabSetup::sharedLinkClock) while a
// mapping makes its link, so that no link budget (the link's 10 s, the ICE
// checks' 2 s of either end) runs while a loaded machine keeps the server,
// the device or the client waiting. The device must read the clock for its
// checks and stop it as it answers a try it punches
// (kDeviceOptions: simdevice --punch-on-link-clock 1).
//
// Watched on the mapping's library log and the device's log:
// - the clock stands from the client's P2P request ("send p2p-channel,cseq[")
//   on (the device stops it too as it answers a try it punches; an earlier
//   stop wins), so both ends' agents are made at the standing time, however
//   late each gets there;
// - each time both ends have made one more agent ("Session count:" in both
//   logs) it runs kChecksRunMs: long enough for every staggered first check
//   (40 ms apart, 18 of them), short of a resend (1 s) and of the budget
//   (2 s); then it stands again, and a check not yet sent goes at its end's
//   next tick, however late that comes. A check from either end that meets
//   the other's open mapping is answered whatever the clock says;
// - it stands on through the tunnel's set-up until release() (the test saw
//   the first byte through the port), and runs once the object goes.
// Real time bounds only lack of progress (the test's own waits).
//
// Locks: none shared; the logs are only read and the clock's words are
// atomic. One holder per lab at a time.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "E2eLab.h"

namespace e2e {

class ClockHeldWhileLinking {
public:
    // What the device needs for it (LabSetup::deviceArgs).
    static const std::vector<std::string>& deviceOptions();
    static constexpr uint64_t kChecksRunMs = 900;

    ClockHeldWhileLinking(const E2eLab& lab, const MappedPort& port);
    ~ClockHeldWhileLinking() { release(); }
    ClockHeldWhileLinking(const ClockHeldWhileLinking&) = delete;
    ClockHeldWhileLinking& operator=(const ClockHeldWhileLinking&) = delete;

    // The clock runs on for good, from where it stood.
    void release();
    // How many check windows it opened, for the record.
    int windows() const { return m_windows.load(); }

private:
    void watch();

    const E2eLab& m_lab;
    const MappedPort& m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_windows{0};
    std::thread m_watch;
};

// port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000) while the link is
// made on the lab's clock; the clock runs once the first byte came (or
// nothing moved). `windows` gets how many check windows were opened.
long firstByteLinkedOnLabClock(const E2eLab& lab, MappedPort& port, int* windows = nullptr);

}  // namespace e2e
