// The timer thread ticks an engine only when the engine said something is
// due: the time getNextClock answers after each tick, or a sooner one the
// engine tells through OnTcpTimerDue. These cases drive one engine both ways
// on the test clock, every 10 ms as before and only at the told times as the
// thread now does, and check that each timer still fires, never later and
// within one tick of the 10 ms driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "PtcpTestSupport.h"

using namespace ptcptest;
using Vornex::Tou::ptcpOptAckDelay;

namespace {

constexpr uint64_t kTickMs = 10;
constexpr uint64_t kMaxRestMs = 1000;

// One engine with its clock and callbacks, as the cases need it.
struct Rig {
    TestClock& clock;
    EngineEvents& events;
    CPhonyTcp& engine;
};

// Drives a rig one millisecond at a time, either on the 10 ms grid or the
// way the timer thread does: at the earliest due time told, at least kTickMs
// after the last tick and at most kMaxRestMs.
class Driver {
public:
    Driver(Rig rig, bool dueDriven) : m_rig(rig), m_dueDriven(dueDriven) {
        m_lastTick = rig.clock.ms;
        m_next = m_lastTick + answer();
    }

    void step() {
        ++m_rig.clock.ms;
        if (!m_dueDriven) {
            if (m_rig.clock.ms % kTickMs == 0) tick();
            return;
        }
        for (uint32_t due : m_rig.events.told) m_next = std::min(m_next, widen(due));
        m_rig.events.told.clear();
        if (m_rig.clock.ms >= std::max(m_next, m_lastTick + kTickMs)) tick();
    }

    int ticks = 0;

private:
    void tick() {
        ++ticks;
        uint32_t now = m_rig.clock.now32();
        int timeout = 0;
        if (m_rig.engine.getNextClock(now, &timeout)) m_rig.engine.notifyClock(now);
        m_lastTick = m_rig.clock.ms;
        m_next = m_lastTick + answer();
    }
    // When the engine is due next, from now, as the thread caps it.
    uint64_t answer() {
        int timeout = 0;
        if (!m_rig.engine.getNextClock(m_rig.clock.now32(), &timeout)) return kMaxRestMs;
        return static_cast<uint64_t>(std::clamp<int64_t>(timeout, 0, kMaxRestMs));
    }
    uint64_t widen(uint32_t due) const {
        int32_t ahead = static_cast<int32_t>(due - m_rig.clock.now32());
        return ahead > 0 ? m_rig.clock.ms + static_cast<uint64_t>(ahead) : m_rig.clock.ms;
    }

