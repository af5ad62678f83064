// A byte stream both ends of a transfer can recompute from its seed, and the
// 64-bit FNV-1a hash the transfer checks report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PtcpCheck {

inline uint8_t streamByte(uint32_t seed, uint64_t i) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;

inline uint64_t fnv1a(uint64_t hash, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

}  // namespace PtcpCheck
