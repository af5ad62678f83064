// Traffic between the two engines of a PtcpLink: each side offers its
// packets as soon as its engine takes them and reads whatever arrives,
// checking every packet read against what the other side sent.
#pragma once

#include <string>
#include <vector>

#include "PtcpLink.h"

namespace ptcptest {

// The packets one side sends: sizes given or drawn up to the largest packet
// the engine accepts, contents derived from the index so that the receiver
// can check them.
class PacketStream {
public:
    // count packets of random sizes; one of them is 1 byte, one the largest.
    PacketStream(uint32_t count, uint64_t seed);
    PacketStream(std::vector<uint32_t> sizes, uint64_t seed);

    CPacket make(uint32_t index) const;
    bool matches(uint32_t index, const CPacket& packet) const;
    uint32_t count() const { return uint32_t(m_sizes.size()); }
    uint64_t totalBytes() const;

private:
    void fill(uint32_t index, uint8_t* out) const;
    uint64_t firstState(uint32_t index) const;
    uint64_t m_seed;
    std::vector<uint32_t> m_sizes;
};

// How a side reads: a plain recv; a peek, then pop (as the channel does);
// or a peek whose packet is left and peeked again at the next pump before
// its pop (as the tunnel does while a local socket is full).
enum class Reader { take, peekThenPop, peekLeaveThenPop };

class PairTraffic {
public:
    // streams[i] is what side i sends; both must outlive this object.
    PairTraffic(PtcpLink& link, const PacketStream& fromA, const PacketStream& fromB, Reader reader = Reader::take);

    // Offers and reads on both sides, then steps the link one millisecond.
    // False once a side read a packet that is not the other's next one.
    bool pump();
    // Pumps until every packet arrived, a check failed or maxMs passed.
    bool run(uint64_t maxMs);
    bool done() const;

    uint32_t sent[2] = {0, 0};
    uint32_t received[2] = {0, 0};  // received[i]: packets side i read
    // A slow reader: each side reads at most one packet every readEveryMs
    // pumps (0: everything waiting, every pump).
    uint32_t readEveryMs = 0;
    std::string failure;

private:
    void offer(int side);
    bool readAll(int side);

    PtcpLink& m_link;
    const PacketStream* m_streams[2];
    Reader m_reader;
    bool m_leftPeeked[2] = {false, false};  // peekLeaveThenPop: the front packet was peeked and left
    CPacket m_pending[2];  // made once, offered until the engine takes it
    uint64_t m_pumps = 0;
};

}  // namespace ptcptest
