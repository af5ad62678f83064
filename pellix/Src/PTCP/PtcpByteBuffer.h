// Small growable byte buffer for building and reading the option bytes of
// the PTCP CONNECT message.
#pragma once

#include <cstdint>
#include <vector>

namespace Vornex {
namespace Tou {

class PtcpByteBuffer {
public:
    PtcpByteBuffer();
    PtcpByteBuffer(const void* bytes, uint32_t n);

    uint32_t appendByte(uint8_t b);
    bool readByte(uint8_t* out);
    bool skip(uint32_t n);

    const uint8_t* unreadData() const { return m_data.data() + m_readPos; }
    uint32_t unread() const { return m_end - m_readPos; }
    uint32_t end() const { return m_end; }
    uint32_t capacity() const { return static_cast<uint32_t>(m_data.size()); }

private:
    std::vector<uint8_t> m_data;
    uint32_t m_readPos = 0;
    uint32_t m_end = 0;
};

}  // namespace Tou
}  // namespace Vornex
