// Plain records the ICE agent shares with the link layer and the channels:
// its configuration, the established path, one candidate session to run,
// and the NAT values ("valueT") that select the guessing flow.
#pragma once

#include <cstdint>

namespace Vornex {
namespace DAZEzaruz {

// NAT values as the link layer measures them: 0 cone, n >= 1 symmetric with a
// port step of n, and three special values; any other negative: no session.
enum : int32_t {
    kNatCone = 0,
    kNatUnknown = 0x0FFFFFFF,
    kNatNoGuess = 0x0FFFFFFE,
    kNatBasicFlow = 0x0FFFFFFD,
};

inline bool isSpecialNatValue(int32_t v) {
    return v == kNatUnknown || v == kNatNoGuess || v == kNatBasicFlow;
}

struct ICEAddrEntry {
    char ip[128];
    int32_t port;
    uint8_t reserved[8];   // carried along with the link layer's records, never read
};

enum { kICEMaxCandidates = 16, kICEIdLength = 8 };

struct ICEConfig {
    int32_t fd;
    uint8_t localId[kICEIdLength];
    uint8_t peerId[kICEIdLength];
    int32_t timeoutMs;
    ICEAddrEntry candidates[kICEMaxCandidates];
    int32_t candidateCount;
    int32_t localNatValue;
    int32_t peerNatValue;
    int32_t extraSocketBasePort;
};

struct ConnInfo {
    int32_t fd;
    ICEAddrEntry local;    // this side's address as the peer sent to it
    ICEAddrEntry remote;   // the peer's address the path uses
};

// One punch session to run: which socket (0 = the link layer's, n = extra
// socket n), where to, and for how long.
struct ICECandidate {
    int socketIndex;
    char ip[128];
    int port;
    unsigned timeoutMs;
};

}  // namespace DAZEzaruz
}  // namespace Vornex
