// Receive store of a PTCP connection: packets taken at a stream offset; the
// ones ahead of order wait aside until the gap before them closes. The
// TCP-relay channel uses it as a plain packet FIFO.
#pragma once

#include <map>

#include "PTCP/FifoBuffer.h"

namespace Vornex {
namespace Tou {

class CReceiverBuffer : public CFifoBuffer {
public:
    explicit CReceiverBuffer(uint32_t capacity);
    ~CReceiverBuffer() override;

    int read(CPacket& out, bool peek) override;
    uint32_t pop() override;
    int writeOffset(CPacket& packet, uint32_t offset, uint32_t* written) override;
    int writeOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* written) override;

    int readOffsetLocked(CPacket& out, uint32_t offset, uint32_t* size, bool peek);

    // The in-order data ends len positions later without a packet (positions
    // taken by control payload): packets held ahead of order that are now in
    // order move into the FIFO.
    void skip(uint32_t len);
    // Releases the packet held ahead of order at offset, if any.
    void dropAhead(uint32_t offset);

    // Packets waiting ahead of order, and their bytes; the bytes of the FIFO.
    // Read under the owner's lock.
    size_t aheadCount() const { return m_ahead.size(); }
    uint32_t aheadBytes() const;
    uint32_t fifoBytes() const;
    uint32_t storeBase() const { return m_storeBase; }

private:
    void moveReadyPackets(uint32_t inOrderLen);

    std::map<uint32_t, CPacket> m_ahead;
    uint32_t m_storeBase = 0;
};

}  // namespace Tou
}  // namespace Vornex
