/*
 * Builds packets whose sizes and bytes follow from a seed and an index, and drives two such
 * streams against each other over a link. Since contents can be computed again at will, a reader
 * checks a packet without a stored copy. Each pump lets both sides send and read before the link
 * moves one millisecond, and the count of packets received doubles as the index of the one
 * expected next.
 */
#include "PtcpPair.h"

#include <cstdint>

#include <algorithm>
#include <cstring>

namespace ptcptest {

namespace {
// Each step can be undone, so different inputs never give the same result.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
}  // namespace

PacketStream::PacketStream(uint32_t count, uint64_t seed) : m_seed(seed) {
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t r = mix(seed * 7919 + i);
        uint32_t pick = uint32_t(r % 100);
        uint32_t span = pick < 70 ? 1400 : pick < 90 ? 8000 : CPhonyTcp::kMaxPacket;
        m_sizes.push_back(1 + uint32_t((r >> 8) % span));
    }
    if (count > 0) {
        // Both extremes occur in a drawn stream: of 30 packets, number 15 is the largest and
        // number 10 a single byte. With just one packet the second write wins and it is one byte.
        m_sizes[count / 2] = CPhonyTcp::kMaxPacket;
        m_sizes[count / 3] = 1;
    }
}

PacketStream::PacketStream(std::vector<uint32_t> sizes, uint64_t seed) : m_seed(seed), m_sizes(std::move(sizes)) {}

CPacket PacketStream::make(uint32_t index) const {
    CPacket packet(m_sizes[index], 0);
    fill(index, packet.getBuffer());
    return packet;
}

bool PacketStream::matches(uint32_t index, const CPacket& packet) const {
    if (index >= m_sizes.size() || packet.size() != m_sizes[index]) return false;
    const uint8_t* data = packet.getBuffer();
    uint64_t state = firstState(index);
    // Must walk the same chain as fill; a 20-byte packet is compared as 8, 8 and 4 bytes.
    for (uint32_t j = 0; j < m_sizes[index]; j += 8) {
        state = mix(state);
        if (memcmp(data + j, &state, std::min<uint32_t>(8, m_sizes[index] - j)) != 0) return false;
    }
    return true;
}

uint64_t PacketStream::totalBytes() const {
    uint64_t sum = 0;
    for (uint32_t s : m_sizes) sum += s;
    return sum;
}

// Eight bytes at a time from a chain of mixed states (little-endian).
void PacketStream::fill(uint32_t index, uint8_t* out) const {
    uint64_t state = firstState(index);
    for (uint32_t j = 0; j < m_sizes[index]; j += 8) {
        state = mix(state);
        memcpy(out + j, &state, std::min<uint32_t>(8, m_sizes[index] - j));
    }
}

// The shift keeps seed and index apart: without it, seed 3 with index 0 and seed 2 with index 1
// would both start from 3.
uint64_t PacketStream::firstState(uint32_t index) const { return mix(m_seed ^ (uint64_t(index) << 32)); }

PairTraffic::PairTraffic(PtcpLink& link, const PacketStream& fromA, const PacketStream& fromB, Reader reader)
    : m_link(link), m_streams{&fromA, &fromB}, m_reader(reader) {}

bool PairTraffic::done() const {
    return received[0] == m_streams[1]->count() && received[1] == m_streams[0]->count();
}

void PairTraffic::offer(int side) {
    CPhonyTcp& e = *m_link.engine[side];
    while (sent[side] < m_streams[side]->count()) {
        // A packet the engine refused stays pending and is offered again on the next pump,
        // uncounted until accepted.
        if (!m_pending[side].valid()) m_pending[side] = m_streams[side]->make(sent[side]);
        if (e.send(m_pending[side]) < 0) break;
        m_pending[side].reset();
        ++sent[side];
    }
}

bool PairTraffic::readAll(int side) {
    CPhonyTcp& e = *m_link.engine[side];
    const PacketStream& incoming = *m_streams[1 - side];
    CPacket packet;
    // With readEveryMs at 3, one packet at most is read at pumps 0, 3, 6 and so on.
    if (readEveryMs != 0 && m_pumps % readEveryMs != 0) return true;
    uint32_t budget = readEveryMs != 0 ? 1 : UINT32_MAX;
    const bool peek = m_reader != Reader::take;
    for (; budget > 0 && e.recv(packet, peek) > 0; --budget) {
        if (!incoming.matches(received[side], packet)) {
            failure = "side " + std::to_string(side) + " read packet " + std::to_string(received[side]) + " of " +
                      std::to_string(incoming.count()) + " wrong (size " + std::to_string(packet.size()) + ")";
            return false;
        }
        // The first peek checks the packet but neither counts nor pops it, so the next read must
        // find the same one again.
        if (m_reader == Reader::peekLeaveThenPop && !m_leftPeeked[side]) {
            m_leftPeeked[side] = true;  // no room for it yet: it is peeked again next time
            return true;
        }
        m_leftPeeked[side] = false;
        ++received[side];
        if (peek) e.pop();
    }
    return true;
}

bool PairTraffic::pump() {
    for (int side : {0, 1}) {
        offer(side);
        if (!readAll(side)) return false;
    }
    m_link.step();
    ++m_pumps;
    return true;
}

// Running out of time also returns true; only done() tells whether everything arrived.
bool PairTraffic::run(uint64_t maxMs) {
    for (uint64_t elapsed = 0; !done() && elapsed < maxMs; ++elapsed)
        if (!pump()) return false;
    return true;
}

}  // namespace ptcptest
