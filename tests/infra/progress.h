// How long a test lets a transfer, or any wait on another side's progress,
// go without progress before it calls it a hang. The suite runs under
// sanitizers, on machines whose cores may all be busy: a slow run is not a
// fault, a standstill is. Tests bound lack of progress with this, never the
// total time a transfer takes.
#pragma once

#include <chrono>
#include <cstdint>

namespace testsupport {

constexpr int kNoProgressMs = 60000;

// Watches a counter that grows while work goes on: stalled() once it has
// not moved for kNoProgressMs (or the given limit).
class ProgressWatch {
public:
    explicit ProgressWatch(int limitMs = kNoProgressMs) : m_limit(std::chrono::milliseconds(limitMs)) {}
    bool stalled(uint64_t counter)
    {
        return stalled(counter, [] { return 0; });
    }

    // As above, for a side that may stand still on a timer of its own that
    // outlasts the limit (a retransmission time-out grown on a slow path).
    // When the limit runs out, pendingMs() says how long that timer still
    // has to run; the standstill is then judged from when it fires, once
    // per standstill, so a timer that fires and moves nothing is a hang.
    template <class PendingMs>
    bool stalled(uint64_t counter, PendingMs pendingMs)
    {
        const auto now = std::chrono::steady_clock::now();
        if (counter != m_last || m_since == std::chrono::steady_clock::time_point()) {
            m_last = counter;
            m_since = now;
            m_waited = false;
        }
        if (now - m_since < m_limit) return false;
        if (!m_waited) {
            m_waited = true;
            const int64_t pending = pendingMs();
            if (pending > 0) {
                m_since = now + std::chrono::milliseconds(pending);
                return false;
            }
        }
        return true;
    }

private:
    std::chrono::steady_clock::duration m_limit;
    uint64_t m_last = 0;
    std::chrono::steady_clock::time_point m_since{};
    bool m_waited = false;
};

}  // namespace testsupport
