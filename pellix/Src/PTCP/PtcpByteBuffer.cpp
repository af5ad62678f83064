/*
 * Appends go in at m_end and reads advance m_readPos, so the unread bytes are the ones between the
 * two marks.
 */
#include "PTCP/PtcpByteBuffer.h"

#include <algorithm>
#include <cstring>

namespace Vornex {
namespace Tou {

PtcpByteBuffer::PtcpByteBuffer() : m_data(4096) {}

PtcpByteBuffer::PtcpByteBuffer(const void* bytes, uint32_t n) : m_data(bytes ? n : 0) {
    if (bytes && n > 0) {
        memcpy(m_data.data(), bytes, n);
        m_end = n;
    }
}

uint32_t PtcpByteBuffer::appendByte(uint8_t b) {
    if (m_end == m_data.size()) {
        uint32_t unreadCount = unread();
        // Storage grows only when every stored byte is still unread: 4096 unread bytes move to a
        // block of 6144. Otherwise the unread bytes slide to the front over those already read.
        if (unreadCount == m_data.size()) {
            // The + 1 matters at sizes 0 and 1, where three halves rounds down to no growth.
            std::vector<uint8_t> grown(std::max<size_t>(unreadCount + 1, m_data.size() * 3 / 2));
            std::copy(m_data.begin() + m_readPos, m_data.begin() + m_end, grown.begin());
            m_data.swap(grown);
        } else {
            std::copy(m_data.begin() + m_readPos, m_data.begin() + m_end, m_data.begin());
        }
        m_readPos = 0;
        m_end = unreadCount;
    }
    m_data[m_end++] = b;
    return m_end;
}

bool PtcpByteBuffer::readByte(uint8_t* out) {
    if (!out || unread() == 0) return false;
    *out = m_data[m_readPos++];
    return true;
}

bool PtcpByteBuffer::skip(uint32_t n) {
    if (unread() < n) return false;
    m_readPos += n;
    return true;
}

}  // namespace Tou
}  // namespace Vornex
