// stuntest::runCommand keeps the caller's own signal handling while the
// command runs. The demo notes a Ctrl-C with a handler and ends the round;
// system() ignored SIGINT in the caller for the whole command, so a Ctrl-C
// that came as a command began or ended was lost and the demo went on.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

#include "lab/NetLab.h"

namespace {

std::atomic<int> g_noted{0};

void noteSignal(int signal) { g_noted = signal; }

class RunCommandSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGINT, &action, &m_old), 0);
        g_noted = 0;
    }
    void TearDown() override { sigaction(SIGINT, &m_old, nullptr); }

private:
    struct sigaction m_old {};
};

// The command itself signals its parent and exits 0: the moment of a Ctrl-C
// that comes while the command runs but reaches the caller alone (the
// command has ended by the time the caller looks at it).
TEST_F(RunCommandSignals, ASigintWhileTheCommandRunsReachesTheCallersHandler)
{
    EXPECT_TRUE(stuntest::runCommand("kill -INT $PPID"));
    EXPECT_EQ(g_noted.load(), SIGINT);
}

TEST_F(RunCommandSignals, ExitStatusAndOutputAsTheShellGivesThem)
{
    EXPECT_TRUE(stuntest::runCommand("true"));
    EXPECT_FALSE(stuntest::runCommand("exit 3"));
    EXPECT_FALSE(stuntest::runCommand("kill -TERM $$"));
    EXPECT_TRUE(stuntest::runCommand("test \"$(echo 'a b')\" = 'a b' >/dev/null 2>&1"));
    EXPECT_EQ(g_noted.load(), 0);
}

}  // namespace
