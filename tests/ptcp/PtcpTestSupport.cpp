/*
 * Gathers what an engine emits into datagrams a test can compare, and plays the other end of a
 * connection with segments encoded here by hand. Datagrams the engine writes pile up in
 * EngineEvents until take() drains them, directly or through ScriptedPeer::sent(), so a check
 * covers what came after the last drain. ScriptedPeer works the other way: it fills a WireSeg,
 * encodes it and delivers it straight into its own engine. Log lines come through one process-wide
 * sink and are kept only while a LogCapture is registered.
 */
#include "PtcpTestSupport.h"

#include <cctype>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "Infra3/TouLog.h"

namespace ptcptest {

int EngineEvents::TcpWritePacket(CPhonyTcp*, Vornex::Tou::IoVec* pieces, int count) {
    Bytes datagram;
    for (int i = 0; i < count; ++i)
        datagram.insert(datagram.end(), pieces[i].data, pieces[i].data + pieces[i].len);
    // With forward set nothing reaches written, so take() has nothing new to return.
    if (forward)
        forward(datagram);
    else
        written.push_back(std::move(datagram));
    return 0;
}

std::vector<Bytes> EngineEvents::take() {
    std::vector<Bytes> out;
    out.swap(written);
    return out;
}

void pushBe32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void pushLe32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out.push_back(uint8_t(v >> shift));
}

Bytes WireSeg::bytes() const {
    Bytes out;
    pushBe32(out, conv);
    pushBe32(out, seq);
    pushBe32(out, ack);
    out.push_back(extFlag);
    out.push_back(flags);
    out.push_back(uint8_t(wnd >> 8));
    out.push_back(uint8_t(wnd));
    pushBe32(out, tsval);
    pushBe32(out, tsecr);
    if (extFlag) out.insert(out.end(), ext.begin(), ext.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {
uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
}  // namespace

WireSeg WireSeg::read(const Bytes& d) {
    WireSeg s;
    s.conv = be32(d, 0);
    s.seq = be32(d, 4);
    s.ack = be32(d, 8);
    s.extFlag = d.at(12);
    s.flags = d.at(13);
    s.wnd = uint16_t(d.at(14) << 8 | d.at(15));
    s.tsval = be32(d, 16);
    s.tsecr = be32(d, 20);
    size_t payloadAt = 24;
    if (s.extFlag) {
        // The length byte does not count itself: a two-gap hole list stores 14 there, so the block
        // is 15 bytes long and the payload starts at 24 + 15 = 39.
        size_t extLen = 1 + d.at(24);
        s.ext.assign(d.begin() + 24, d.begin() + 24 + extLen);
        payloadAt += extLen;
    }
    s.payload.assign(d.begin() + payloadAt, d.end());
    return s;
}

Bytes connectPayload(uint8_t scale) { return Bytes{0x00, 0x03, 0x01, scale}; }

Bytes hexThenText(const char* hex, const char* text) {
    Bytes out;
    // -1 means no high digit is waiting. Blanks may therefore fall even between the two digits of
    // a byte, and an odd last digit is dropped.
    int pending = -1;
    for (const char* p = hex; *p; ++p) {
        if (!isxdigit(static_cast<unsigned char>(*p))) continue;
        int digit = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
        if (pending < 0) {
            pending = digit;
        } else {
            out.push_back(uint8_t(pending << 4 | digit));
            pending = -1;
        }
    }
    for (const char* p = text; *p; ++p) out.push_back(uint8_t(*p));
    return out;
}

namespace {
std::mutex captureMutex;
LogCapture* activeCapture = nullptr;

void captureSink(const char*, const char*, const char*, int, int, const char* text) {
    std::lock_guard<std::mutex> lock(captureMutex);
    if (activeCapture) activeCapture->lines.emplace_back(text);
}

// Engine logs are silenced in tests unless a capture is active.
struct SilenceLogs {
    SilenceLogs() { Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&captureSink)); }
} silenceLogs;
}  // namespace

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(captureMutex);
    // One pointer serves the whole process: a second capture would take over the lines and the end
    // of either would stop both, so keep one alive at a time.
    activeCapture = this;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(captureMutex);
    activeCapture = nullptr;
}

size_t LogCapture::count(const std::string& text) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

}  // namespace ptcptest

namespace ptcptest {

// The CONNECT payload takes positions 0 to 3 of each stream, hence the acknowledgement of 4. The
// header declares events and clock ahead of engine, so both are built before the engine gets their
// addresses; keep that order.
ScriptedPeer::ScriptedPeer(int ackDelayMs) : engine(&events, &clock) {
    engine.setOption(Vornex::Tou::ptcpOptAckDelay, ackDelayMs);
    WireSeg peerConnect;
    peerConnect.flags = 0x02;
    peerConnect.payload = connectPayload(0);
    deliver(engine, peerConnect.bytes());  // listen -> syn received, answered by the engine's CONNECT
    ack(4);                                // -> established
    events.take();
}

// Leaves peerNext alone, so a later ack() still carries the old position unless the test moves it.
bool ScriptedPeer::data(uint32_t seq, size_t len, uint32_t tsval) {
    WireSeg seg;
    seg.seq = seq;
    seg.ack = 4;
    seg.tsval = tsval;
    seg.payload.assign(len, 0x5A);
    return deliver(engine, seg.bytes());
}

bool ScriptedPeer::ack(uint32_t ackValue, uint16_t wnd, uint32_t tsecr, const Bytes& ext) {
    WireSeg seg;
    seg.seq = peerNext;
    seg.ack = ackValue;
    seg.wnd = wnd;
    seg.tsecr = tsecr;
    if (!ext.empty()) {
        seg.extFlag = 1;
        seg.ext = ext;
    }
    return deliver(engine, seg.bytes());
}

Bytes ScriptedPeer::holes(uint32_t base, std::initializer_list<std::pair<uint16_t, uint16_t>> ranges) {
    // The length must fit one byte: 62 ranges give 4 + 4 * 62 = 252, while 63 would give 256 and
    // wrap to 0.
    Bytes option{0x00, uint8_t(4 + 4 * ranges.size())};
    pushLe32(option, base);
    for (auto [first, last] : ranges) pushLe32(option, uint32_t(last) << 16 | first);
    Bytes ext{uint8_t(option.size())};
    ext.insert(ext.end(), option.begin(), option.end());
    return ext;
}

int ScriptedPeer::send(size_t len, uint8_t fill) {
    CPacket packet(len, 0);
    if (len > 0) memset(packet.getBuffer(), fill, len);
    return engine.send(packet);
}

void ScriptedPeer::advance(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
        ++clock.ms;
        // Ticks follow the absolute clock, not the start of the call: from 7000000, advance(9)
        // ticks nothing and one more millisecond ticks once.
        if (clock.ms % 10 == 0) engine.notifyClock(clock.now32());
    }
}

std::vector<WireSeg> ScriptedPeer::sent() {
    std::vector<WireSeg> out;
    for (const Bytes& d : events.take()) out.push_back(WireSeg::read(d));
    return out;
}

PtcpStat ScriptedPeer::stat() {
    PtcpStat s;
    engine.getStat(s, nullptr);
    return s;
}

}  // namespace ptcptest
