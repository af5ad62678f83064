// The punch exchange written byte by byte from its wire layout, independent
// of the library's STUN codec: the test peer builds its SYN, SYN-ACK and ACK
// with these and checks what the agent sends with parsePunch.
//
//   header: type(2) length(2) cookie 0x2112A442(4) transaction id(12)
//   SYN     0x0001  ICE-CONTROLLING(0x802A, 8-byte id), SOURCE-ADDRESS(0x0004)   44 bytes
//   SYN-ACK 0x0101  ICE-CONTROLLED(0x8029, 8-byte id),  SOURCE-ADDRESS(0x0004)   44 bytes
//   ACK     0x0101  ICE-CONTROLLED(0x8029, 8-byte id)                            32 bytes
//   SOURCE-ADDRESS value: 0, family 1, port(2), IPv4 address(4)
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace punchwire {

using Bytes = std::vector<uint8_t>;
using Tid = std::array<uint8_t, 12>;
using Id = std::array<uint8_t, 8>;

inline void put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline Bytes header(unsigned type, unsigned length, const Tid& tid) {
    Bytes b;
    put16(b, type);
    put16(b, length);
    for (uint8_t c : {0x21, 0x12, 0xA4, 0x42}) b.push_back(c);
    b.insert(b.end(), tid.begin(), tid.end());
    return b;
}

inline void idAttr(Bytes& b, unsigned type, const Id& id) {
    put16(b, type);
    put16(b, 8);
    b.insert(b.end(), id.begin(), id.end());
}

inline void sourceAttr(Bytes& b, const std::string& ip, unsigned port) {
    unsigned a, c, d, e;
    std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &c, &d, &e);
    put16(b, 0x0004);
    put16(b, 8);
    b.push_back(0);
    b.push_back(1);
    put16(b, port);
    for (unsigned o : {a, c, d, e}) b.push_back(uint8_t(o));
}

inline Bytes syn(const Tid& tid, const Id& id, const std::string& ip, unsigned port) {
    Bytes b = header(0x0001, 24, tid);
    idAttr(b, 0x802A, id);
    sourceAttr(b, ip, port);
    return b;
}

inline Bytes synAck(const Tid& tid, const Id& id, const std::string& ip, unsigned port) {
    Bytes b = header(0x0101, 24, tid);
    idAttr(b, 0x8029, id);
    sourceAttr(b, ip, port);
    return b;
}

inline Bytes ack(const Tid& tid, const Id& id) {
    Bytes b = header(0x0101, 12, tid);
    idAttr(b, 0x8029, id);
    return b;
}

inline Bytes inverted(Bytes b) {
    for (uint8_t& c : b) c = uint8_t(~c);
    return b;
}

enum class Kind { Other, Syn, SynAck, Ack };

// What a received datagram is, read strictly by the layouts above.
struct Punch {
    Kind kind = Kind::Other;
    Tid tid{};
    Id id{};
    std::string sourceIp;
    unsigned sourcePort = 0;
};

inline unsigned get16(const Bytes& b, size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }

inline Punch parsePunch(const Bytes& b) {
    Punch p;
    if (b.size() != 32 && b.size() != 44) return p;
    if (get16(b, 2) != b.size() - 20 || b[4] != 0x21 || b[5] != 0x12 || b[6] != 0xA4 || b[7] != 0x42) return p;
    std::copy(b.begin() + 8, b.begin() + 20, p.tid.begin());
    unsigned type = get16(b, 0), idType = get16(b, 20);
    if (get16(b, 22) != 8) return p;
    std::copy(b.begin() + 24, b.begin() + 32, p.id.begin());
    if (b.size() == 44) {
        if (get16(b, 32) != 0x0004 || get16(b, 34) != 8 || b[36] != 0 || b[37] != 1) return p;
        p.sourcePort = get16(b, 38);
        p.sourceIp = std::to_string(b[40]) + "." + std::to_string(b[41]) + "." + std::to_string(b[42]) + "." +
                     std::to_string(b[43]);
        if (type == 0x0001 && idType == 0x802A) p.kind = Kind::Syn;
        if (type == 0x0101 && idType == 0x8029) p.kind = Kind::SynAck;
    } else if (type == 0x0101 && idType == 0x8029) {
        p.kind = Kind::Ack;
    }
    return p;
}

}  // namespace punchwire
