// Byte layout of a PTCP segment: the 24-byte big-endian header, the optional
// extension block with the hole list, and the CONNECT control payload.
#pragma once

#include <cstdint>
#include <list>

namespace Vornex {
namespace Tou {

constexpr uint32_t kPtcpConv = 0x50544350;  // "PTCP"
constexpr uint32_t kPtcpHeaderSize = 24;
constexpr uint32_t kPtcpMaxDatagram = 65535;  // datagrams of 65536 bytes or more are refused
constexpr uint32_t kPtcpHoleExtMax = 255;     // extension block, length byte included
constexpr uint32_t kPtcpMaxHoleEntries = 62;

// Header field offsets.
enum PtcpHeaderOffset {
    hdrConv = 0,
    hdrSeq = 4,
    hdrAck = 8,
    hdrExt = 12,
    hdrFlags = 13,
    hdrWnd = 14,
    hdrTsval = 16,
    hdrTsecr = 20,
};

enum PtcpFlags : uint8_t {
    ptcpFlagCtl = 0x02,
    ptcpFlagRst = 0x04,
};

enum PtcpOptionKind : uint8_t {
    ptcpOptEnd = 0,
    ptcpOptNoop = 1,
    ptcpOptMss = 2,
    ptcpOptWndScale = 3,
};

constexpr uint8_t kPtcpCtlConnect = 0;
constexpr uint8_t kPtcpExtHoleList = 0;
// Largest receive-window scale that keeps a scaled 16-bit window within 32 bits.
constexpr uint8_t kPtcpMaxWndScale = 16;

inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline uint32_t getBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t getBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The hole list's 32-bit values are in the writer's native order, which is
// little-endian on every platform this system runs on.
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Stream positions compare in serial-number order, so a stream keeps working
// after its 32-bit positions wrap.
inline bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seqLessEq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// A payload range received above the next expected position.
struct PtcpRange {
    uint32_t seq;
    uint32_t len;
};

// Writes the extension block that reports the gaps between rcvNxt and the
// ranges in ooo (sorted by seq) into ext. Returns the bytes of ext to send,
// or 0 when there is no gap to report.
uint32_t buildHoleList(const std::list<PtcpRange>& ooo, uint32_t rcvNxt, uint8_t (&ext)[kPtcpHoleExtMax]);

// Reads the options of an extension block (the extLen bytes after its length
// byte) and calls onGap(first, last) with the stream positions of every gap
// a hole list reports. Other option types are skipped by their length. False
// when an option runs past the block or a hole list lacks its base (badLen,
// when given, then holds that option's length, 0 if it has none); the gaps
// before that point have been reported.
template <class OnGap>
bool parseHoleList(const uint8_t* ext, uint32_t extLen, OnGap&& onGap, uint32_t* badLen = nullptr) {
    uint32_t pos = 0;
    while (pos < extLen) {
        uint32_t optLen = pos + 2 <= extLen ? ext[pos + 1] : 0;
        bool fits = pos + 2 <= extLen && pos + 2 + optLen <= extLen;
        bool isHoleList = fits && ext[pos] == kPtcpExtHoleList;
        if (!fits || (isHoleList && optLen < 4)) {
            if (badLen) *badLen = optLen;
            return false;
        }
        if (isHoleList) {
            const uint8_t* value = ext + pos + 2;
            uint32_t base = getLe32(value);
            for (uint32_t k = 4; k + 4 <= optLen; k += 4) {
                uint32_t entry = getLe32(value + k);
                onGap(base + (entry & 0xFFFF), base + (entry >> 16));
            }
        }
        pos += 2 + optLen;
    }
    return true;
}

}  // namespace Tou
}  // namespace Vornex