    Rig m_rig;
    bool m_dueDriven;
    uint64_t m_lastTick;
    uint64_t m_next;
};

// An engine that has not connected yet.
struct FreshEngine {
    TestClock clock;
    EngineEvents events;
    CPhonyTcp engine{&events, &clock};
};

struct TimerCase {
    const char* name;
    int ackDelayMs;
    bool fresh;                                    // a FreshEngine instead of an established ScriptedPeer
    std::function<void(ScriptedPeer*, Rig)> arm;   // brings the engine to where its timer runs
    std::function<bool(const WireSeg&)> awaited;   // the segment the timer writes
    uint32_t spanMs;
};

struct Outcome {
    bool fired = false;
    uint64_t atMs = 0;  // after the arming ended
    int ticks = 0;
};

Outcome run(const TimerCase& c, bool dueDriven) {
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<FreshEngine> fresh;
    if (c.fresh)
        fresh = std::make_unique<FreshEngine>();
    else
        peer = std::make_unique<ScriptedPeer>(c.ackDelayMs);
    Rig rig = fresh ? Rig{fresh->clock, fresh->events, fresh->engine} : Rig{peer->clock, peer->events, peer->engine};
    rig.events.told.clear();
    Driver driver(rig, dueDriven);
    c.arm(peer.get(), rig);
    rig.events.take();
    uint64_t armed = rig.clock.ms;
    Outcome out;
    while (!out.fired && rig.clock.ms < armed + c.spanMs) {
        driver.step();
        for (const Bytes& datagram : rig.events.take())
            if (!out.fired && c.awaited(WireSeg::read(datagram))) {
                out.fired = true;
                out.atMs = rig.clock.ms - armed;
            }
    }
    out.ticks = driver.ticks;
    return out;
}

bool dataAt(const WireSeg& s, uint32_t seq) { return !s.payload.empty() && s.seq == seq; }

const TimerCase kCases[] = {
    {"retransmission time-out resends a lost segment", 80, false,
     [](ScriptedPeer* p, Rig) { p->send(100); }, [](const WireSeg& s) { return dataAt(s, 4); }, 1500},
    {"time-out that an rtt sample brought forward", 80, false,
     [](ScriptedPeer* p, Rig) {
         p->send(100);
         p->send(100);
         uint32_t first = p->sent()[0].tsval;
         p->clock.ms += 50;
         p->ack(104, 0xFFFF, first);  // time-out 250 ms from here instead of 1000 from the send
     },
     [](const WireSeg& s) { return dataAt(s, 104); }, 1500},
    {"delayed acknowledgement", 30, false,
     [](ScriptedPeer* p, Rig) { p->data(4, 100); },
     [](const WireSeg& s) { return s.payload.empty() && s.ack == 104; }, 200},
    {"acknowledgement delay shortened while one waits", 500, false,
     [](ScriptedPeer* p, Rig) {
         p->data(4, 100);
         p->engine.setOption(ptcpOptAckDelay, 20);
     },
     [](const WireSeg& s) { return s.payload.empty() && s.ack == 104; }, 1000},
    {"hole list resends the missing segment", 80, false,
     [](ScriptedPeer* p, Rig) {
         for (int i = 0; i < 3; ++i) p->send(100);
         uint32_t first = p->sent()[0].tsval;
         p->clock.ms += 80;
         p->ack(104, 0xFFFF, first);
         p->ack(104, 0xFFFF, 0, ScriptedPeer::holes(104, {{100, 199}}));
     },
     [](const WireSeg& s) { return dataAt(s, 204); }, 100},
    {"three duplicate acknowledgements resend the oldest", 80, false,
     [](ScriptedPeer* p, Rig) {
         p->send(1000);
         p->send(1000);
         for (int dup = 0; dup < 3; ++dup) p->ack(4);
     },
     [](const WireSeg& s) { return dataAt(s, 4); }, 100},
    {"zero-window probe", 80, false,
     [](ScriptedPeer* p, Rig) {
         p->send(100);
         p->ack(104, 0);
         p->send(100);
     },
     [](const WireSeg& s) { return s.payload.empty() && s.seq == 103; }, 1500},
    {"unanswered CONNECT is sent again", 80, true,
     [](ScriptedPeer*, Rig r) { r.engine.connect(); },
     [](const WireSeg& s) { return (s.flags & 0x02) != 0; }, 1500},
};

TEST(PtcpDueTime, EachTimerFiresWhenTickedOnlyAtTheToldTimesWithinOneTickOfTheTenMsGrid) {
    for (const TimerCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome grid = run(c, false);
        Outcome due = run(c, true);
        EXPECT_TRUE(grid.fired);
        EXPECT_TRUE(due.fired);
        if (!grid.fired || !due.fired) continue;
        EXPECT_LE(due.atMs, grid.atMs);
        EXPECT_GT(due.atMs + kTickMs, grid.atMs);  // within one tick of the grid
        EXPECT_LE(due.ticks, grid.ticks);
    }
}

// An established connection with nothing armed needs a tick only at the cap.
TEST(PtcpDueTime, AnIdleConnectionIsDueOnlyAtTheCap) {
    ScriptedPeer peer;
    peer.events.told.clear();
    Rig rig{peer.clock, peer.events, peer.engine};
    Driver driver(rig, true);
    for (int ms = 0; ms < 10000; ++ms) driver.step();
    EXPECT_EQ(driver.ticks, 10);
    EXPECT_TRUE(peer.sent().empty());
}

}  // namespace
