// Send store of a PTCP connection: every packet from queueing until it is
// acknowledged, found by the byte offset at which it starts. A packet is
// found by a binary search over the start positions, never by walking the
// store from its front. Takes no lock of its own; the engine's lock covers it.
#pragma once

#include <deque>

#include "PTCP/FifoBuffer.h"

namespace Vornex {
namespace Tou {

class CUdpSendBuffer : public CFifoBuffer {
public:
    explicit CUdpSendBuffer(uint32_t capacity);

    int write(CPacket& packet, uint32_t* written) override;
    int writeOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* written) override;
    int readOffset(IoVec* out, int* pieceCount, uint32_t len, uint32_t offset, uint32_t* bytes) override;
    bool consumeReadData(uint32_t len) override;

    int readOffsetLocked(IoVec* out, int* pieceCount, uint32_t offset, uint32_t* bytes);

    // Packets looked at by every offset search so far (a measure of work for tests).
    uint64_t lookupSteps() const { return m_lookupSteps; }

private:
    // Start of each packet of m_packets, counted from m_frontStart (the
    // stream offset of the front packet); serial arithmetic, so it wraps.
    std::deque<uint32_t> m_starts;
    uint32_t m_frontStart = 0;
    uint64_t m_lookupSteps = 0;
};

}  // namespace Tou
}  // namespace Vornex
