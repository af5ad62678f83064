#pragma once
// A test peer's own encoder and decoder of nolt datagrams, written byte by
// byte from the wire layouts (never from the library's codec), so that a
// misreading is not shared by both sides. Words are big-endian; where two
// 16-bit or 8-bit fields share a word, the high half comes first.
#include <stdint.h>

#include <string>
#include <vector>

namespace noltpeer {

using Bytes = std::vector<uint8_t>;

// Byte helpers.
void put32(Bytes &b, uint32_t v);
void put16(Bytes &b, uint16_t v);
uint32_t get32(const Bytes &b, size_t at);
uint16_t get16(const Bytes &b, size_t at);
Bytes fromHex(const std::string &hex);  // spaces ignored
std::string toHex(const Bytes &b);

// Header flag bits (low bits of w1) and control types.
constexpr uint32_t kExt = 1, kV2Capable = 2, kV2 = 4;
enum Type : int {
    Handshake = 0, KeepAlive = 1, Ack = 2, Nak = 3, Ctrl = 4, Shutdown = 5, Ack2 = 6, Drop = 7, Peer = 8,
    HandshakeP2p = 10, Ping = 11, Pong = 12, OrttReq = 13, OrttAck = 14, OrttP2pReq = 16, OrttP2pAck = 17,
    Reserve = 0x7FFF
};

// ---- extension records ----
Bytes capabilityRecord(uint32_t settings, uint32_t valid = 1, uint16_t type = 1);
Bytes sackRecord(const std::vector<std::pair<uint32_t, uint32_t>> &ranges);
Bytes rcvCountersRecord(uint32_t a, uint32_t b, uint32_t c);
// The extension: its 4-byte header word (total length) and the records.
Bytes extension(const std::vector<Bytes> &records);

// ---- bodies ----
struct HandshakeBody {
    int32_t version = 4;
    int32_t sockType = 1;
    int32_t isn = 0;
    int32_t mss = 1500;
    int32_t flowWindow = 8192;
    int32_t reqType = 1;
    int32_t noltfd = 0;
    int32_t cookie = 0;
    uint8_t peerAddr[16] = {};  // address bytes as they sit in memory
    bool p2p = false;
    uint32_t srcid = 0;
    uint32_t dstid = 0;
};
Bytes handshakeBody(const HandshakeBody &h);  // 48 or 56 bytes
Bytes ackBody(const uint32_t words[6]);
Bytes nakBody(uint32_t highest, uint32_t revealed);

struct OrttBlock {
    uint8_t marker = 1;
    uint8_t dataFollows = 0;
    uint16_t blockLen = 32;
    uint64_t token = 0;
    uint32_t noltfd = 0;
    uint32_t isn = 0;
    uint16_t flowWindow = 0;
    uint16_t mss = 0;
    uint16_t dataOffset = 0;
    uint16_t dataLen = 0;
};
Bytes orttBlock(const OrttBlock &o);

// ---- whole datagrams ----
// A control packet: version 1 (w1 flag bit 1) or 2 (bits 1 and 2, bit 0
// with a non-empty extension).
Bytes control(int version, uint32_t dst, int type, uint32_t w2, uint32_t w3, const Bytes &body,
              const Bytes &ext = {});
Bytes dataV1(uint32_t dst, uint32_t seq, int boundary, int classFlag, uint32_t msgNo, uint32_t ts,
             const Bytes &payload);
Bytes dataV2(uint32_t dst, uint32_t seq, int boundary, int classFlag, uint32_t msgNo, uint32_t ts,
             const Bytes &payload, const Bytes &ext = {});

// ---- decoding ----
struct ExtRecord {
    uint16_t type;
    uint16_t length;
    std::vector<uint32_t> words;  // after the record word
};

struct Decoded {
    bool ok = false;
    uint32_t w[4] = {};
    bool ctrl = false;
    int type = -1;     // control type
    int version = 1;
    uint16_t flags = 0;
    // data fields
    uint32_t seq = 0;
    int boundary = 0;
    int classFlag = 0;
    uint32_t msgNo = 0;
    // extension and body
    int extTotal = 0;
    std::vector<ExtRecord> records;
    Bytes body;
};

// Decodes a datagram; `dataIsV1` reads a data packet as version 1 (its w1
// is then the sequence number, not flags).
Decoded decode(const Bytes &datagram, bool dataIsV1 = false);
uint32_t bodyWord(const Decoded &d, size_t index);  // big-endian word of the body

}  // namespace noltpeer
