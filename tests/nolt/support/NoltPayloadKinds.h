// The payload kinds of FEC mode as byte vectors: each kind's payload as a
// sender queues it (words in host order), as it travels after a first
// transmission, and how many words a receiver converts back. Shared by the
// packet tests (both ways of the conversion) and the receive path tests
// (what a connection in FEC mode keeps and drops).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "NoltWire.h"

namespace nolttest {

// Words in host order, then raw bytes.
inline noltpeer::Bytes hostWords(std::initializer_list<uint32_t> words, const std::string &tail) {
    noltpeer::Bytes b(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) std::memcpy(&b[4 * i++], &w, 4);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

struct PayloadKindVector {
    uint16_t kind;
    noltpeer::Bytes payload;  // as queued, words in host order
    std::string wire;         // the payload on the wire, hex
    int words;                // words a receiver gets back in host order
};

inline std::vector<PayloadKindVector> payloadKindVectors() {
    return {
        {0, hostWords({0}, "user"), "00000000" "75736572", 1},
        {1, hostWords({0x5A5A0001}, "data"), "5a5a0001" "64617461", 1},
        {2, hostWords({0x5A5A0002, 1, 2, 3, 4}, "xyz"), "5a5a0002" "00000001" "00000002" "00000003" "00000004" "78797a", 5},
        {3, hostWords({0x5A5A0003, 5, 6, 7}, "ab"), "5a5a0003" "00000005" "00000006" "00000007" "6162", 4},
    };
}

}  // namespace nolttest
