// Tunnel messages as whole packets: the size a message must have for its
// type, and builders for every message this library writes. One message per
// packet; the header itself is in TouHeader.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Memory/Packet.h"
#include "Proxy/TouHeader.h"

namespace Vornex {
namespace Tou {

// The acknowledgement codes, by index, as four ASCII letters on the wire.
enum TouAckCode { touAckConn = 0, touAckSinv = 1, touAckDisc = 2 };
constexpr int kTouAckCodeCount = 3;
extern const char kTouAckCodeText[kTouAckCodeCount][5];
// The index of a received 4-byte code; -1 for none of them.
int touAckCodeIndex(const uint8_t* code);

// Size of a message whose first bytes (at least kTouHeaderSize) are given,
// from its type and length field; -1 for types 12 to 15.
int touExpectedSize(const uint8_t* header);

constexpr size_t kTouControlCapacity = 12;   // keep-alive and Fin packets
constexpr size_t kTouMessageCapacity = 1024;  // every other control message
constexpr size_t kTouSynHandshakeSize = 8;     // mss and connId, network order

// A fresh packet of `capacity` bytes holding the header and `body`; empty
// when the memory cannot be had or it does not fit.
Memory::CPacket touBuildMessage(TouType type, uint16_t length, uint32_t sessionId, const void* body,
                                size_t bodySize, size_t capacity);
// touTypeSyn: priority (low 4 bits), remote port, the IPv4 address in
// network order and, when handshake is given, its 8 bytes (length 16, else 8).
Memory::CPacket touBuildSyn(uint32_t sessionId, const uint8_t ipv4[4], uint16_t remotePort, int priority,
                            const uint8_t* handshake);
// touTypeAck with length 0 and the code of the index (0 CONN, 1 SINV, 2 DISC).
Memory::CPacket touBuildAck(uint32_t sessionId, int codeIndex);
// touTypeResume carrying the 4 bytes of `value` as they lie in memory.
Memory::CPacket touBuildResume(uint32_t value);
// A header-only channel message (keep-alive, Fin, Pause, ResumeSuccess).
Memory::CPacket touBuildBare(TouType type);
// touTypeData in a packet of exactly 12 + size bytes.
Memory::CPacket touBuildData(uint32_t sessionId, const void* payload, uint16_t size);

}  // namespace Tou
}  // namespace Vornex
