// The 12-byte header that starts every tunnel message, and the message types.
// Every multi-byte field is big-endian. Readers take the header from at least
// kTouHeaderSize bytes; checking that is theirs (a short packet is dropped).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vornex {
namespace Tou {

// The low nibble of byte 0. 5 and 6 are accepted by readers but never written
// here; 12 to 15 are never valid.
enum TouType : uint8_t {
    touTypeData = 0,
    touTypeSyn = 1,
    touTypeAck = 2,
    touTypeKeepAlive = 3,
    touTypeFin = 4,
    touTypePause = 7,
    touTypePauseAck = 8,
    touTypeResume = 9,
    touTypeResumeAck = 10,
    touTypeResumeSuccess = 11,
};

constexpr size_t kTouHeaderSize = 12;
constexpr uint8_t kTouVersion = 1;  // the high nibble of byte 0 when written

struct TouHeader {
    uint8_t version = 0;     // high nibble of byte 0
    uint8_t type = 0;        // low nibble of byte 0 (a TouType, or 5, 6, 12..15 as read)
    uint16_t length = 0;     // bytes 2-3
    uint32_t sessionId = 0;  // bytes 4-7; 0 in channel messages
};

inline TouHeader touReadHeader(const uint8_t* bytes)
{
    TouHeader h;
    h.version = static_cast<uint8_t>(bytes[0] >> 4);
    h.type = static_cast<uint8_t>(bytes[0] & 0x0F);
    h.length = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
    h.sessionId = (static_cast<uint32_t>(bytes[4]) << 24) | (static_cast<uint32_t>(bytes[5]) << 16) |
                  (static_cast<uint32_t>(bytes[6]) << 8) | bytes[7];
    return h;
}

// Writes version 1, the type, the length and the session id; the reserved
// bytes become 0.
inline void touWriteHeader(uint8_t* bytes, TouType type, uint16_t length, uint32_t sessionId)
{
    bytes[0] = static_cast<uint8_t>((kTouVersion << 4) | (type & 0x0F));
    bytes[1] = 0;
    bytes[2] = static_cast<uint8_t>(length >> 8);
    bytes[3] = static_cast<uint8_t>(length);
    bytes[4] = static_cast<uint8_t>(sessionId >> 24);
    bytes[5] = static_cast<uint8_t>(sessionId >> 16);
    bytes[6] = static_cast<uint8_t>(sessionId >> 8);
    bytes[7] = static_cast<uint8_t>(sessionId);
    bytes[8] = bytes[9] = bytes[10] = bytes[11] = 0;
}

}  // namespace Tou
}  // namespace Vornex
