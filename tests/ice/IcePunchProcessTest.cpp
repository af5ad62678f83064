// Two icepunch processes punch each other: on loopback with listed
// candidates, and through NAT routers in network namespaces after learning
// their mapped addresses from a STUN server on the public side.
#include "PeerProcess.h"
#include "lab/NetLab.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

using namespace icetest;
using stuntest::NatLab;
using stuntest::RouterOptions;
using stuntest::StunServerProcess;

namespace {

const char* const kIdA = "a1a2a3a4a5a6a7a8";
const char* const kIdB = "b1b2b3b4b5b6b7b8";

struct Side {
    Side(std::string n, std::vector<std::string> pre, std::string ln, std::string pn, std::vector<std::string> ex)
        : name(std::move(n)), prefix(std::move(pre)), localNat(std::move(ln)), peerNat(std::move(pn)),
          extra(std::move(ex)) {}

    std::string name;
    std::vector<std::string> prefix;   // e.g. ip netns exec NS
    std::string localNat, peerNat;
    std::vector<std::string> extra;    // further options
    PeerProcess process;
    std::string bound, mapped;         // IP:PORT
    std::string fd, local, remote;     // from the "connected" line
    double connectSeconds = 0;
};

std::string logPath(const std::string& name) {
    return "/tmp/icepunch-" + std::to_string(getpid()) + "-" + name + ".log";
}

bool launch(Side& s, const char* myId, const char* peerId) {
    std::vector<std::string> argv = s.prefix;
    argv.insert(argv.end(), {ICEPUNCH_PATH, "--local-id", myId, "--peer-id", peerId, "--local-nat", s.localNat,
                             "--peer-nat", s.peerNat, "--peers-file", "-", "--wait", "45000", "-v"});
    argv.insert(argv.end(), s.extra.begin(), s.extra.end());
    return s.process.start(argv, logPath(s.name)) && s.process.expectLine("bound ", s.bound, 10000);
}

bool readConnected(Side& s, std::chrono::steady_clock::time_point since) {
    std::string rest;
    if (!s.process.expectLine("connected ", rest, 60000)) return false;
    s.connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    std::smatch m;
    if (!std::regex_match(rest, m, std::regex(R"(fd=(\d+) local=(\S+) remote=(\S+))"))) return false;
    s.fd = m[1];
    s.local = m[2];
    s.remote = m[3];
    return true;
}

// Hands each side its candidates, then waits for both results; false with
// both transcripts when either side did not connect.
bool punch(Side& a, Side& b, const std::vector<std::string>& forA, const std::vector<std::string>& forB,
           std::string& why) {
    for (const std::string& c : forA) a.process.writeLine(c);
    for (const std::string& c : forB) b.process.writeLine(c);
    auto since = std::chrono::steady_clock::now();
    a.process.writeLine("end");
    b.process.writeLine("end");
    bool okA = readConnected(a, since);
    bool okB = readConnected(b, since);
    int exitA = a.process.wait(10000), exitB = b.process.wait(10000);
    if (okA && okB && exitA == 0 && exitB == 0) return true;
    why = "A: " + a.process.output() + a.process.log().substr(0, 3000) + "\nB: " + b.process.output() +
          b.process.log().substr(0, 3000);
    return false;
}

TEST(IcePunchProcesses, PunchOnLoopbackWithListedCandidates) {
    Side a{"loopA", {}, "noguess", "noguess", {"--bind", "127.0.0.1:0"}};
    Side b{"loopB", {}, "noguess", "noguess", {"--bind", "127.0.0.1:0"}};
    ASSERT_TRUE(launch(a, kIdA, kIdB)) << a.process.log();
    ASSERT_TRUE(launch(b, kIdB, kIdA)) << b.process.log();
    // A dead candidate before the real one on each side.
    std::string why;
    ASSERT_TRUE(punch(a, b, {"127.0.0.1:9", b.bound}, {"127.0.0.1:9", a.bound}, why)) << why;
    EXPECT_EQ(a.remote, b.bound);
    EXPECT_EQ(b.remote, a.bound);
    EXPECT_EQ(a.remote, b.local);
    EXPECT_EQ(b.remote, a.local);
}

TEST(IcePunchProcesses, WrongPeerIdNeverConnects) {
    Side a{"idA", {}, "noguess", "noguess", {"--bind", "127.0.0.1:0", "--timeout", "1000"}};
    Side b{"idB", {}, "noguess", "noguess", {"--bind", "127.0.0.1:0", "--timeout", "1000"}};
    ASSERT_TRUE(launch(a, kIdA, kIdB));
    ASSERT_TRUE(launch(b, kIdB, "0000000000000000"));
    a.process.writeLine(b.bound);
    b.process.writeLine(a.bound);
    a.process.writeLine("end");
    b.process.writeLine("end");
    std::string rest;
    EXPECT_TRUE(a.process.expectLine("failed", rest, 20000)) << a.process.output();
    EXPECT_TRUE(b.process.expectLine("failed", rest, 20000)) << b.process.output();
    EXPECT_EQ(a.process.wait(5000), 1);
    EXPECT_EQ(b.process.wait(5000), 1);
}

// One NAT pair: both sides learn their mapped address, then punch with the
// peer's host address and mapped address as candidates (the mapped one last,
// as the link layer lists them).
struct NatPairCase {
    const char* name;
    bool symmetricB;
    const char* natA;   // NAT values the link layer measures: 0 for a NAT that keeps the
    const char* natB;   // port, 1 for one that picks random ports ("so difficult NAT")
    const char* extraB;
    const char* flowA;  // the guessing flow each side's NAT values select
    const char* flowB;
};

void PrintTo(const NatPairCase& c, std::ostream* os) { *os << c.name; }

class NatPair : public ::testing::TestWithParam<NatPairCase> {};

TEST_P(NatPair, PeersBehindNatConnect) {
    std::string why = NatLab::unsupportedReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!StunServerProcess::installed()) GTEST_SKIP() << "coturn is not installed";
    const NatPairCase& c = GetParam();
    // Port guessing against a random-port NAT wins with high probability, not
    // always (about 7 expected hits of 200 mappings in ~2400 guesses); one
    // more attempt keeps a rare miss from failing the suite.
    const int attempts = c.symmetricB ? 2 : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        RouterOptions cone, second;
        cone.dropUnsolicited = second.dropUnsolicited = true;
        second.randomPorts = c.symmetricB;
        NatLab lab({cone, second});
        ASSERT_TRUE(lab.ok());
        StunServerProcess stunServer;
        ASSERT_TRUE(stunServer.start(lab.serverNs(), NatLab::kServerIp, 3478)) << "see " << stunServer.logPath();
        const NatLab::Side& sideA = lab.side(0);
        const NatLab::Side& sideB = lab.side(1);

