/*
 * Carries datagrams between two engines through one queue sorted by arrival time. What an engine
 * writes reaches onWrite through the forward callback, which settles its fate and queues the
 * copies for the other side. Stepping moves the shared clock, hands over what has fallen due and
 * then ticks the timers, so an engine sees a millisecond's arrivals before its tick.
 */
#include "PtcpLink.h"

#include <algorithm>

namespace ptcptest {

PtcpLink::PtcpLink(uint32_t seed) : m_rng(seed) {
    for (int i = 0; i < 2; ++i) {
        engine[i] = std::make_unique<CPhonyTcp>(&events[i], &clock);
        events[i].forward = [this, i](const Bytes& datagram) { onWrite(i, datagram); };
    }
}

void PtcpLink::onWrite(int from, const Bytes& datagram) {
    WireSeg seg = drop || keepTrace ? WireSeg::read(datagram) : WireSeg();
    bool dropped = drop && drop(from, seg);
    // Drawn even for a datagram the filter drops, so a drop does not shift the random numbers that
    // later datagrams get.
    LinkFate f = fate ? fate(from) : randomFate(from);
    if (f.copies == 0) dropped = true;
    if (keepTrace) trace.push_back({clock.ms, from, std::move(seg), dropped});
    if (dropped) return;
    // A delay of 0 counts as 1, so a datagram written during a delivery falls due in a later
    // millisecond and cannot prolong the loop in step.
    for (int i = 0; i < f.copies && i < 2; ++i) enqueue(1 - from, clock.ms + std::max<uint32_t>(1, f.delayMs[i]), datagram);
}

LinkFate PtcpLink::randomFate(int from) {
    const LinkImpairment& imp = impairment[from];
    std::uniform_real_distribution<double> chance(0, 1);
    LinkFate f;
    if (imp.loss > 0 && chance(m_rng) < imp.loss) {
        f.copies = 0;
        return f;
    }
    f.copies = imp.duplicate > 0 && chance(m_rng) < imp.duplicate ? 2 : 1;
    for (int i = 0; i < f.copies; ++i) {
        f.delayMs[i] = imp.delayMs;
        if (imp.jitterMs) f.delayMs[i] += std::uniform_int_distribution<uint32_t>(0, imp.jitterMs)(m_rng);
        if (imp.reorder > 0 && chance(m_rng) < imp.reorder) f.delayMs[i] += imp.reorderDelayMs;
    }
    return f;
}

void PtcpLink::enqueue(int to, uint64_t due, const Bytes& datagram) {
    InFlight item{due, m_order++, to, datagram};
    // Datagrams due at the same time arrive in the order they were queued.
    auto at = std::upper_bound(m_inFlight.begin(), m_inFlight.end(), item, [](const InFlight& a, const InFlight& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    m_inFlight.insert(at, std::move(item));
}

void PtcpLink::step(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
        ++clock.ms;
        while (!m_inFlight.empty() && m_inFlight.front().due <= clock.ms) {
            // Taken off the queue before delivery, because a write made meanwhile inserts here and
            // would invalidate a reference to the front.
            InFlight item = std::move(m_inFlight.front());
            m_inFlight.pop_front();
            if (!deliver(*engine[item.to], item.bytes)) ++refused[item.to];
        }
        if (clock.ms % 10 == 0) {
            for (auto& e : engine) {
                int timeout = 0;
                if (e->getNextClock(clock.now32(), &timeout)) e->notifyClock(clock.now32());
            }
        }
    }
}

uint64_t PtcpLink::skipIdle() {
    if (!m_inFlight.empty() || clock.ms % 10 != 0) return 0;
    int wait = 4000;
    for (auto& e : engine) {
        int timeout = 0;
        if (e->getNextClock(clock.now32(), &timeout)) wait = std::min(wait, timeout);
    }
    if (wait <= 10) return 0;
    // At clock 100 with a wait of 35 this skips 20 ms; the ticks at 130 and 140 are then stepped,
    // and 140 serves the deadline of 135.
    uint64_t skipped = uint64_t(wait) / 10 * 10 - 10;  // the tick due at or after the deadline is stepped
    clock.ms += skipped;
    return skipped;
}

bool PtcpLink::runUntil(const std::function<bool()>& cond, uint64_t maxMs) {
    for (uint64_t spent = 0; spent < maxMs; ++spent) {
        if (cond()) return true;
        step();
    }
    return cond();
}

bool PtcpLink::established() const {
    return engine[0]->state() == Vornex::Tou::tcpStateEstablished &&
           engine[1]->state() == Vornex::Tou::tcpStateEstablished;
}

std::vector<PtcpLink::Record> PtcpLink::sentBy(int from) const {
    std::vector<Record> out;
    for (const Record& r : trace)
        if (r.from == from) out.push_back(r);
    return out;
}

}  // namespace ptcptest
