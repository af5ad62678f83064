#include "platform/ready_set.h"
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A connected pair of stream sockets, closed at the end.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd)); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

// What the set reports at once for one watched descriptor: its bits, or 0.
unsigned readyNow(vxplat::ReadySet& set, uint64_t tag)
{
    vxplat::ReadyEvent events[4];
    const int n = set.wait(events, 4, 0);
    unsigned bits = 0;
    for (int i = 0; i < n; ++i)
        if (events[i].tag == tag) bits |= events[i].events;
    return bits;
}

}  // namespace

// What is reported follows what is asked and what the socket can do; asking
// nothing takes the socket out even when its peer has gone.
TEST(ReadySet, ReportsWhatIsAskedWhileItHolds)
{
    vxplat::ReadySet set;
    ASSERT_TRUE(set.valid());
    Pair p;
    const uint64_t tag = 0x1234500000007ull;
    ASSERT_TRUE(set.watch(p.fd[0], vxplat::kReadReady, tag));
    EXPECT_EQ(0u, readyNow(set, tag)) << "nothing to read yet";
    ASSERT_EQ(1, ::write(p.fd[1], "x", 1));
    EXPECT_EQ(unsigned(vxplat::kReadReady), readyNow(set, tag));
    EXPECT_EQ(unsigned(vxplat::kReadReady), readyNow(set, tag)) << "level-triggered: still there";
    char c;
    ASSERT_EQ(1, ::read(p.fd[0], &c, 1));
    EXPECT_EQ(0u, readyNow(set, tag)) << "taken";

    ASSERT_TRUE(set.watch(p.fd[0], vxplat::kReadReady | vxplat::kWriteReady, tag));
    EXPECT_EQ(unsigned(vxplat::kWriteReady), readyNow(set, tag)) << "room to send";

    ASSERT_TRUE(set.watch(p.fd[0], 0, tag));
    ::close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(0u, readyNow(set, tag)) << "out of the set, the hang-up is not reported";
    ASSERT_TRUE(set.watch(p.fd[0], vxplat::kWriteReady, tag));
    EXPECT_EQ(unsigned(vxplat::kReadReady | vxplat::kWriteReady), readyNow(set, tag))
        << "a hang-up reads as both, whatever is asked";
    EXPECT_TRUE(set.forget(p.fd[0]));
    EXPECT_FALSE(set.forget(p.fd[0]));
    EXPECT_EQ(0u, readyNow(set, tag));
}

// Asked for the hang-up alone, a socket whose peer ended only its sending
// side (readable at its end for good) is not reported; its full close is.
TEST(ReadySet, HangUpOnlyIgnoresTheEndOfReadingButNotTheClose)
{
    vxplat::ReadySet set;
    ASSERT_TRUE(set.valid());
    Pair p;
    const uint64_t tag = 0x77ull;
    ASSERT_EQ(0, ::shutdown(p.fd[1], SHUT_WR));
    ASSERT_TRUE(set.watch(p.fd[0], vxplat::kReadReady, tag));
    EXPECT_EQ(unsigned(vxplat::kReadReady), readyNow(set, tag)) << "readable at its end";
    ASSERT_TRUE(set.watch(p.fd[0], vxplat::kHangUpOnly, tag));
    EXPECT_EQ(0u, readyNow(set, tag)) << "the end of reading is no hang-up";
    ::close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(unsigned(vxplat::kReadReady | vxplat::kWriteReady), readyNow(set, tag)) << "the close is";
}

// A wake from another thread ends a wait without limit; wakes given before
// one wait are taken by it together.
TEST(ReadySet, WakeEndsAWaitAndIsTakenOnce)
{
    vxplat::ReadySet set;
    vxplat::ReadyEvent events[4];
    bool woken = false;
    std::thread waker([&] { set.wake(); });
    EXPECT_EQ(0, set.wait(events, 4, vxplat::kInfinite, &woken));
    EXPECT_TRUE(woken);
    waker.join();

    set.wake();
    set.wake();
    EXPECT_EQ(0, set.wait(events, 4, 0, &woken));
    EXPECT_TRUE(woken);
    EXPECT_EQ(0, set.wait(events, 4, 0, &woken));
    EXPECT_FALSE(woken);
}

// A set is readable while something in it is ready, so another set can wait
// on it (as a worker waits on its tasks' sets).
TEST(ReadySet, NestedSetIsReadableWhileSomethingInItIsReady)
{
    vxplat::ReadySet inner, outer;
    Pair p;
    ASSERT_TRUE(inner.watch(p.fd[0], vxplat::kReadReady, 1));
    ASSERT_TRUE(outer.watch(inner.fd(), vxplat::kReadReady, 2));
    EXPECT_EQ(0u, readyNow(outer, 2));
    ASSERT_EQ(1, ::write(p.fd[1], "x", 1));
    EXPECT_EQ(unsigned(vxplat::kReadReady), readyNow(outer, 2));
    inner.wake();
    char c;
    ASSERT_EQ(1, ::read(p.fd[0], &c, 1));
    EXPECT_EQ(unsigned(vxplat::kReadReady), readyNow(outer, 2)) << "the wake is still there";
    bool woken = false;
    vxplat::ReadyEvent events[4];
    EXPECT_EQ(0, inner.wait(events, 4, 0, &woken));
    EXPECT_TRUE(woken);
    EXPECT_EQ(0u, readyNow(outer, 2));
}
