// What an ICE agent does for a pair of NAT values, as pure functions: which
// extra sockets it opens, which guessing flow it runs, the candidate list of
// that flow, and when each candidate's session sends its first SYN.
#pragma once

#include "ICEAgent/ICETypes.h"

#include <functional>
#include <vector>

namespace Vornex {
namespace DAZEzaruz {

// The process-wide tuning values the flows read.
struct ICETuning {
    unsigned basicPortCount;     // guesses P+1 .. P+count of the basic flow
    unsigned randomPortCount;    // random guesses of the cone-vs-symmetric flow
    unsigned extraSocketCount;   // extra sockets of the symmetric-vs-cone flow
    unsigned symmSocketCount;    // extra sockets and rows of symmetric-vs-symmetric
};

// Reads the current process-wide values (see ICEAgentTuning.h).
ICETuning currentICETuning();

// Session time-out of the cone-vs-symmetric and symmetric-vs-cone flows:
// (random port count + 40) / 4 * 30 + 2000 (20300 with the defaults).
unsigned pairFlowTimeoutMs(const ICETuning& t);
// Session time-out of the symmetric-vs-symmetric flow:
// 0.5 * s * (s + 1) * 40 + 2000 (7440 with the defaults).
unsigned symmetricFlowTimeoutMs(const ICETuning& t);

// The agent's mode, chosen when it is configured.
enum ICEMode {
    kICEModeNone = 0,
    kICEModeConeVsSymmetric = 1,
    kICEModeSymmetricVsCone = 2,
    kICEModeSymmetricVsSymmetric = 3,
};

struct ICESocketPlan {
    int mode;
    unsigned extraSockets;       // sockets 1..extraSockets to open
    bool bigSendBuffer;          // socket 0 gets a 1 MiB send buffer (mode 1)
};

// Which extra sockets the local/peer NAT value pair asks for. The special
// values exempt from extra sockets only on the local side: a port-stepping
// local NAT opens them even when the peer's value is special.
ICESocketPlan planICESockets(int32_t localNat, int32_t peerNat, const ICETuning& t);

enum class ICEFlow {
    None,                   // a negative NAT value: no sessions at all
    ListedOnly,             // guessing is off on either side
    Basic,
    ConeVsSymmetric,
    SymmetricVsCone,
    SymmetricVsSymmetric,
};

ICEFlow selectICEFlow(int32_t localNat, int32_t peerNat);

// Folds a guessed port into 1024..65535: |port - 1024| mod 64512 + 1024.
int normaliseICEPort(int64_t port);

struct ICECandidateInput {
    const ICEConfig* config;     // NAT values, listed candidates, time-out
    ICETuning tuning;
    // Non-negative random numbers (the socket layer's absRandom).
    std::function<int()> random;
    // True when (ip, port) is socket 0's own address on this host; such a
    // guess of the basic flow would punch towards ourselves.
    std::function<bool(const char* ip, int port)> isOwnAddress;
};

struct ICECandidateList {
    ICEFlow flow = ICEFlow::None;
    std::vector<ICECandidate> candidates;
    const char* peerIp = "";     // the address all guesses aim at
    int peerPort = 0;
    int skippedOwnAddress = 0;   // basic-flow guesses that hit our own socket
    int skippedIpv6 = 0;         // listed candidates that are not IPv4 text
};

// Builds the candidates of the flow that the configuration's NAT values
// select. Guesses aim at the last listed entry (the peer's mapped address);
// without a usable entry there are no guesses.
ICECandidateList generateICECandidates(const ICECandidateInput& in);

// First-SYN schedule: session n starts at startIndex * stagger milliseconds.
// Mode 1 starts its many guesses in groups of four every 15 ms.
int iceSessionStartIndex(int mode, int n);
unsigned iceSessionStaggerMs(int mode);

}  // namespace DAZEzaruz
}  // namespace Vornex