        std::string stun = std::string(NatLab::kServerIp) + ":3478";
        Side a(std::string(c.name) + "A", {"ip", "netns", "exec", sideA.clientNs}, c.natA, c.natB, {"--stun", stun});
        Side b(std::string(c.name) + "B", {"ip", "netns", "exec", sideB.clientNs}, c.natB, c.natA, {"--stun", stun});
        if (c.extraB) b.extra.insert(b.extra.end(), {"--extra-base", c.extraB});
        ASSERT_TRUE(launch(a, kIdA, kIdB)) << a.process.log();
        ASSERT_TRUE(launch(b, kIdB, kIdA)) << b.process.log();
        ASSERT_TRUE(a.process.expectLine("mapped ", a.mapped, 10000)) << a.process.output() << a.process.log();
        ASSERT_TRUE(b.process.expectLine("mapped ", b.mapped, 10000)) << b.process.output() << b.process.log();
        EXPECT_EQ(a.mapped.substr(0, a.mapped.find(':')), sideA.routerPublicIp);
        EXPECT_EQ(b.mapped.substr(0, b.mapped.find(':')), sideB.routerPublicIp);

        // Each side lists the other's host address, then its mapped address.
        std::string hostA = sideA.clientIp + a.bound.substr(a.bound.find(':'));
        std::string hostB = sideB.clientIp + b.bound.substr(b.bound.find(':'));
        std::string why;
        if (!punch(a, b, {hostB, b.mapped}, {hostA, a.mapped}, why)) {
            ASSERT_LT(attempt, attempts) << why;
            std::printf("[ NAT pair ] %s: attempt %d found no path; trying again\n", c.name, attempt);
            continue;
        }
        EXPECT_NE(a.process.log().find(c.flowA), std::string::npos) << a.process.log().substr(0, 2000);
        EXPECT_NE(b.process.log().find(c.flowB), std::string::npos) << b.process.log().substr(0, 2000);
        EXPECT_EQ(a.remote, b.local);
        EXPECT_EQ(b.remote, a.local);
        EXPECT_EQ(a.remote.substr(0, a.remote.find(':')), sideB.routerPublicIp);
        EXPECT_EQ(b.remote.substr(0, b.remote.find(':')), sideA.routerPublicIp);
        std::printf("[ NAT pair ] %s: connected, A %.2f s, B %.2f s; A %s <-> B %s\n", c.name, a.connectSeconds,
                    b.connectSeconds, a.local.c_str(), b.local.c_str());
        RecordProperty("connect_seconds_A", std::to_string(a.connectSeconds));
        RecordProperty("connect_seconds_B", std::to_string(b.connectSeconds));
        return;
    }
}

const NatPairCase kNatPairs[] = {
    {"ConeCone", false, "0", "0", nullptr, "ICE, Old flow", "ICE, Old flow"},
    {"ConeSymmetric", true, "0", "1", "10000", "ICE, Cone vs Symmetric", "ICE, Symmetric vs Cone"},
};

INSTANTIATE_TEST_SUITE_P(Namespaces, NatPair, ::testing::ValuesIn(kNatPairs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
