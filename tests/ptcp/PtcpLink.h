// Two PTCP engines joined by an in-memory link driven by a test clock. Each
// direction can lose, duplicate, reorder and delay datagrams; a scripted
// filter can drop chosen segments. Timers tick every 10 ms, as the transport
// does.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <random>

#include "PtcpTestSupport.h"

namespace ptcptest {

struct LinkImpairment {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;          // chance of an extra delay that lets later datagrams overtake
    uint32_t delayMs = 1;
    uint32_t jitterMs = 0;
    uint32_t reorderDelayMs = 25;
};

// What the link does to one datagram: how many copies arrive (0 loses it)
// and after how many milliseconds each does.
struct LinkFate {
    int copies = 1;
    uint32_t delayMs[2] = {1, 1};
};

class PtcpLink {
public:
    struct Record {
        uint64_t ms;
        int from;
        WireSeg seg;
        bool dropped;
    };

    explicit PtcpLink(uint32_t seed = 1);

    // Steps the clock one millisecond at a time: deliveries first, then a timer tick on every 10th.
    void step(uint32_t ms = 1);
    // Right after a timer tick with nothing in flight, nothing can happen
    // before the engines' next timer deadline: moves the clock to the tick
    // before it. Returns the milliseconds skipped.
    uint64_t skipIdle();
    // Steps until cond holds; false when maxMs passed first.
    bool runUntil(const std::function<bool()>& cond, uint64_t maxMs);
    bool established() const;

    // Datagrams engine `from` wrote, in order, with what the link did to them.
    std::vector<Record> sentBy(int from) const;

    TestClock clock;
    EngineEvents events[2];
    std::unique_ptr<CPhonyTcp> engine[2];
    LinkImpairment impairment[2];  // indexed by the sending side
    std::function<bool(int from, const WireSeg& seg)> drop;  // true drops the datagram
    std::function<LinkFate(int from)> fate;  // when set, decides in place of the impairment
    std::vector<Record> trace;
    bool keepTrace = true;
    int refused[2] = {0, 0};  // datagrams the receiving engine refused

private:
    struct InFlight {
        uint64_t due;
        uint64_t order;
        int to;
        Bytes bytes;
    };
    void onWrite(int from, const Bytes& datagram);
    LinkFate randomFate(int from);
    void enqueue(int to, uint64_t due, const Bytes& datagram);

    std::deque<InFlight> m_inFlight;
    std::mt19937 m_rng;
    uint64_t m_order = 0;
};

}  // namespace ptcptest
