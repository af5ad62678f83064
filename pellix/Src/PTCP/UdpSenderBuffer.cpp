/*
 * Keeps outgoing packets whole and finds them again by the stream offset at which they start,
 * counted from the oldest byte still held. Writing appends at the end, reading looks a packet up
 * without removing it, and consuming drops packets from the front. The packet and start queues
 * change in step, so one index serves both.
 */
#include "PTCP/UdpSenderBuffer.h"

#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

CUdpSendBuffer::CUdpSendBuffer(uint32_t capacity) : CFifoBuffer(capacity) {}

int CUdpSendBuffer::write(CPacket& packet, uint32_t* written) {
    uint32_t taken = 0;
    int result = writeOffsetLocked(packet, 0, &taken);
    // writeOffsetLocked stores the packet but leaves m_used alone; adding its size here makes the
    // bytes readable and puts the next start behind them.
    if (result == fifoOk) m_used += taken;
    if (written) *written = result == fifoOk ? taken : 0;
    return result;
}

int CUdpSendBuffer::writeOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* written) {
    if (!packet.valid()) {
        PTCP_LOG(1, "%s %d invalid param!\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    // An empty packet would share its start with the next one, and the search could not tell them
    // apart.
    if (packet.size() == 0) {
        PTCP_LOG(1, "%s:%d, invalid param, packet size=0\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    if (m_closed) return fifoClosed;
    if (static_cast<uint64_t>(offset) + m_used >= m_capacity || remaining() < packet.size()) return fifoNoRoom;
    m_starts.push_back(m_frontStart + m_used + offset);
    m_packets.push_back(packet);
    if (written) *written = static_cast<uint32_t>(packet.size());
    return fifoOk;
}

int CUdpSendBuffer::readOffset(IoVec* out, int* pieceCount, uint32_t, uint32_t offset, uint32_t* bytes) {
    return readOffsetLocked(out, pieceCount, offset, bytes);
}

int CUdpSendBuffer::readOffsetLocked(IoVec* out, int* pieceCount, uint32_t offset, uint32_t* bytes) {
    if (!out || !pieceCount || !bytes) {
        PTCP_LOG(1, "%s %d invalid param!\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    // An empty store ends here even for offset 0. Closing does not stop reads of bytes still held.
    if (offset >= m_used) {
        PTCP_LOG(1, "%s:%d, offset=%u, data_length=%u\n", __FUNCTION__, __LINE__, offset, m_used);
        return m_closed ? fifoClosed : fifoNoRoom;
    }
    if (m_packets.empty()) {
        PTCP_LOG(1, "%s %d empty queue\n", __FUNCTION__, __LINE__);
        return fifoInvalid;
    }
    // Relative to the front every start is below m_used, so the relative
    // starts ascend even where the absolute ones wrap.
    size_t low = 0, high = m_packets.size();
    while (low < high) {
        ++m_lookupSteps;
        size_t mid = low + (high - low) / 2;
        if (m_starts[mid] - m_frontStart < offset)
            low = mid + 1;
        else
            high = mid;
    }
    // Packets of 100, 200 and 50 bytes start at 0, 100 and 300. Offset 100 stops at index 1 and
    // matches; 150 stops at index 2, whose start differs, and is refused as 50 bytes into the
    // 200-byte packet.
    if (low == m_packets.size() || m_starts[low] - m_frontStart != offset) {
        // The offset falls inside the packet before: not the start of a segment.
        uint32_t into = low > 0 ? offset - (m_starts[low - 1] - m_frontStart) : offset;
        uint32_t size = low > 0 ? static_cast<uint32_t>(m_packets[low - 1].size()) : 0;
        PTCP_LOG(1, "offset[%u] is less than size[%u]!\n", into, size);
        return fifoInvalid;
    }
    const CPacket& packet = m_packets[low];
    // Points into the stored packet, not at a copy, so use it before consumeReadData drops that
    // packet.
    out->data = reinterpret_cast<char*>(packet.getBuffer());
    out->len = static_cast<uint32_t>(packet.size());
    *bytes = out->len;
    *pieceCount = 1;
    return fifoOk;
}

bool CUdpSendBuffer::consumeReadData(uint32_t len) {
    if (len > m_used) {
        PTCP_LOG(1, "consume length[%u] is larger than data length[%u]\n", len, m_used);
        return false;
    }
    // Check the whole length first so that a failure releases nothing.
    uint32_t left = len;
    size_t whole = 0;
    while (left > 0) {
        if (whole == m_packets.size()) break;
        uint32_t size = static_cast<uint32_t>(m_packets[whole].size());
        // With 100, 200 and 50 bytes held, a length of 300 releases two packets; 150 would split
        // the second, so nothing is released.
        if (left < size) {
            PTCP_LOG(1, "len[%u] is less than packet size[%u]\n", left, size);
            return false;
        }
        left -= size;
        ++whole;
    }
    if (left > 0) return false;
    m_packets.erase(m_packets.begin(), m_packets.begin() + static_cast<std::ptrdiff_t>(whole));
    m_starts.erase(m_starts.begin(), m_starts.begin() + static_cast<std::ptrdiff_t>(whole));
    // The remaining starts need no rewrite: once 300 bytes are gone, the packet stored at 300 is
    // found at offset 0.
    m_frontStart += len;
    m_used -= len;
    return true;
}

}  // namespace Tou
}  // namespace Vornex
