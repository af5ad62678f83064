// The state names that log lines print, checked against the texts the link,
// session and channel code must show, and the lookup rules around them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Client/StateNameRegistry.h"

using Vornex::Tou::CStateNameRegistry;

namespace {

// Points at one of the registry's lookups. They share the shape of state value, destination buffer
// and buffer size, with a bool result, so one loop can drive them all.
typedef bool (CStateNameRegistry::*Lookup)(int, char*, unsigned) const;

// The position of a name in the list is its state value, so the length of the list also sets where
// the valid range ends.
struct TableCase {
    const char* table;
    Lookup lookup;
    std::vector<const char*> names;  // by state value; null marks a value without a name
};

// Null entries keep later names at their own values: in the session table value 5 is a gap, which
// puts "Session Conn Success" at 6. The texts are compared exactly, so spelling, case and spaces
// all count.
std::vector<TableCase> tables() {
    return {
        {"direct channel",
         &CStateNameRegistry::getDirectChannelStateName,
         {"direct channel Init", "direct channel Wait Stun", "direct channel Stun Start",
          "direct channel Stun Success", "direct channel Stun Fail", "direct channel Wait Ice",
          "direct channel Ice Start", "direct channel Ice Success", "direct channel Ice Thread Fail",
          "direct channel Ice Fail", "direct channel Dev Pwd Auth Fail", "direct channel Dev Pwd Salt Invalid",
          "direct channel Dev Ip Invalid", "direct channel Server Auth Fail", "direct channel Limited Device",
          "direct channel Device Office", "direct channel Exception", "direct channel Finish"}},
        {"session",
         &CStateNameRegistry::getSessionStateName,
         {"Session Init", "Session Conn", "Session Conn RepeatId", "Session Conn Fail", "Session Conn Timeout",
          nullptr, "Session Conn Success", "Session DisConnect", "Session Delay DisConnect"}},
        {"relay channel",
         &CStateNameRegistry::getRelayStateName,
         {"relay channel Init", "relay channel GetRelayStart", "relay channel GetRelaySuccess",
          "relay channel GetRelayFail", "relay channel GetRelayTimeout", "relay channel AgentStart",
          "relay channel AgentSuccess", "relay channel AgentFail", "relay channel AgentTimeout",
          "relay channel StunStart", "relay channel StunSuccess", "relay channel StunFail",
          "relay channel BindTokenStart", "relay channel BindTokenSuccess", "relay channel BindTokenFail",
          "relay channel BindTokenTimeout", nullptr, nullptr, nullptr, "relay channel StartTokenTimeout",
          "relay channel IceWaitConfig", "relay channel IceStart", "relay channel IceSucess",
          "relay channel IceThread Fail", "relay channel IceFail"}},
        {"local channel",
         &CStateNameRegistry::getLocalStateName,
         {"local channel Init", "local channel Wait", "local channel Success", "local channel Fail",
          "local channel Timeout", "local channel DevPwdAuthFail"}},
        {"ptcp channel",
         &CStateNameRegistry::getPtcpChannelStateName,
         {"ptcp channel Init", "ptcp channel Conn Start", "ptcp channel Conn Fail", "ptcp channel Conn Success",
          "ptcp channel Disconnect"}},
        {"tcp link",
         &CStateNameRegistry::getTcpLinkStateName,
         {"tcp link Init", "tcp link GetAgentStart", "tcp link GetAgentSuccess", "tcp link ConnectStart",
          "tcp link ConnectSuccess", "tcp link AgentBindStart", "tcp link AgentBindSuccess",
          "tcp link CalcDevPwdFail", "tcp link WaitAgentTimeout", "tcp link Unauthorized", "tcp link Forbidden",
          "tcp link DeviceOffline", "tcp link InternalErr", "tcp link ConnAgentTimeout",
          "tcp link WaitBindTimeout", "tcp link Disconnect"}},
    };
}

// Every state from below the table to past its end: named states give their
// text, gaps and out-of-range values leave a marked buffer as it was.
TEST(StateNameRegistryTest, EveryTableGivesItsNamesAndRefusesGapsAndOutOfRange) {
    const CStateNameRegistry* registry = CStateNameRegistry::instance();
    for (const TableCase& c : tables()) {
        // Signed on purpose: compared with an unsigned size, the starting value -2 would turn into
        // a huge number and the loop would end before its first pass.
        const int count = static_cast<int>(c.names.size());
        // For the six local channel names this runs from -2 to 7, so two values on each side of
        // the valid 0 to 5 are tried.
        for (int state = -2; state <= count + 1; ++state) {
            SCOPED_TRACE(std::string(c.table) + " state " + std::to_string(state));
            char buffer[256];
            // No name contains '#', so a stray write, even a lone terminator, shows up.
            memset(buffer, '#', sizeof buffer);
            bool found = (registry->*c.lookup)(state, buffer, sizeof buffer);
            // The range is tested before the list is indexed, so values outside it count as having
            // no name, just like the gaps.
            const char* expected = state >= 0 && state < count ? c.names[state] : nullptr;
            if (expected != nullptr) {
                // Must stop the test here: without a name the buffer is all '#' with no
                // terminator, and the string comparison would read past its end.
                ASSERT_TRUE(found);
                EXPECT_STREQ(expected, buffer);
            } else {
                EXPECT_FALSE(found);
                EXPECT_EQ(std::string(sizeof buffer, '#'), std::string(buffer, sizeof buffer));
            }
        }
    }
}

// The copy follows strncpy: a name longer than the room fills it without a
// terminator and touches nothing beyond; a longer room is zero-padded.
TEST(StateNameRegistryTest, CopyIsBoundedByTheGivenSize) {
    const CStateNameRegistry* registry = CStateNameRegistry::instance();
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    // State 3 is "ptcp channel Conn Success", 25 characters, so five bytes hold just "ptcp ". A
    // shortened copy still reports true.
    ASSERT_TRUE(registry->getPtcpChannelStateName(3, buffer, 5));
    EXPECT_EQ("ptcp ", std::string(buffer, 5));
    EXPECT_EQ('#', buffer[5]);

    memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(registry->getPtcpChannelStateName(0, buffer, sizeof buffer));
    EXPECT_STREQ("ptcp channel Init", buffer);
    // The name takes 17 characters. A single terminator would leave '#' in this last byte, so zero
    // here shows that the padding reaches the end.
    EXPECT_EQ('\0', buffer[sizeof buffer - 1]);

    memset(buffer, '#', sizeof buffer);
    // The result tells whether the state has a name, not whether anything was copied.
    EXPECT_TRUE(registry->getPtcpChannelStateName(4, buffer, 0));
    EXPECT_EQ('#', buffer[0]);  // nothing written for a zero size
}

TEST(StateNameRegistryTest, ConcurrentFirstUseGivesOneInstance) {
    std::vector<const CStateNameRegistry*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own element of a vector that is already full size, so no lock is needed.
        threads.emplace_back([&seen, i] { seen[i] = CStateNameRegistry::instance(); });
    }
    // The joins make the threads' writes visible before the results are read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1u, std::set<const CStateNameRegistry*>(seen.begin(), seen.end()).size());
    // Eight null pointers would also collapse into a set of one, so the count alone is not enough.
    EXPECT_NE(nullptr, seen[0]);
}

}  // namespace
