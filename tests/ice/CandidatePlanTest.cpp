// Which sockets an agent opens and which candidates it tries, by the pair of
// local and peer NAT values.
#include "ICEAgent/ICECandidatePlan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace Vornex::DAZEzaruz;

namespace {

// The last value sets the socket count of the symmetric-vs-symmetric flow: FlowTimeouts lowers it
// to 4 and that flow's timeout drops. The 2400 and 200 are the random ports and extra sockets the
// tests below count.
const ICETuning kDefaults{16, 2400, 200, 16};
const int kPeerPort = 40000;

// rand()-like source: 0..32767, fixed sequence.
struct Lcg {
    // Each generate() call passes a fresh Lcg, so every list is built from the same sequence and a
    // failure repeats exactly.
    unsigned state = 12345;
    int operator()() {
        // Unsigned arithmetic wraps by definition, so the overflow here is part of the sequence.
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    }
};

// Fills entry i with 10.0.i.7 and gives only the last listed one kPeerPort. With listed = 3 the
// ports are 5000, 5001 and 40000, so a guess built from the wrong entry shows up in both its
// address and its port.
ICEConfig makeConfig(int32_t local, int32_t peer, int listed, int timeout = 2000) {
    ICEConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.timeoutMs = timeout;
    cfg.localNatValue = local;
    cfg.peerNatValue = peer;
    cfg.candidateCount = listed;
    // The second bound keeps the writes inside the table when listed exceeds it, while
    // candidateCount still carries the full number.
    for (int i = 0; i < listed && i < kICEMaxCandidates; ++i) {
        std::snprintf(cfg.candidates[i].ip, sizeof(cfg.candidates[i].ip), "10.0.%d.%d", i, 7);
        cfg.candidates[i].port = i + 1 == listed ? kPeerPort : 5000 + i;
    }
    return cfg;
}

// The input holds a pointer to cfg, which therefore has to live until the call returns; a
// temporary from makeConfig does. The null last member means no address is reported as our own.
ICECandidateList generate(const ICEConfig& cfg, ICETuning tuning = kDefaults) {
    ICECandidateInput in{&cfg, tuning, Lcg(), nullptr};
    return generateICECandidates(in);
}

// Candidates after the listed ones (the guesses), or before them for the
// symmetric-vs-symmetric flow, which lists its guesses first.
std::vector<ICECandidate> guesses(const ICECandidateList& list, int listed) {
    // The caller passes how many listed entries really made it into the list: the split is by
    // position alone, and too large a number would move an iterator out of range.
    auto& c = list.candidates;
    if (list.flow == ICEFlow::SymmetricVsSymmetric)
        return std::vector<ICECandidate>(c.begin(), c.end() - listed);
    return std::vector<ICECandidate>(c.begin() + listed, c.end());
}

struct PairCase {
    const char* name;
    int32_t local, peer;
    // Mode and extraSockets are checked against planICESockets, the fields after them against the
    // generated list. The two can disagree: peer_noguess has mode 1 but runs ListedOnly.
    int mode;
    unsigned extraSockets;
    ICEFlow flow;
    size_t guessCount;        // candidates beyond the 3 listed ones
    unsigned timeoutMs;
    int highestSocket;        // largest socket index any candidate uses
};

// Guess counts: 40 + 2400 is 20 neighbours on each side plus the random ports, and 136 is 1 + 2 +
// ... + 16. A timeout of 2000 is makeConfig's default passed through; 20300 and 7440 replace it.
const PairCase kPairs[] = {
    {"cone_cone", 0, 0, 0, 0, ICEFlow::Basic, 16, 2000, 0},
    {"cone_vs_step5", 0, 5, 1, 0, ICEFlow::ConeVsSymmetric, 40 + 2400, 20300, 0},
    {"step3_vs_cone", 3, 0, 2, 200, ICEFlow::SymmetricVsCone, 200, 20300, 200},
    {"step2_vs_step4", 2, 4, 3, 16, ICEFlow::SymmetricVsSymmetric, 136, 7440, 16},
    {"local_noguess", kNatNoGuess, 5, 0, 0, ICEFlow::ListedOnly, 0, 2000, 0},
    // A cone side facing "no guess" still enlarges its send buffer (mode 1).
    {"peer_noguess", 0, kNatNoGuess, 1, 0, ICEFlow::ListedOnly, 0, 2000, 0},
    // The special values exempt from extra sockets only on the local side.
    {"step3_vs_noguess", 3, kNatNoGuess, 3, 16, ICEFlow::ListedOnly, 0, 2000, 0},
    {"step3_vs_basic", 3, kNatBasicFlow, 3, 16, ICEFlow::Basic, 16, 2000, 0},
    {"peer_unknown", 3, kNatUnknown, 0, 0, ICEFlow::Basic, 16, 2000, 0},
    {"local_unknown", kNatUnknown, 0, 0, 0, ICEFlow::Basic, 16, 2000, 0},
    {"local_basic", kNatBasicFlow, 4, 0, 0, ICEFlow::Basic, 16, 2000, 0},
    {"local_negative", -1, 0, 0, 0, ICEFlow::None, 0, 0, 0},
    {"peer_negative", 0, -2, 0, 0, ICEFlow::None, 0, 0, 0},
    {"step3_vs_negative", 3, -2, 0, 0, ICEFlow::None, 0, 0, 0},
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class NatPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(NatPairTest, OpensSocketsAndTriesCandidatesOfItsFlow) {
    const PairCase& p = GetParam();
    ICESocketPlan plan = planICESockets(p.local, p.peer, kDefaults);
    EXPECT_EQ(plan.mode, p.mode);
    EXPECT_EQ(plan.extraSockets, p.extraSockets);
    // The big buffer follows the mode, not the flow, so peer_noguess expects it although it makes
    // no guesses.
    EXPECT_EQ(plan.bigSendBuffer, p.mode == kICEModeConeVsSymmetric);

    ICEConfig cfg = makeConfig(p.local, p.peer, 3);
    ICECandidateList list = generate(cfg);
    EXPECT_EQ(list.flow, p.flow);
    // A negative NAT value on either side drops even the three listed entries, so the count and
    // index checks below cannot apply.
    if (p.flow == ICEFlow::None) {
        EXPECT_TRUE(list.candidates.empty());
        return;
    }
    // Fatal on a mismatch, because the loop over the listed candidates indexes by this count.
    ASSERT_EQ(list.candidates.size(), 3 + p.guessCount);
    int highest = 0;
    for (const ICECandidate& c : list.candidates) {
        EXPECT_EQ(c.timeoutMs, p.timeoutMs);
        EXPECT_GE(c.port, 1024);
        EXPECT_LE(c.port, 65535);
        highest = std::max(highest, c.socketIndex);
    }
    EXPECT_EQ(highest, p.highestSocket);
    // The plan and the list come from separate calls, so this ties them together. Index 0 is the
    // main socket and the extra ones are 1 to extraSockets: step3_vs_cone uses 200 of 200,
    // step3_vs_noguess only socket 0 of its 16 extra.
    EXPECT_LE(static_cast<unsigned>(highest), plan.extraSockets) << "uses a socket never opened";

    // The listed candidates all run on socket 0 to the listed addresses.
    size_t firstListed = p.flow == ICEFlow::SymmetricVsSymmetric ? p.guessCount : 0;
    // In the symmetric-vs-symmetric row the listed entries sit at 136 to 138, after the guesses;
    // in the other flows at 0 to 2.
    for (int i = 0; i < 3; ++i) {
        const ICECandidate& c = list.candidates[firstListed + i];
        EXPECT_EQ(c.socketIndex, 0);
        EXPECT_STREQ(c.ip, cfg.candidates[i].ip);
        EXPECT_EQ(c.port, cfg.candidates[i].port);
    }
    // Every guess aims at the last listed entry, the peer's mapped address.
    for (const ICECandidate& g : guesses(list, 3)) EXPECT_STREQ(g.ip, "10.0.2.7");
}

INSTANTIATE_TEST_SUITE_P(Pairs, NatPairTest, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CandidateOrder, BasicFlowTriesEachOfTheNextSixteenPortsOnce) {
    ICECandidateList list = generate(makeConfig(0, 0, 3));
    std::set<int> ports;
    // The set drops order, which is random here. The cone_cone row fixes the number of guesses at
    // 16, so 16 distinct ports mean none is tried twice.
    for (const ICECandidate& g : guesses(list, 3)) ports.insert(g.port);
    std::set<int> want;
    for (int k = 1; k <= 16; ++k) want.insert(kPeerPort + k);
    EXPECT_EQ(ports, want);
}

TEST(CandidateOrder, BasicFlowFinishesWithAStuckRandomSource) {
    ICEConfig cfg = makeConfig(0, 0, 1);
    // A source that always returns 7 would trap a loop that redraws until it finds an unused port.
    // The generator must still end with all 16 guesses.
    ICECandidateInput in{&cfg, kDefaults, [] { return 7; }, nullptr};
    EXPECT_EQ(generateICECandidates(in).candidates.size(), 1u + 16u);
}

TEST(CandidateOrder, BasicFlowSkipsAGuessThatIsOurOwnSocket) {
    ICEConfig cfg = makeConfig(0, 0, 1);
    ICECandidateInput in{&cfg, kDefaults, Lcg(), [](const char* ip, int port) {
                             return std::string(ip) == "10.0.0.7" && port == kPeerPort + 3;
                         }};
    ICECandidateList list = generateICECandidates(in);
    EXPECT_EQ(list.skippedOwnAddress, 1);
    ASSERT_EQ(list.candidates.size(), 1u + 15u);
    for (const ICECandidate& g : guesses(list, 1)) EXPECT_NE(g.port, kPeerPort + 3);
}

TEST(CandidateOrder, ConeVsSymmetricTriesNeighboursThenDistinctRandomPorts) {
    ICECandidateList list = generate(makeConfig(0, 5, 3));
    std::vector<ICECandidate> g = guesses(list, 3);
    ASSERT_EQ(g.size(), 2440u);
    // Pairs run outwards, below before above: g[0] is 39999, g[1] is 40001, and the last pair,
    // g[38] and g[39], is 39980 and 40020.
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(g[2 * (i - 1)].port, kPeerPort - i);
        EXPECT_EQ(g[2 * (i - 1) + 1].port, kPeerPort + i);
    }
    std::set<int> random;
    for (size_t n = 40; n < g.size(); ++n) {
        EXPECT_GE(g[n].port, 1025);
        random.insert(g[n].port);
    }
    EXPECT_EQ(random.size(), 2400u);
}

TEST(CandidateOrder, SymmetricVsSymmetricStepsRowsByTheLocalValue) {
    ICECandidateList list = generate(makeConfig(2, 4, 1));
    std::vector<ICECandidate> g = guesses(list, 1);
    ASSERT_EQ(g.size(), 136u);
    // Row k holds sockets 1..k, all aimed at P + k(k+1)/2 * L.
    size_t n = 0;
    // L is the local value 2, not the peer's 4, so rows 1, 2 and 3 aim at P + 2, P + 6 and P + 12.
    // Row k starts at index k(k-1)/2, which puts row 3 at g[3] to g[5].
    for (int k = 1; k <= 16; ++k)
        for (int j = 1; j <= k; ++j, ++n) {
            EXPECT_EQ(g[n].socketIndex, j);
            EXPECT_EQ(g[n].port, kPeerPort + k * (k + 1) / 2 * 2);
        }
    // Row 3: sockets 1, 2 and 3 to P + 12.
    EXPECT_EQ(g[3].port, kPeerPort + 12);
    EXPECT_EQ(g[5].socketIndex, 3);
}

TEST(CandidateOrder, SymmetricVsConeSendsFromEveryExtraSocketToTheMappedPort) {
    ICECandidateList list = generate(makeConfig(3, 0, 2));
    std::vector<ICECandidate> g = guesses(list, 2);
    ASSERT_EQ(g.size(), 200u);
    // Socket 0 is left to the listed candidates; the guesses use 1 to 200, one each, all to the
    // same port.
    for (size_t j = 0; j < g.size(); ++j) {
        EXPECT_EQ(g[j].socketIndex, static_cast<int>(j + 1));
        EXPECT_EQ(g[j].port, kPeerPort);
    }
}

TEST(PortNormalisation, FoldsEveryPortIntoTheUserRange) {
    // The expected values mirror a port below 1024 as 2048 - p (1010 gives 1038, -5 gives 2053)
    // and move one above 65535 down by 64512 (65546 gives 1034). An out of 0 means that only the
    // range is checked. The 64-bit casts keep the last input from overflowing in the test itself.
    struct { int64_t in; int out; } cases[] = {
        {1024, 1024}, {1030, 1030}, {65535, 65535}, {1010, 1038},  // 1030 - 20
        {0, 2048}, {65536, 1024}, {65546, 1034}, {-5, 2053},
        {int64_t(40000) + 136 * int64_t(0x0FFFFFFC), 0},           // sym-sym overflow guard
    };
    for (auto& c : cases) {
        int got = normaliseICEPort(c.in);
        if (c.out) {
            EXPECT_EQ(got, c.out) << c.in;
        }
        EXPECT_GE(got, 1024) << c.in;
        EXPECT_LE(got, 65535) << c.in;
    }
}

TEST(CandidateEntries, PeerPortNearTheBottomWrapsUpwards) {
    ICEConfig cfg = makeConfig(0, 5, 1);
    cfg.candidates[0].port = 1030;
    std::vector<ICECandidate> g = guesses(generate(cfg), 1);
    // Index 38 is the twentieth lower neighbour: 1030 - 20 = 1010 is below 1024 and becomes 2048 -
    // 1010 = 1038.
    EXPECT_EQ(g[2 * 19].port, 1038);   // P - 20
}

TEST(CandidateEntries, UnusableEntriesRunNoGuesses) {
    // Guesses start from the last entry, so when that one is empty or IPv6 only the first entry
    // remains and nothing is guessed. A count of 40 is cut to the table: 16 listed plus 16
    // guesses.
    struct { const char* name; int count; const char* lastIp; size_t want; int ipv6; } cases[] = {
        {"no entries", 0, nullptr, 0, 0},
        {"negative count", -3, nullptr, 0, 0},
        {"last entry empty", 2, "", 1, 0},
        {"last entry IPv6", 2, "fe80::1", 1, 1},
        {"count beyond table", 40, nullptr, 16 + 16, 0},
    };
    for (auto& c : cases) {
        // The whole table is filled before the count is overridden, so the oversized count finds
        // real entries up to the table's end.
        ICEConfig cfg = makeConfig(0, 0, kICEMaxCandidates);
        cfg.candidateCount = c.count;
        if (c.lastIp) std::snprintf(cfg.candidates[c.count - 1].ip, 128, "%s", c.lastIp);
        ICECandidateList list = generate(cfg);
        EXPECT_EQ(list.candidates.size(), c.want) << c.name;
        EXPECT_EQ(list.skippedIpv6, c.ipv6) << c.name;
    }
}

TEST(CandidateEntries, UnterminatedIpTextIsNeverReadPastItsField) {
    ICEConfig cfg = makeConfig(0, kNatNoGuess, 2);
    // Leaves no terminating zero in the field. That entry must be dropped, and the no-guess peer
    // value keeps guesses out of the count, so the second entry stands alone.
    std::memset(cfg.candidates[0].ip, '1', sizeof(cfg.candidates[0].ip));
    ICECandidateList list = generate(cfg);
    ASSERT_EQ(list.candidates.size(), 1u);
    EXPECT_STREQ(list.candidates[0].ip, "10.0.1.7");
}

TEST(SessionSchedule, ConeVsSymmetricStartsGroupsOfFourEveryFifteenMs) {
    int firstGroup = 0;
    for (int n = 0; n < 12; ++n) {
        int index = iceSessionStartIndex(kICEModeConeVsSymmetric, n);
        if (index == 0) ++firstGroup;
        // The first group has only three sessions: n = 0 to 2 give 0, 3 to 6 give 1, 7 to 10 give
        // 2, and 11 gives 3.
        EXPECT_EQ(index, (n + 1) / 4);
    }
    EXPECT_EQ(firstGroup, 3);
    EXPECT_EQ(iceSessionStaggerMs(kICEModeConeVsSymmetric), 15u);
    for (int mode : {kICEModeNone, kICEModeSymmetricVsCone, kICEModeSymmetricVsSymmetric}) {
        EXPECT_EQ(iceSessionStartIndex(mode, 5), 5);
        EXPECT_EQ(iceSessionStaggerMs(mode), 40u);
    }
}

TEST(FlowTimeouts, FollowTheTuningValues) {
    EXPECT_EQ(pairFlowTimeoutMs(kDefaults), 20300u);
    // Both symmetric results fit 2000 ms plus 40 ms for each guess: 136 guesses give 2000 + 5440 =
    // 7440, and four sockets make 1 + 2 + 3 + 4 = 10 guesses, so 2000 + 400 = 2400.
    EXPECT_EQ(symmetricFlowTimeoutMs(kDefaults), 7440u);
    ICETuning fourSockets{16, 2400, 200, 4};
    EXPECT_EQ(symmetricFlowTimeoutMs(fourSockets), 2400u);
}

}  // namespace
