// Byte-counted FIFO of whole packets: the common base of the PTCP receive
// store and send store. The base only keeps the accounting; the read and
// write operations are filled in by the subclasses.
#pragma once

#include <cstdint>
#include <deque>

#include "PTCP/PtcpDeps.h"

namespace Vornex {
namespace Tou {

using Memory::CPacket;
using DAZEzaruz::IoVec;

// Results of the read and write operations.
enum FifoResult {
    fifoInvalid = 0,  // invalid call or inconsistent state
    fifoOk = 1,
    fifoNoRoom = 2,   // no room (writing) or nothing to read
    fifoClosed = 3,
};

class CFifoBuffer {
public:
    explicit CFifoBuffer(uint32_t capacity);
    virtual ~CFifoBuffer();
    CFifoBuffer(const CFifoBuffer&) = delete;
    CFifoBuffer& operator=(const CFifoBuffer&) = delete;

    virtual int read(CPacket& out, bool peek);
    // Removes the front packet; the bytes it held (0 when none was held).
    virtual uint32_t pop();
    virtual int write(CPacket& packet, uint32_t* written);
    virtual int readOffset(IoVec* out, int* pieceCount, uint32_t len, uint32_t offset, uint32_t* bytes);
    virtual int writeOffset(CPacket& packet, uint32_t offset, uint32_t* written);
    virtual bool consumeReadData(uint32_t len);
    virtual int writeOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* written);

    bool setCapacity(uint32_t capacity);
    bool getBuffered(uint32_t* out) const;
    uint32_t getWriteRemaining(uint32_t* out) const;
    bool consumeWriteBuffer(uint32_t n);

    uint32_t capacity() const { return m_capacity; }
    // Bytes counted as held.
    uint32_t used() const { return m_used; }
    // Free space, capacity minus bytes held.
    uint32_t remaining() const { return m_capacity - m_used; }
    size_t packetCount() const { return m_packets.size(); }

protected:
    uint32_t m_capacity;
    uint32_t m_used = 0;
    uint32_t m_closed = 0;
    Infra::CMutex m_lock;
    std::deque<CPacket> m_packets;
};

}  // namespace Tou
}  // namespace Vornex
