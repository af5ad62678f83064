// How long a round of pellix_demo waits for the first byte through its
// mapped port: 30 s from the mapping's start. The mapping's retries (pellixmap
// maps again after 1, 2, 4 ... 30 s, and each try writes its library log)
// do not stretch it. The only allowance is for a link try the device
// answered: while the library sets that link up (from the device's answer,
// the library's "peer sVersion:" line, to the channel's outcome, the
// program's next "channel N" line other than connecting) the round's clock
// stands, since a busy machine slows that set-up and nothing else; such a
// try ends the round when its library log shows no move for 30 s.
//
// Read from the mapping's two files: the library log (ZRL_LOG_FILE) and the
// program's own output. The clock is given, so that a test steps it.
//
// Locks: none; one caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "LogProgress.h"

namespace linkdemo {

class FirstByteDeadline {
public:
    static constexpr uint64_t kBoundMs = 30000;
    // Milliseconds of a clock that never goes back.
    using Clock = std::function<uint64_t()>;
    static uint64_t steadyMs();

    FirstByteDeadline(const std::string& libraryLog, const std::string& programOutput, Clock nowMs = steadyMs);

    // Reads what the mapping wrote since the last call; false once the
    // round's time is up.
    bool goOn();
    // The program's reason for mapping again ("mapping again: ..."), the
    // first time it gives one; "" before and after.
    std::string takeWaitingReason();
    // What the round waited for, for its failure line (once goOn said false).
    std::string waitedFor(int localPort) const;

private:
    e2e::NewLines m_library;
    e2e::NewLines m_program;
    Clock m_now;
    uint64_t m_started;
    uint64_t m_lastCall;
    uint64_t m_stoodMs = 0;   // time the round's clock stood (link tries being set up)
    uint64_t m_lastMove;      // the library log's last move
    bool m_linking = false;   // a link try the device answered is being set up
    bool m_stalled = false;   // such a try's log stood still for kBoundMs
    std::string m_reason;     // the program's first reason for mapping again
    bool m_reasonTaken = false;
};

}  // namespace linkdemo
