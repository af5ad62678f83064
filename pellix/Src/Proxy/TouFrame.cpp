/*
 * Builds whole tunnel packets and tells from a header how long a received message must be. Each
 * type's builder lays out its body and passes it to touBuildMessage, the one place that checks the
 * fit, allocates the packet and writes the header. The acknowledgement table serves both
 * directions: touBuildAck writes from it and touAckCodeIndex searches it.
 */
#include "Proxy/TouFrame.h"

#include <cstring>

namespace Vornex {
namespace Tou {

// The row order must match TouAckCode. The fifth byte of a row is the terminator and is not sent.
const char kTouAckCodeText[kTouAckCodeCount][5] = {"CONN", "SINV", "DISC"};

int touAckCodeIndex(const uint8_t* code)
{
    for (int i = 0; i < kTouAckCodeCount; ++i)
        if (memcmp(code, kTouAckCodeText[i], 4) == 0) return i;
    return -1;
}

// Data with length 100 gives 112. The Ack that touBuildAck writes has length 0 and gives 16, its
// 4-byte code being uncounted.
int touExpectedSize(const uint8_t* header)
{
    const TouHeader h = touReadHeader(header);
    switch (h.type) {
    case touTypeData: return 12 + h.length;
    // Any length but 16 counts as the short form without a handshake.
    case touTypeSyn: return h.length == 16 ? 28 : 20;
    case touTypeAck: return h.length == 12 ? 24 : 16;
    case 5: return 20 + h.length;
    case 6: return 20;
    case touTypePauseAck:
    case touTypeResume:
    case touTypeResumeAck: return 16;
    case touTypeKeepAlive:
    case touTypeFin:
    case touTypePause:
    case touTypeResumeSuccess: return 12;
    default: return -1;
    }
}

Memory::CPacket touBuildMessage(TouType type, uint16_t length, uint32_t sessionId, const void* body,
                                size_t bodySize, size_t capacity)
{
    if (kTouHeaderSize + bodySize > capacity) return Memory::CPacket();
    Memory::CPacket packet(capacity, 0);
    if (!packet.valid()) return packet;
    // Size 0 first, so that the header lands at the front and the body follows it.
    packet.resize(0);
    uint8_t header[kTouHeaderSize];
    touWriteHeader(header, type, length, sessionId);
    packet.putData(header, sizeof header);
    if (bodySize > 0) packet.putData(body, bodySize);
    return packet;
}

Memory::CPacket touBuildSyn(uint32_t sessionId, const uint8_t ipv4[4], uint16_t remotePort, int priority,
                            const uint8_t* handshake)
{
    uint8_t body[8 + kTouSynHandshakeSize];
    body[0] = static_cast<uint8_t>(priority & 0x0F);
    body[1] = 0;
    body[2] = static_cast<uint8_t>(remotePort >> 8);
    body[3] = static_cast<uint8_t>(remotePort);
    memcpy(body + 4, ipv4, 4);
    // This size also becomes the length field, 8 or 16, from which touExpectedSize tells 20 from
    // 28.
    size_t size = 8;
    if (handshake != nullptr) {
        memcpy(body + 8, handshake, kTouSynHandshakeSize);
        size += kTouSynHandshakeSize;
    }
    return touBuildMessage(touTypeSyn, static_cast<uint16_t>(size), sessionId, body, size, kTouMessageCapacity);
}

Memory::CPacket touBuildAck(uint32_t sessionId, int codeIndex)
{
    // Checked before the table is indexed, so the -1 of touAckCodeIndex yields an empty packet.
    if (codeIndex < 0 || codeIndex >= kTouAckCodeCount) return Memory::CPacket();
    return touBuildMessage(touTypeAck, 0, sessionId, kTouAckCodeText[codeIndex], 4, kTouMessageCapacity);
}

Memory::CPacket touBuildResume(uint32_t value)
{
    return touBuildMessage(touTypeResume, 0, 0, &value, sizeof value, kTouMessageCapacity);
}

Memory::CPacket touBuildBare(TouType type)
{
    const bool small = type == touTypeKeepAlive || type == touTypeFin;
    return touBuildMessage(type, 0, 0, nullptr, 0, small ? kTouControlCapacity : kTouMessageCapacity);
}

Memory::CPacket touBuildData(uint32_t sessionId, const void* payload, uint16_t size)
{
    return touBuildMessage(touTypeData, size, sessionId, payload, size, kTouHeaderSize + size);
}

}  // namespace Tou
}  // namespace Vornex
