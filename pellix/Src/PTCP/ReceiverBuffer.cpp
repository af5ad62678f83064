/*
 * Received packets live in two places: m_packets, the in-order FIFO that readers take from, and
 * m_ahead, which holds early arrivals keyed by their offset plus m_storeBase. Offsets count from
 * the end of the in-order data. When that end moves, through a packet or skip, m_storeBase moves
 * too, so the stored keys stay valid; it returns to 0 once nothing waits. Writes leave m_used
 * alone, so the writer must count in-order bytes itself before a read can see them.
 */
#include "PTCP/ReceiverBuffer.h"

#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

CReceiverBuffer::CReceiverBuffer(uint32_t capacity) : CFifoBuffer(capacity) {}

CReceiverBuffer::~CReceiverBuffer() {
    m_ahead.clear();
    m_packets.clear();
}

int CReceiverBuffer::read(CPacket& out, bool peek) {
    Infra::CMutexGuard guard(m_lock);
    uint32_t size = 0;
    int result = readOffsetLocked(out, 0, &size, peek);
    if (result == fifoOk && !peek) m_used -= size;
    return result;
}

int CReceiverBuffer::readOffsetLocked(CPacket& out, uint32_t offset, uint32_t* size, bool peek) {
    // m_used decides, not the FIFO: a queued packet that is not counted yet is reported as absent.
    // A closed buffer still hands out its counted bytes first.
    if (offset >= m_used) return m_closed ? fifoClosed : fifoNoRoom;
    if (m_packets.empty()) {
        PTCP_LOG(1, "%s %d process crushed!\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    out = m_packets.front();
    uint32_t packetSize = static_cast<uint32_t>(out.size());
    // Never count more bytes out than are held, whatever the writer counted.
    if (packetSize > m_used) {
        PTCP_LOG(1, "%s %d process crushed!\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    if (!peek) m_packets.pop_front();
    if (size) *size = packetSize;
    return fifoOk;
}

uint32_t CReceiverBuffer::pop() {
    Infra::CMutexGuard guard(m_lock);
    // Popping with nothing held is a no-op.
    if (m_packets.empty()) return 0;
    uint32_t size = static_cast<uint32_t>(m_packets.front().size());
    // Stops at 0 instead of wrapping when the front packet was not fully counted.
    m_used -= size < m_used ? size : m_used;
    m_packets.pop_front();
    return size;
}

int CReceiverBuffer::writeOffset(CPacket& packet, uint32_t offset, uint32_t* written) {
    Infra::CMutexGuard guard(m_lock);
    return writeOffsetLocked(packet, offset, written);
}

int CReceiverBuffer::writeOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* written) {
    if (!packet.valid()) {
        PTCP_LOG(1, "%s %d invalid param!\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    if (m_closed) return fifoClosed;
    // Added in 64 bits so that a large offset cannot wrap to a small sum. With capacity 1000 and
    // 600 used, offset 399 is taken and 400 refused.
    if (static_cast<uint64_t>(offset) + m_used >= m_capacity) return fifoNoRoom;

    if (offset > 0) {
        // A second packet at the same offset replaces the first.
        m_ahead[offset + m_storeBase] = packet;
    } else {
        m_packets.push_back(packet);
        moveReadyPackets(static_cast<uint32_t>(packet.size()));
    }
    if (written) *written = static_cast<uint32_t>(packet.size());
    return fifoOk;
}

void CReceiverBuffer::skip(uint32_t len) {
    Infra::CMutexGuard guard(m_lock);
    moveReadyPackets(len);
}

void CReceiverBuffer::dropAhead(uint32_t offset) {
    Infra::CMutexGuard guard(m_lock);
    m_ahead.erase(offset + m_storeBase);
    if (m_ahead.empty()) m_storeBase = 0;
}

// The in-order data grew by inOrderLen: the held packets that start where it
// now ends follow it into the FIFO.
void CReceiverBuffer::moveReadyPackets(uint32_t inOrderLen) {
    if (m_ahead.empty()) return;
    // With 100-byte packets held under keys 100 and 200, an in-order packet of 100 moves the base
    // from 0 to 100; both then follow, and the emptied map resets the base from 300 to 0.
    m_storeBase += inOrderLen;
    for (auto it = m_ahead.find(m_storeBase); it != m_ahead.end(); it = m_ahead.find(m_storeBase)) {
        m_packets.push_back(it->second);
        m_storeBase += static_cast<uint32_t>(it->second.size());
        m_ahead.erase(it);
    }
    if (m_ahead.empty()) m_storeBase = 0;
}

uint32_t CReceiverBuffer::aheadBytes() const {
    uint64_t sum = 0;
    for (const auto& entry : m_ahead) sum += entry.second.size();
    return static_cast<uint32_t>(sum);
}

uint32_t CReceiverBuffer::fifoBytes() const {
    uint64_t sum = 0;
    for (const CPacket& packet : m_packets) sum += packet.size();
    return static_cast<uint32_t>(sum);
}

}  // namespace Tou
}  // namespace Vornex
