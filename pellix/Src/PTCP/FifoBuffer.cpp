/*
 * Counts the bytes held against a capacity and gives refusing answers for the packet operations
 * that subclasses override. consumeWriteBuffer raises m_used and setCapacity moves the limit, and
 * both refuse a step that would put m_used above m_capacity. Nothing here takes m_lock, so callers
 * have to serialise access themselves.
 */
#include "PTCP/FifoBuffer.h"

#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

#define NOT_SUPPORTED() PTCP_LOG(1, "%s %s is not support!\n", "CFifoBuffer", __FUNCTION__)

CFifoBuffer::CFifoBuffer(uint32_t capacity) : m_capacity(capacity) {}

CFifoBuffer::~CFifoBuffer() = default;

int CFifoBuffer::read(CPacket&, bool) {
    NOT_SUPPORTED();
    return -1;
}

uint32_t CFifoBuffer::pop() {
    NOT_SUPPORTED();
    return 0;
}

int CFifoBuffer::write(CPacket&, uint32_t*) {
    NOT_SUPPORTED();
    return -1;
}

// The 0 is fifoInvalid, while read and write answer -1, a value outside FifoResult.
int CFifoBuffer::readOffset(IoVec*, int*, uint32_t, uint32_t, uint32_t*) {
    NOT_SUPPORTED();
    return 0;
}

int CFifoBuffer::writeOffset(CPacket&, uint32_t, uint32_t*) {
    NOT_SUPPORTED();
    return 0;
}

bool CFifoBuffer::consumeReadData(uint32_t) {
    NOT_SUPPORTED();
    return false;
}

int CFifoBuffer::writeOffsetLocked(CPacket&, uint32_t, uint32_t*) { return 0; }

bool CFifoBuffer::setCapacity(uint32_t capacity) {
    if (capacity == 0) {
        PTCP_LOG(2,
                 "%s %d buffer do not support set zero size!please check user logic whether or  not crushed\n",
                 __FUNCTION__, __LINE__);
        return false;
    }
    // remaining() subtracts unsigned, so a capacity below m_used would wrap to a huge free size.
    // With 600 bytes held, 500 is refused and 600 leaves 0 free.
    if (capacity < m_used) {
        PTCP_LOG(1, "%s %d new size[%u] is lower data length[%u]\n", __FUNCTION__, __LINE__, capacity, m_used);
        return false;
    }
    m_capacity = capacity;
    return true;
}

bool CFifoBuffer::getBuffered(uint32_t* out) const {
    if (out) *out = m_used;
    return true;
}

uint32_t CFifoBuffer::getWriteRemaining(uint32_t* out) const {
    // A null out is logged, yet the return value still carries the free size.
    if (!out) {
        PTCP_LOG(1, "%s %d remaining invalid param\n", __FUNCTION__, __LINE__);
        return remaining();
    }
    *out = remaining();
    return *out;
}

bool CFifoBuffer::consumeWriteBuffer(uint32_t n) {
    if (n == 0) {
        PTCP_LOG(1, "%s %d invalied param!\n", __FUNCTION__, __LINE__);
        return false;
    }
    if (n > remaining()) {
        PTCP_LOG(1, "%s %d used[%u] is larger than left length[%u]\n", __FUNCTION__, __LINE__, n, remaining());
        return false;
    }
    m_used += n;
    return true;
}

}  // namespace Tou
}  // namespace Vornex
