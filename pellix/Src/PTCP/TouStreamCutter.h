// The receive side of a TCP-relay channel: the raw bytes read from the relay
// and their cutting into whole tunnel frames. The relay's stream carries the
// frames back to back; a frame's length comes from its type and length field
// by the same table the tunnel reader checks messages with.
#pragma once

#include <cstdint>
#include <vector>

#include "PTCP/ReceiverBuffer.h"

namespace Vornex {
namespace Tou {

// The largest frame the stream can carry: type 5 with the largest length.
constexpr int kTouMaxStreamFrame = 20 + 65535;

// Total length of the frame whose 12-byte header starts at `header`: the
// size the tunnel reader expects of it (touExpectedSize); -1 (and a
// warning) for types 12 to 15.
int getTouPacketLen(const uint8_t* header);

// Results of the cutting besides a frame length or a byte count.
enum TouCutResult {
    touCutBadVersion = -1,  // byte 0 does not carry version 1
    touCutBadType = -2,     // type 12 to 15
    touCutNeedMore = -3,    // the front frame is not complete yet
    touCutNoRoom = -4,      // the receive cache has no room for the front frame now
    touCutTooLarge = -5,    // the front frame can never fit the receive cache
};

inline bool touCutIsFatal(int result) {
    return result == touCutBadVersion || result == touCutBadType || result == touCutTooLarge;
}

class CTouStreamCutter {
public:
    static constexpr int kInitialCapacity = 2048;

    CTouStreamCutter();

    // Where the next read from the socket goes, and how much fits there.
    uint8_t* freeEnd() { return m_bytes.data() + m_held; }
    int freeSpace() const { return capacity() - m_held; }
    void commit(int n) { m_held += n; }
    int held() const { return m_held; }
    int capacity() const { return static_cast<int>(m_bytes.size()); }
    // Forgets every byte held (after a fatal result).
    void clear() { m_held = 0; }

    // The front frame's length, or a TouCutResult. A frame announced larger
    // than the buffer makes the buffer grow to hold it. A cache without room
    // is logged once an episode: until the reader has emptied the cache.
    int prepareTouPacket(const CReceiverBuffer& cache);
    // Moves every whole frame into the cache as one packet each: the bytes
    // moved (>= 0) when the rest is incomplete, touCutNoRoom when the cache
    // is full, or a fatal TouCutResult. Frames moved before a fatal result
    // stay in the cache; *moved counts them in every case.
    int readRecvCache(CReceiverBuffer& cache, uint64_t* moved);

private:
    // Copies the front frame into the cache and drops its bytes here.
    uint32_t readTouPacket(CReceiverBuffer& cache, int length);

    std::vector<uint8_t> m_bytes;
    int m_held = 0;
    bool m_shortOfRoom = false;  // "recv buff not enough" said in this episode
};

}  // namespace Tou
}  // namespace Vornex
