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
        const auto now = std::chrono::steady_clock::now();
        if (counter != m_last || m_since == std::chrono::steady_clock::time_point()) {
            m_last = counter;
            m_since = now;
        }
        return now - m_since >= m_limit;
    }

private:
    std::chrono::steady_clock::duration m_limit;
    uint64_t m_last = 0;
    std::chrono::steady_clock::time_point m_since{};
};

}  // namespace testsupport
