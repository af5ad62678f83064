// What pellix_demo shows on a terminal while a long fetch runs: from
// kQuietMs on, once a second, one line on standard error, written over in
// place ("[p2p] round 1, through the tunnel: 12.5 of 20.0 MiB, 96.3 Mbit/s"),
// its rate the bytes that came since the last line (or since the first
// byte: a fetch still waiting for it shows 0.0 Mbit/s). The line is wiped when
// the fetch ends, however it ends, so the results follow on a clean line.
// Nothing when standard error is not a terminal (no terminal is given).
//
// Locks: none; one caller. The clock is given, so that a test steps it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace linkdemo {

class FetchProgress {
public:
    static constexpr uint64_t kQuietMs = 3000;
    static constexpr uint64_t kEveryMs = 1000;
    using Clock = std::function<uint64_t()>;

    // Standard error when it is a terminal, else nullptr.
    static FILE* terminal();

    FetchProgress(FILE* terminal, std::string label, uint64_t totalBytes, Clock nowMs);
    explicit FetchProgress(std::string label, uint64_t totalBytes);  // on terminal(), the steady clock
    ~FetchProgress();
    FetchProgress(const FetchProgress&) = delete;
    FetchProgress& operator=(const FetchProgress&) = delete;

    // The bytes that came so far.
    void update(uint64_t bytes);

private:
    FILE* m_terminal;
    std::string m_label;
    uint64_t m_total;
    Clock m_now;
    uint64_t m_started;
    uint64_t m_rateFromMs = 0;     // the rate's start: the last line, or the first byte after it
    uint64_t m_rateFromBytes = 0;  // and the bytes then
    uint64_t m_shownMs = 0;        // the last line's time
    bool m_moving = false;         // a byte came
    bool m_shown = false;          // a line is on the terminal
};

}  // namespace linkdemo
