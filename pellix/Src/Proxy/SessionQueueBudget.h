// The bytes a tunnel's sessions hold for their local sockets. A local
// socket that is full must not hold up the channel every session shares, so
// its session keeps what arrives for it; this budget bounds that: one
// session's queue by the session limit, all of a tunnel's queues together by
// the tunnel limit. The tunnel and its sessions share one budget; any thread
// may use it.
#pragma once

#include <atomic>
#include <cstdint>

namespace Vornex {
namespace Tou {

class SessionQueueBudget {
public:
    static constexpr uint32_t kDefaultSessionLimit = 1u << 20;
    static constexpr uint64_t kDefaultTunnelLimit = 64ull << 20;

    void setLimits(uint32_t sessionLimit, uint64_t tunnelLimit)
    {
        m_sessionLimit.store(sessionLimit);
        m_tunnelLimit.store(tunnelLimit);
    }
    uint32_t sessionLimit() const { return m_sessionLimit.load(); }
    uint64_t tunnelLimit() const { return m_tunnelLimit.load(); }
    uint64_t used() const { return m_used.load(); }

    // Takes n bytes unless the tunnel limit would be passed; a refusal is
    // remembered for the tunnel's upkeep (takeRefusal).
    bool take(uint32_t n)
    {
        uint64_t used = m_used.load();
        do {
            if (used + n > m_tunnelLimit.load()) {
                m_refused.store(n);
                return false;
            }
        } while (!m_used.compare_exchange_weak(used, used + n));
        return true;
    }
    // Bytes that must be kept whatever the limit (the rest of a payload the
    // socket took in part).
    void takeAnyway(uint32_t n) { m_used.fetch_add(n); }
    void give(uint64_t n) { m_used.fetch_sub(n); }
    // The size of a take refused since the last call (0: none), cleared.
    uint32_t takeRefusal() { return m_refused.exchange(0); }
    bool refusalPending() const { return m_refused.load() != 0; }
    // Whether n more bytes would fit now.
    bool fits(uint32_t n) const { return m_used.load() + n <= m_tunnelLimit.load(); }

private:
    std::atomic<uint32_t> m_sessionLimit{kDefaultSessionLimit};
    std::atomic<uint64_t> m_tunnelLimit{kDefaultTunnelLimit};
    std::atomic<uint64_t> m_used{0};
    std::atomic<uint32_t> m_refused{0};
};

}  // namespace Tou
}  // namespace Vornex
