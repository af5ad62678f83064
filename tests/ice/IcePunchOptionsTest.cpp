// Command line of the icepunch tool.
#include "IcePunchOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace icepunch;

namespace {

// Puts the program name in front, because parseOptions takes an argc and argv pair laid out as
// main receives it. The list is taken by value, so the caller's copy stays unchanged and the
// refusal loop can still print args.back() as the offending value.
bool parse(std::vector<const char*> args, Options& opts, std::string& error) {
    args.insert(args.begin(), "icepunch");
    return parseOptions(static_cast<int>(args.size()), args.data(), opts, error);
}

TEST(IcePunchOptions, ReadsAFullCommandLine) {
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"--bind", "127.0.0.1:0", "--stun", "10.9.0.2:3478", "--local-id",
                       "0102030405060708", "--peer-id", "A0B0C0D0E0F00010", "--local-nat", "cone",
                       "--peer-nat", "0x0FFFFFFE", "--peer", "10.1.0.5:4000", "--peer",
                       "10.9.0.1:40000", "--timeout", "3000", "--extra-base", "10000", "--invert",
                       "--wait", "5000"},
                      o, error))
        << error;
    EXPECT_EQ(o.bind.ip, "127.0.0.1");
    EXPECT_EQ(o.bind.port, 0);
    EXPECT_TRUE(o.haveStun);
    EXPECT_EQ(o.stun.port, 3478);
    // The ids are compared through formatId, which prints lower case: the peer id was given as
    // A0B0C0D0E0F00010 and comes back as a0b0c0d0e0f00010.
    EXPECT_EQ(formatId(o.localId), "0102030405060708");
    EXPECT_EQ(formatId(o.peerId), "a0b0c0d0e0f00010");
    EXPECT_EQ(o.localNat, 0);
    EXPECT_EQ(o.peerNat, 0x0FFFFFFE);
    // Repeating --peer adds a candidate instead of replacing the earlier one, and the order on the
    // command line is kept.
    ASSERT_EQ(o.peers.size(), 2u);
    EXPECT_EQ(o.peers[1].ip, "10.9.0.1");
    EXPECT_EQ(o.peers[1].port, 40000);
    EXPECT_EQ(o.timeoutMs, 3000);
    EXPECT_EQ(o.extraBasePort, 10000);
    EXPECT_TRUE(o.invert);
    EXPECT_EQ(o.waitMs, 5000);
}

TEST(IcePunchOptions, RefusesBadInputWithAReason) {
    // Each entry breaks one rule and is otherwise complete, so the refusal can be pinned to that
    // rule. The later entries name --peers-file as their source of candidates; without it they
    // would already be refused for having none.
    const std::vector<std::vector<const char*>> bad = {
        {"--peer", "10.0.0.1:5000"},                                   // no peer id
        {"--peer-id", "0102030405060708"},                             // no candidates
        {"--peer-id", "01020304050607", "--peer", "10.0.0.1:5000"},    // short id
        {"--peer-id", "01020304050607zz", "--peer", "10.0.0.1:5000"},
        {"--peer-id", "0102030405060708", "--peer", "10.0.0.1"},       // no port
        {"--peer-id", "0102030405060708", "--peer", "10.0.0.1:0"},
        {"--peer-id", "0102030405060708", "--peer", "10.0.0.1:65536"},
        {"--peer-id", "0102030405060708", "--peer", "10.0.0.256:5000"},
        {"--peer-id", "0102030405060708", "--peer", "fe80::1:5000"},   // IPv4 only
        {"--peer-id", "0102030405060708", "--peer", "host.example:5000"},
        {"--peer-id", "0102030405060708", "--peers-file", "-", "--local-nat", "sym"},
        {"--peer-id", "0102030405060708", "--peers-file", "-", "--peer-nat", "99999999999"},
        {"--peer-id", "0102030405060708", "--peers-file", "-", "--timeout", "0"},
        {"--peer-id", "0102030405060708", "--peers-file", "-", "--timeout", "20000"},
        {"--peer-id", "0102030405060708", "--peers-file", "-", "--wait"},
        {"--peer-id", "0102030405060708", "--peers-file", "-", "--frobnicate", "1"},
    };
    for (const auto& args : bad) {
        // Fresh for each entry, so a non-empty error must come from this call and not from the one
        // before.
        Options o;
        std::string error;
        EXPECT_FALSE(parse(args, o, error)) << args.back();
        EXPECT_FALSE(error.empty());
    }
}

TEST(IcePunchOptions, HoldsAtMostSixteenCandidates) {
    std::vector<const char*> args = {"--peer-id", "0102030405060708"};
    // Seventeen is one more than the limit. The address is the same each time, so this also shows
    // that duplicates count towards the sixteen.
    for (int i = 0; i < 17; ++i) {
        args.push_back("--peer");
        args.push_back("10.0.0.1:5000");
    }
    Options o;
    std::string error;
    EXPECT_FALSE(parse(args, o, error));

    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "10.0.0.1:5000\n";
    std::istringstream in(lines);
    std::vector<Endpoint> peers;
    // Reading too many lines fails, yet the first sixteen of the twenty stay in the vector, so a
    // caller must look at the result and not just at the size.
    EXPECT_FALSE(readPeerLines(in, peers, error));
    EXPECT_EQ(peers.size(), 16u);
}

TEST(IcePunchOptions, ReadsCandidateLinesUpToTheEndMarker) {
    // Covers blanks around an address, a CR before the newline, a comment line and the end marker.
    // The address after "end" is valid but must not be read, which leaves two candidates and not
    // three.
    std::istringstream in("  10.0.0.1:5000 \r\n# the peer's mapped address\n10.9.0.1:40000\nend\n10.0.0.3:1\n");
    std::vector<Endpoint> peers;
    std::string error;
    ASSERT_TRUE(readPeerLines(in, peers, error)) << error;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].ip, "10.0.0.1");
    EXPECT_EQ(peers[1].port, 40000);

    // A line that is no address fails the whole read; it is not skipped the way a comment line is.
    std::istringstream bad("10.0.0.1:5000\nnot-an-address\n");
    peers.clear();
    EXPECT_FALSE(readPeerLines(bad, peers, error));
}

TEST(IcePunchOptions, NatValueNamesAndNumbers) {
    // Names, decimal, negative and hexadecimal text lead to the same kind of value: 268435455 is
    // 0x0FFFFFFF, the value that "unknown" also gives.
    struct { const char* text; int32_t value; } cases[] = {
        {"cone", 0}, {"unknown", 0x0FFFFFFF}, {"noguess", 0x0FFFFFFE}, {"basic", 0x0FFFFFFD},
        {"1", 1}, {"-1", -1}, {"268435455", 0x0FFFFFFF}, {"0x0FFFFFFD", 0x0FFFFFFD}};
    for (auto& c : cases) {
        // The start value matches no expected result, so a parse that reports success without
        // storing anything is caught.
        int32_t v = 12345;
        EXPECT_TRUE(parseNatValue(c.text, v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

}  // namespace
