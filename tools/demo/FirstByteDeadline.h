// How long a round of pellix_demo waits for the first byte through its
// mapped port: 30 s of the round's clock from the mapping's start, and never
// more than 60 s in all (kLongestMs), whatever the logs say. The mapping's
// retries (pellixmap maps again after 1, 2, 4 ... 30 s, and each try writes
// its library log) do not stretch it, nor do the round's own probes (their
// connections write the library log too: nothing the log says counts as
// progress). The only allowance is for a link try the device answered: from
// the device's answer (the library's "peer sVersion:" line) to the channel's
// outcome (the program's next "channel N" line other than connecting) the
// round's clock stands, since a busy machine slows that set-up. It stands at
// most kAnsweredTryMs for one try (the library's own link time-out: by then
// the library has given up the try), at most kMostStoodMs for all tries
// together, and not for an answer read once the program said "connected"
// (the link is up: what is missing is not its set-up). A try whose outcome
// never comes is one try: a further answer before an outcome stands nothing.
//
// Read from the mapping's two files: the library log (ZRL_LOG_FILE) and the
// program's own output, each at its own pace (the outcome may be read before
// the answer it follows). The clock is given, so that a test steps it.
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
    // The library's link time-out (linkTimeoutMs, pellix/Src/P2PSDK/LinkRecords.cpp).
    static constexpr uint64_t kAnsweredTryMs = 10000;
    static constexpr uint64_t kMostStoodMs = 30000;
    static constexpr uint64_t kLongestMs = kBoundMs + kMostStoodMs;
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
    // The program's reason for mapping again, its words as they stand ("" when it gave none).
    const std::string& mappingAgainReason() const { return m_reason; }
    // What the round waited for, for its failure line (once goOn said false).
    std::string waitedFor(int localPort) const;

private:
    // The time the clock stood up to `now`, every cap applied.
    uint64_t stoodMs(uint64_t now) const;

    e2e::NewLines m_library;
    e2e::NewLines m_program;
    Clock m_now;
    uint64_t m_started;
    uint64_t m_stoodMs = 0;       // what the tries that ended stood (each capped)
    uint64_t m_tryStarted = 0;    // when the answered try in set-up was read
    uint64_t m_lastStood = 0;     // stoodMs at the last call, for waitedFor
    bool m_linking = false;       // an answered try waits for its outcome
    bool m_connected = false;     // the program's last channel line said connected
    std::string m_reason;         // the program's first reason for mapping again
    bool m_reasonTaken = false;
};

}  // namespace linkdemo
