// Test helpers for the PTCP engine: a hand-set clock, a recorder of what an
// engine emits, a segment builder/reader written byte by byte from the wire
// layout (independent of the engine's own codec), and a log capture.
#pragma once

#include <algorithm>
#include <atomic>
#include <list>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PTCP/PhonyTcp.h"

namespace ptcptest {

using Bytes = std::vector<uint8_t>;
using Vornex::Tou::CPhonyTcp;
using Vornex::Tou::CPacket;
using Vornex::Tou::PtcpStat;

class TestClock : public Vornex::Tou::IPtcpClock {
public:
    uint64_t nowMs() override { return ms; }
    uint32_t now32() const { return static_cast<uint32_t>(ms); }
    uint64_t ms = 7000000;
};

// Records every callback of one engine; datagrams are gathered from the pieces.
class EngineEvents : public Vornex::Tou::IPhonyTcpNotify {
public:
    void OnTcpConnected(CPhonyTcp*) override { ++connected; }
    void OnTcpRecvReady(CPhonyTcp*, bool newData) override {
        ++recvReady;
        if (newData) ++recvReadyNew;
    }
    void OnTcpSendReady(CPhonyTcp*) override { ++sendReady; }
    void OnTcpClosed(CPhonyTcp*, int error) override { closed.push_back(error); }
    void OnTcpTimerDue(CPhonyTcp*, uint32_t dueMs) override { told.push_back(dueMs); }
    int TcpWritePacket(CPhonyTcp*, Vornex::Tou::IoVec* pieces, int count) override;

    // Takes the datagrams written so far.
    std::vector<Bytes> take();

    std::atomic<int> connected{0};
    std::atomic<int> recvReady{0};
    std::atomic<int> recvReadyNew{0};
    std::atomic<int> sendReady{0};
    std::vector<int> closed;
    std::vector<uint32_t> told;  // due times the engine told, in order
    std::vector<Bytes> written;
    std::function<void(const Bytes&)> forward;  // when set, datagrams go here instead of `written`
};

// A segment as a peer would write it, built by hand from the layout.
struct WireSeg {
    uint32_t conv = 0x50544350;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t extFlag = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0xFFFF;
    uint32_t tsval = 0;
    uint32_t tsecr = 0;
    Bytes ext;  // extension block including its length byte; only written when extFlag != 0
    Bytes payload;

    Bytes bytes() const;
    // Reads a datagram written by an engine. Header fields only; ext is the
    // extension block with its length byte, payload is the rest.
    static WireSeg read(const Bytes& datagram);
};

// The CONNECT control payload: code 0, window-scale option (3, 1, scale).
Bytes connectPayload(uint8_t scale);

// Bytes spelled as hex digits (blanks ignored), followed by the characters of text.
Bytes hexThenText(const char* hex, const char* text = "");

// Big-endian and little-endian writers used to spell out expected bytes.
void pushBe32(Bytes& out, uint32_t v);
void pushLe32(Bytes& out, uint32_t v);

// Collects the engine's log lines while alive; silences them otherwise.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    std::vector<std::string> lines;
};

// Feeds a datagram to an engine.
inline bool deliver(CPhonyTcp& engine, const Bytes& datagram) {
    return engine.notifyPacket(reinterpret_cast<const char*>(datagram.data()),
                               static_cast<uint32_t>(datagram.size()));
}

}  // namespace ptcptest

namespace ptcptest {

// An engine established (passively) with a peer scripted by the test. The
// peer's stream starts at 0 with its CONNECT, so its data starts at 4; the
// engine's CONNECT likewise puts its first data byte at 4.
class ScriptedPeer {
public:
    explicit ScriptedPeer(int ackDelayMs = 80);

    // A data segment from the peer at stream position seq.
    bool data(uint32_t seq, size_t len, uint32_t tsval = 0);
    // A segment without payload acknowledging `ack`.
    bool ack(uint32_t ack, uint16_t wnd = 0xFFFF, uint32_t tsecr = 0, const Bytes& ext = {});
    // A hole-list extension block with base and {first, last} offsets per entry.
    static Bytes holes(uint32_t base, std::initializer_list<std::pair<uint16_t, uint16_t>> ranges);
    // Queues a user packet of len bytes on the engine.
    int send(size_t len, uint8_t fill = 0x33);
    // Advances the clock one millisecond at a time, ticking the timers on every 10th.
    void advance(uint32_t ms);
    // Segments the engine wrote since the last call.
    std::vector<WireSeg> sent();
    PtcpStat stat();

