// A device port that refuses connections, end to end: the device's own
// loopback rejects the connect to the HTTP server (a TCP reset, as when
// nothing listens there or the service is still starting), and curl through
// the mapped port gets its connection reset, over PTCP and over nolt, whose
// sessions ride sub channels of their own. The lab's clock stands while a
// session's Syn is unanswered and until that session ends (SynClockHold.h),
// so no connect time-out on the link clock can end the session instead: the
// reset must come from the device's refusal. Once the port takes
// connections again, a fetch through the same mapping is byte-exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "E2eCases.h"
#include "SynClockHold.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18080;

struct RefusedCase {
    Kind kind;
    int transType;  // 0 PTCP, 1 nolt (sessions on sub channels)
};

class RefusedPort : public testing::TestWithParam<RefusedCase> {
protected:
    void SetUp() override
    {
        const std::string reason = E2eLab::skipReason(e2e::kLabPellixmap.path, e2e::kLabPellixmap.missing);
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
};

// The rule that makes the device's connect to its HTTP server refused.
std::string refusalRule(const E2eLab& lab, const char* action)
{
    return "ip netns exec " + lab.deviceNs() + " iptables " + action + " OUTPUT -o lo -p tcp --syn --dport " +
           std::to_string(E2eLab::kHttpPort) + " -j REJECT --reject-with tcp-reset";
}

TEST_P(RefusedPort, CurlIsResetWhileTheLabClockStandsThenTheOpenPortFetches)
{
    e2e::LabSetup setup = e2e::setupFor(GetParam().kind, GetParam().transType);
    setup.fileBytes = 256 * 1024;
    setup.sharedLinkClock = true;
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    MappedPort port(lab, e2e::kLabPellixmap.path, kLocalPort);
    ASSERT_TRUE(port.started());
    const e2e::ClockHeldWhileSynsUnanswered synsHeld(lab, port);
    ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << port.output();

    ASSERT_TRUE(stuntest::runCommand(refusalRule(lab, "-I")));
    e2e::FetchResult refused = lab.fetch(kLocalPort, 1);
    std::string said;
    for (const std::string& line : refused.lines) said += line + "\n";
    std::printf("[ %s ] refused: %s", e2e::kindName(GetParam().kind), said.c_str());
    // curl's "(56) Recv failure: Connection reset by peer"; a session left
    // waiting would hold the connection open until curl's 60 s without a
    // byte ("(28)").
    EXPECT_NE(said.find("reset by peer"), std::string::npos) << said << port.output() << "\ndevice:\n"
                                                             << lab.deviceLog();
    EXPECT_EQ(refused.bytes, 0u);

    ASSERT_TRUE(stuntest::runCommand(refusalRule(lab, "-D")));
    e2e::FetchResult open = lab.fetch(kLocalPort, 1);
    EXPECT_TRUE(open.allMatch()) << open.lines[0] << "\n" << port.output();
}

const RefusedCase kCases[] = {
    {Kind::p2p, 0},
    {Kind::p2p, 1},
    {Kind::udpRelay, 1},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedPort, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(e2e::kindName(info.param.kind)) +
                                    (info.param.transType == 1 ? "_nolt" : "");
                         });

}  // namespace
