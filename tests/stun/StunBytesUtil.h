#pragma once
// Hex helpers for the fixed byte vectors of the STUN tests.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace stuntest {

using Bytes = std::vector<unsigned char>;

// "00 01 0a" -> {0x00, 0x01, 0x0a}; blanks are ignored.
inline Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\n') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline std::string toHex(const Bytes& bytes)
{
    std::string out;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", b);
        out += buf;
    }
    return out;
}

// A 16-bit big-endian length field as hex text, for header("..", be16(n)).
inline std::string be16(size_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x", static_cast<unsigned>((value >> 8) & 0xff),
                  static_cast<unsigned>(value & 0xff));
    return buf;
}

}  // namespace stuntest
