/*
 * Turns the two NAT values and the tuning counts into a socket plan, a flow and a list of peer
 * addresses to punch. The socket plan and the flow are chosen by separate tests, yet the socket
 * indices put on the guesses must exist in the plan, so the two have to be changed together.
 * Generation picks the flow first, then appends listed entries and guesses through one helper that
 * folds the port. Nothing is kept between calls; randomness and the own-address test come in with
 * the input.
 */
#include "ICEAgent/ICECandidatePlan.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace Vornex {
namespace DAZEzaruz {

namespace {

// A draw loop that has not finished after this many draws uses up the rest
// in order, so a poor random source can never hang the start.
const unsigned kMaxDrawsPerValue = 64;

size_t boundedLength(const char* text, size_t cap) {
    // The search stops at cap, so a field filled without a terminator gives cap instead of reading
    // past its end.
    const void* end = std::memchr(text, 0, cap);
    return end ? static_cast<const char*>(end) - text : cap;
}

bool isUsableIp(const char* ip) {
    size_t n = boundedLength(ip, sizeof(ICEAddrEntry::ip));
    // Rejects both empty text and a field without a terminator; text that passes can be used as a
    // C string.
    return n > 0 && n < sizeof(ICEAddrEntry::ip);
}

bool isIpv6Text(const char* ip) {
    return std::memchr(ip, ':', boundedLength(ip, sizeof(ICEAddrEntry::ip))) != nullptr;
}

void addCandidate(ICECandidateList& out, int socketIndex, const char* ip, int64_t port,
                  unsigned timeoutMs) {
    ICECandidate c{};
    c.socketIndex = socketIndex;
    std::snprintf(c.ip, sizeof(c.ip), "%s", ip);
    // Callers pass the raw sum, even below 0 or above 65535; folding happens only here, so a guess
    // near the range's end still gives a valid port.
    c.port = normaliseICEPort(port);
    c.timeoutMs = timeoutMs;
    out.candidates.push_back(c);
}

void addListed(ICECandidateList& out, const ICEConfig& cfg, int count, unsigned timeoutMs) {
    for (int i = 0; i < count; ++i) {
        const ICEAddrEntry& e = cfg.candidates[i];
        if (!isUsableIp(e.ip)) continue;
        if (isIpv6Text(e.ip)) {
            ++out.skippedIpv6;
            continue;
        }
        addCandidate(out, 0, e.ip, e.port, timeoutMs);
    }
}

// Ports P+1 .. P+count in the order a random draw of k in 1..count picks them.
void addBasicGuesses(ICECandidateList& out, const ICECandidateInput& in, unsigned timeoutMs) {
    unsigned count = in.tuning.basicPortCount;
    if (count == 0) return;
    // Indexed by k itself, so slot 0 stays unused.
    std::vector<bool> taken(count + 1, false);
    unsigned left = count;
    auto take = [&](unsigned k) {
        // Marked before the own-address test, so a skipped port counts as used and is not
        // replaced: the flow may yield fewer than count guesses.
        taken[k] = true;
        --left;
        int64_t port = static_cast<int64_t>(out.peerPort) + k;
        // Compares the folded port, the one addCandidate would store. Without a callback no guess
        // is skipped.
        if (in.isOwnAddress && in.isOwnAddress(out.peerIp, normaliseICEPort(port))) {
            ++out.skippedOwnAddress;
            return;
        }
        addCandidate(out, 0, out.peerIp, port, timeoutMs);
    };
    for (unsigned draws = 0; left > 0 && draws < count * kMaxDrawsPerValue; ++draws) {
        unsigned k = static_cast<unsigned>(in.random()) % count + 1;
        if (!taken[k]) take(k);
    }
    // Takes whatever the draws missed in ascending order, so each offset is used exactly once even
    // if the source keeps returning the same number.
    for (unsigned k = 1; k <= count && left > 0; ++k)
        if (!taken[k]) take(k);
}

void addConeVsSymmetricGuesses(ICECandidateList& out, const ICECandidateInput& in,
                               unsigned timeoutMs) {
    // Nearest ports first, alternating below and above: P-1, P+1, P-2, P+2 and so on. These 40
    // guesses are the 40 added in pairFlowTimeoutMs.
    for (int i = 1; i <= 20; ++i) {
        addCandidate(out, 0, out.peerIp, static_cast<int64_t>(out.peerPort) - i, timeoutMs);
        addCandidate(out, 0, out.peerIp, static_cast<int64_t>(out.peerPort) + i, timeoutMs);
    }
    std::set<int> drawn;
    unsigned want = in.tuning.randomPortCount;
    for (unsigned draws = 0; drawn.size() < want && draws < want * kMaxDrawsPerValue; ++draws) {
        // Gives 1025 to 65535. The set stops repeats among the draws only, so a port may also be
        // one of the 40 neighbours. If the draw limit is hit, the list just stays shorter.
        int port = static_cast<int>(static_cast<unsigned>(in.random()) % 64511u) + 1025;
        if (drawn.insert(port).second) addCandidate(out, 0, out.peerIp, port, timeoutMs);
    }
}

}  // namespace

unsigned pairFlowTimeoutMs(const ICETuning& t) {
    // The integer division comes first and drops the remainder, so 2400 and 2401 random ports both
    // give 610 * 30 + 2000 = 20300.
    return (t.randomPortCount + 40) / 4 * 30 + 2000;
}

unsigned symmetricFlowTimeoutMs(const ICETuning& t) {
    // 0.5 * s * (s + 1) is the number of guesses in the flow's triangle: 16 rows make 136, which
    // at 40 ms apart take 5440 ms and leave 2000 ms on top.
    double s = t.symmSocketCount;
    return static_cast<unsigned>(0.5 * s * (s + 1) * 40 + 2000);
}

ICESocketPlan planICESockets(int32_t localNat, int32_t peerNat, const ICETuning& t) {
    ICESocketPlan plan{kICEModeNone, 0, false};
    // Also the result for pairs that match no branch below, such as 0 with 0.
    if (peerNat == kNatUnknown || isSpecialNatValue(localNat)) return plan;
    if (localNat == 0 && peerNat >= 1) {
        plan.mode = kICEModeConeVsSymmetric;
        plan.bigSendBuffer = true;
    } else if (localNat > 0 && peerNat == 0) {
        plan.mode = kICEModeSymmetricVsCone;
        plan.extraSockets = t.extraSocketCount;
    } else if (localNat > 0 && peerNat > 0) {
        plan.mode = kICEModeSymmetricVsSymmetric;
        plan.extraSockets = t.symmSocketCount;
    }
    return plan;
}

ICEFlow selectICEFlow(int32_t localNat, int32_t peerNat) {
    // The order matters: a no-guess value on either side wins over an unknown or basic-flow value
    // on the other, and the special values are settled before the plain range tests.
    if (localNat == kNatNoGuess || peerNat == kNatNoGuess) return ICEFlow::ListedOnly;
    if ((localNat == 0 && peerNat == 0) || localNat == kNatUnknown || peerNat == kNatUnknown ||
        localNat == kNatBasicFlow || peerNat == kNatBasicFlow)
        return ICEFlow::Basic;
    if (localNat == 0 && peerNat >= 1) return ICEFlow::ConeVsSymmetric;
    if (localNat >= 1 && peerNat == 0) return ICEFlow::SymmetricVsCone;
    if (localNat >= 1 && peerNat >= 1) return ICEFlow::SymmetricVsSymmetric;
    return ICEFlow::None;
}

int normaliseICEPort(int64_t port) {
    // Ports below 1024 are mirrored upwards, so 1023 becomes 1025; ports above the range wrap, so
    // 65540 becomes 64516 % 64512 + 1024 = 1028.
    int64_t d = port - 1024;
    if (d < 0) d = -d;
    return static_cast<int>(d % 64512 + 1024);
}

ICECandidateList generateICECandidates(const ICECandidateInput& in) {
    const ICEConfig& cfg = *in.config;
    ICECandidateList out;
    out.flow = selectICEFlow(cfg.localNatValue, cfg.peerNatValue);

    int count = cfg.candidateCount;
    if (count < 0) count = 0;
    if (count > kICEMaxCandidates) count = kICEMaxCandidates;

    // Every guess aims at the last entry in use; without one (or when it is
    // empty or not IPv4 text) only the listed candidates run.
    bool canGuess = false;
    if (count > 0) {
        const ICEAddrEntry& last = cfg.candidates[count - 1];
        if (isUsableIp(last.ip) && !isIpv6Text(last.ip)) {
            // Points into the caller's configuration, which must outlive the returned list's use
            // of peerIp.
            out.peerIp = last.ip;
            out.peerPort = last.port;
            canGuess = true;
        }
    }

    unsigned configTimeout = static_cast<unsigned>(cfg.timeoutMs);
    switch (out.flow) {
    case ICEFlow::None:
        break;
    case ICEFlow::ListedOnly:
        addListed(out, cfg, count, configTimeout);
        break;
    case ICEFlow::Basic:
        addListed(out, cfg, count, configTimeout);
        if (canGuess) addBasicGuesses(out, in, configTimeout);
        break;
    case ICEFlow::ConeVsSymmetric: {
        unsigned timeout = pairFlowTimeoutMs(in.tuning);
        addListed(out, cfg, count, timeout);
        if (canGuess) addConeVsSymmetricGuesses(out, in, timeout);
        break;
    }
    case ICEFlow::SymmetricVsCone: {
        unsigned timeout = pairFlowTimeoutMs(in.tuning);
        addListed(out, cfg, count, timeout);
        if (canGuess)
            for (unsigned j = 1; j <= in.tuning.extraSocketCount; ++j)
                addCandidate(out, static_cast<int>(j), out.peerIp, out.peerPort, timeout);
        break;
    }
    case ICEFlow::SymmetricVsSymmetric: {
        unsigned timeout = symmetricFlowTimeoutMs(in.tuning);
        if (canGuess) {
            // Row k aims sockets 1 to k at one port, k * (k + 1) / 2 steps past the peer's. With
            // port 5000 and step 2, row 3 sends sockets 1, 2 and 3 to 5012. The 64-bit sum is
            // folded only afterwards.
            int64_t step = cfg.localNatValue;
            for (int64_t k = 1; k <= static_cast<int64_t>(in.tuning.symmSocketCount); ++k)
                for (int64_t j = 1; j <= k; ++j)
                    addCandidate(out, static_cast<int>(j), out.peerIp,
                                 out.peerPort + k * (k + 1) / 2 * step, timeout);
        }
        // Unlike in the other flows, the listed entries follow the guesses.
        addListed(out, cfg, count, timeout);
        break;
    }
    }
    return out;
}

int iceSessionStartIndex(int mode, int n) {
    // Here n 0 to 2 give 0, 3 to 6 give 1 and 7 to 10 give 2, so session 7 starts after 30 ms.
    return mode == kICEModeConeVsSymmetric ? (n + 1) / 4 : n;
}

unsigned iceSessionStaggerMs(int mode) {
    return mode == kICEModeConeVsSymmetric ? 15 : 40;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