    TestClock clock;
    EngineEvents events;
    CPhonyTcp engine;
    uint32_t peerNext = 4;  // the peer's next stream position
};

}  // namespace ptcptest

namespace Vornex {
namespace Tou {

// Starts two engines' streams at chosen positions (they start at 0 otherwise),
// so that tests can carry a stream across the 32-bit wrap.
struct PtcpTestAccess {
    static void startStreams(CPhonyTcp& a, CPhonyTcp& b, uint32_t aToB, uint32_t bToA) {
        a.m_snd_una = a.m_snd_nxt = b.m_rcv_nxt = aToB;
        b.m_snd_una = b.m_snd_nxt = a.m_rcv_nxt = bToA;
    }

    // The next stream position the engine expects from its peer.
    static uint32_t receiveNext(CPhonyTcp& e) {
        Infra::CMutexGuard guard(e.m_lock);
        return e.m_rcv_nxt;
    }

    // Empty while the acknowledged point lies within what was sent
    // (m_snd_una <= m_snd_nxt in stream order).
    static std::string sendPointsFault(CPhonyTcp& e) {
        Infra::CMutexGuard guard(e.m_lock);
        if (seqLessEq(e.m_snd_una, e.m_snd_nxt)) return {};
        return "acknowledged " + std::to_string(e.m_snd_una) + " past sent " + std::to_string(e.m_snd_nxt);
    }

    // The peer's window as the engine last learnt it.
    static uint32_t sendWindow(CPhonyTcp& e) {
        Infra::CMutexGuard guard(e.m_lock);
        return e.m_snd_wnd;
    }

    // Whether the receive side's books agree with its store: the bytes
    // counted as held are the FIFO's, and the ranges held ahead of order are
    // sorted, disjoint, above the next expected position, inside the free
    // space and exactly the packets the store keeps. Empty when they agree.
    static std::string receiveStoreFault(CPhonyTcp& e) {
        Infra::CMutexGuard guard(e.m_lock);
        const CReceiverBuffer& store = *e.m_recv_buffer;
        if (store.used() != store.fifoBytes())
            return "counted " + std::to_string(store.used()) + " held " + std::to_string(store.fifoBytes());
        uint64_t aheadBytes = 0;
        const PtcpRange* previous = nullptr;
        for (const PtcpRange& range : e.m_ooo_list) {
            bool ordered = previous ? seqLessEq(previous->seq + previous->len, range.seq) : seqLess(e.m_rcv_nxt, range.seq);
            if (range.len == 0 || !ordered) return "range " + std::to_string(range.seq) + " out of order";
            if (uint64_t(range.seq - e.m_rcv_nxt) + range.len > store.remaining())
                return "range " + std::to_string(range.seq) + " beyond the free space";
            previous = &range;
            aheadBytes += range.len;
        }
        if (store.aheadCount() != e.m_ooo_list.size() || store.aheadBytes() != aheadBytes)
            return "ranges " + std::to_string(e.m_ooo_list.size()) + " stored " + std::to_string(store.aheadCount());
        std::list<PtcpRange> merged;
        for (const PtcpRange& range : e.m_ooo_list) {
            if (!merged.empty() && merged.back().seq + merged.back().len == range.seq)
                merged.back().len += range.len;
            else
                merged.push_back(range);
        }
        bool same = merged.size() == e.m_ooo_blocks.size() &&
                    std::equal(merged.begin(), merged.end(), e.m_ooo_blocks.begin(),
                               [](const PtcpRange& a, const PtcpRange& b) { return a.seq == b.seq && a.len == b.len; });
        if (!same) return "blocks " + std::to_string(e.m_ooo_blocks.size()) + " merged " + std::to_string(merged.size());
        return {};
    }

    // Work done finding segments: send-store packets looked at by offset
    // searches, plus retransmission-list entries looked at by hole marking
    // and the tick.
    static uint64_t lookupWork(CPhonyTcp& e) {
        Infra::CMutexGuard guard(e.m_lock);
        return e.m_send_buffer->lookupSteps() + e.m_scan_steps;
    }
    static size_t unacknowledged(CPhonyTcp& e) {
        Infra::CMutexGuard guard(e.m_lock);
        return e.m_retrans_list.size();
    }
};

}  // namespace Tou
}  // namespace Vornex
