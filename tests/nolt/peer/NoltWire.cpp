/*
 * Builds datagrams as byte vectors and takes them apart again. The record and body builders each
 * return a separate byte string; control and dataV2 put the extension right after the 16-byte
 * header and the body or payload behind it. decode walks the same order and sets ok as its last
 * step, so on a failed decode some fields may already be filled and ok has to be tested first. The
 * functions share no state.
 */
#include "NoltWire.h"

#include <stdio.h>

namespace noltpeer {

void put32(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Indexes without a check: at + 3 must lie inside the vector, so callers compare sizes first.
// Widening before the shift keeps a high first byte out of the sign bit of an int.
uint32_t get32(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Digits pair up across skipped characters, so "1 2" gives the single byte 0x12. A last digit
// without a partner is dropped, and a 0x prefix is not recognised: its 0 counts as a digit.
Bytes fromHex(const std::string &hex) {
    Bytes out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

std::string toHex(const Bytes &b) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(two, sizeof(two), "%02x", b[i]);
        // The space goes in front of bytes 4, 8 and so on, never at the end: 01 02 03 04 05 prints
        // as "01020304 05".
        if (i != 0 && i % 4 == 0) s += ' ';
        s += two;
    }
    return s;
}

Bytes capabilityRecord(uint32_t settings, uint32_t valid, uint16_t type) {
    Bytes b;
    put16(b, 16);  // record length first, then the type
    put16(b, type);
    put32(b, 0x00020100);
    put32(b, settings);
    put32(b, valid);
    return b;
}

Bytes sackRecord(const std::vector<std::pair<uint32_t, uint32_t>> &ranges) {
    Bytes b;
    // The length counts the record word, the count word and 8 bytes a range, so two ranges give
    // 24. It is cut to 16 bits, which leaves room for at most 8190 ranges.
    put16(b, static_cast<uint16_t>(8 + 8 * ranges.size()));
    put16(b, 2);
    put32(b, static_cast<uint32_t>(ranges.size()));
    for (const auto &r : ranges) {
        put32(b, r.first);
        put32(b, r.second);
    }
    return b;
}

Bytes rcvCountersRecord(uint32_t a, uint32_t b3, uint32_t c) {
    Bytes b;
    put16(b, 16);
    put16(b, 3);
    put32(b, a);
    put32(b, b3);
    put32(b, c);
    return b;
}

Bytes extension(const std::vector<Bytes> &records) {
    // The total includes the header word itself: records of 16 and 24 bytes give 44. An empty list
    // still yields 4 bytes, enough for control and dataV2 to set kExt.
    size_t total = 4;
    for (const Bytes &r : records) total += r.size();
    Bytes b;
    put16(b, static_cast<uint16_t>(total));
    put16(b, 0);
    for (const Bytes &r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

Bytes handshakeBody(const HandshakeBody &h) {
    Bytes b;
    put32(b, static_cast<uint32_t>(h.version));
    put32(b, static_cast<uint32_t>(h.sockType));
    put32(b, static_cast<uint32_t>(h.isn));
    put32(b, static_cast<uint32_t>(h.mss));
    put32(b, static_cast<uint32_t>(h.flowWindow));
    put32(b, static_cast<uint32_t>(h.reqType));
    put32(b, static_cast<uint32_t>(h.noltfd));
    put32(b, static_cast<uint32_t>(h.cookie));
    // Each group of four address bytes is read as a little-endian word and
    // sent big-endian: the group travels reversed.
    for (int word = 0; word < 4; ++word) {
        // For example 7f 00 00 01 in memory leaves as 01 00 00 7f.
        for (int i = 3; i >= 0; --i) b.push_back(h.peerAddr[word * 4 + i]);
    }
    if (h.p2p) {
        put32(b, h.srcid);
        put32(b, h.dstid);
    }
    return b;
}

// The parameter is really a pointer, so the caller must supply six readable words.
Bytes ackBody(const uint32_t words[6]) {
    Bytes b;
    for (int i = 0; i < 6; ++i) put32(b, words[i]);
    return b;
}

Bytes nakBody(uint32_t highest, uint32_t revealed) {
    Bytes b;
    put32(b, highest);
    put32(b, revealed);
    return b;
}

Bytes orttBlock(const OrttBlock &o) {
    Bytes b;
    b.push_back(o.marker);
    b.push_back(o.dataFollows);
    put16(b, o.blockLen);
    put32(b, 0);
    // The low half of the token goes first, though each half is big-endian: 0x1122334455667788
    // leaves as 55667788 11223344.
    put32(b, static_cast<uint32_t>(o.token));
    put32(b, static_cast<uint32_t>(o.token >> 32));
    put32(b, o.noltfd);
    put32(b, o.isn);
    put16(b, o.flowWindow);
    put16(b, o.mss);
    put16(b, o.dataOffset);
    put16(b, o.dataLen);
    return b;
}

Bytes control(int version, uint32_t dst, int type, uint32_t w2, uint32_t w3, const Bytes &body, const Bytes &ext) {
    Bytes b;
    uint32_t flags = version == 2 ? (kV2Capable | kV2 | (ext.empty() ? 0 : kExt)) : kV2Capable;
    put32(b, dst);
    // The top bit marks a control packet and the type sits below it in bits 16 to 30: an Ack of
    // version 1 gives 0x80020002.
    put32(b, 0x80000000u | static_cast<uint32_t>(type) << 16 | flags);
    put32(b, w2);
    put32(b, w3);
    if (version == 2) b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes dataV1(uint32_t dst, uint32_t seq, int boundary, int classFlag, uint32_t msgNo, uint32_t ts,
             const Bytes &payload) {
    Bytes b;
    put32(b, dst);
    // The mask keeps the top bit clear, which is how decode tells data from control.
    put32(b, seq & 0x7FFFFFFF);
    put32(b, static_cast<uint32_t>(boundary) << 30 | static_cast<uint32_t>(classFlag) << 29 | (msgNo & 0xFFF));
    put32(b, ts);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes dataV2(uint32_t dst, uint32_t seq, int boundary, int classFlag, uint32_t msgNo, uint32_t ts,
             const Bytes &payload, const Bytes &ext) {
    Bytes b;
    put32(b, dst);
    // Boundary sits one bit lower than in dataV1 to leave bit 31 clear; a value above 3 would
    // spill into it and read as control. Boundary 3, class flag 1, message 5 and no extension give
    // 0x70050006.
    put32(b, static_cast<uint32_t>(boundary) << 29 | static_cast<uint32_t>(classFlag) << 28 | (msgNo & 0xFFF) << 16 |
                 kV2Capable | kV2 | (ext.empty() ? 0 : kExt));
    put32(b, seq & 0x7FFFFFFF);
    put32(b, ts);
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Decoded decode(const Bytes &d, bool dataIsV1) {
    Decoded out;
    if (d.size() < 16 || d.size() > 1500) return out;
    for (int i = 0; i < 4; ++i) out.w[i] = get32(d, 4 * static_cast<size_t>(i));
    out.ctrl = (out.w[1] & 0x80000000u) != 0;
    // The low bits of a version 1 sequence number are not flags: sequence 6 would otherwise pass
    // for version 2.
    bool flagsApply = out.ctrl || !dataIsV1;
    out.flags = flagsApply ? static_cast<uint16_t>(out.w[1] & 0xFFFF) : 0;
    out.version = flagsApply && (out.flags & (kV2Capable | kV2)) == (kV2Capable | kV2) ? 2 : 1;
    size_t bodyAt = 16;
    if (out.version == 2 && (out.flags & kExt) != 0) {
        if (d.size() < 20) return out;
        out.extTotal = get16(d, 16);
        // The total counts its own word, hence the minimum of 4, and must end within the datagram
        // before any record is read.
        if (out.extTotal < 4 || out.extTotal % 4 != 0 || 16 + static_cast<size_t>(out.extTotal) > d.size()) return out;
        size_t at = 20, end = 16 + static_cast<size_t>(out.extTotal);
        while (at + 4 <= end) {
            ExtRecord r;
            r.length = get16(d, at);
            r.type = get16(d, at + 2);
            // A length under 4 could leave the loop standing still, and one past the end would
            // read into the body.
            if (r.length < 4 || at + r.length > end) return out;
            for (size_t w = at + 4; w + 4 <= at + r.length; w += 4) r.words.push_back(get32(d, w));
            out.records.push_back(r);
            at += r.length;
        }
        bodyAt = end;
    }
    if (out.ctrl) {
        out.type = static_cast<int>((out.w[1] >> 16) & 0x7FFF);
    } else if (out.version == 2) {
        out.boundary = static_cast<int>((out.w[1] >> 29) & 3);
        out.classFlag = static_cast<int>((out.w[1] >> 28) & 1);
        out.msgNo = (out.w[1] >> 16) & 0xFFF;
        out.seq = out.w[2] & 0x7FFFFFFF;
    } else {
        out.seq = out.w[1] & 0x7FFFFFFF;
        out.boundary = static_cast<int>(out.w[2] >> 30);
        out.classFlag = static_cast<int>((out.w[2] >> 29) & 1);
        out.msgNo = out.w[2] & 0xFFF;
    }
    out.body.assign(d.begin() + static_cast<long>(bodyAt), d.end());
    out.ok = true;
    return out;
}

uint32_t bodyWord(const Decoded &d, size_t index) {
    // An index past the body gives a marker value instead of reading out of range; a 48-byte body
    // has words 0 to 11.
    return index * 4 + 4 <= d.body.size() ? get32(d.body, index * 4) : 0xDEADBEEF;
}

}  // namespace noltpeer
