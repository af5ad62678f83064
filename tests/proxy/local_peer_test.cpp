// What the kernel says of a local connection's other end: its unread bytes
// and whether its application closed it, on real loopback sockets. The
// question goes through a netlink socket each thread keeps, so answers must
// not mix between questions, threads or network namespaces.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Proxy/LocalPeerQueue.h"

using Vornex::Tou::LocalPeer;
using Vornex::Tou::localPeer;

namespace {

// A connected loopback pair: `ours` is the library's side, `theirs` the
// local application's.
struct LoopbackPair {
    int ours = -1, theirs = -1;
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(theirs, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(listener);
    }
    ~LoopbackPair()
    {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    // Sends `bytes` from our side and waits (bounded in tries, not time)
    // until they all wait in the other side's receive queue.
    bool sendUnread(size_t bytes)
    {
        const std::string data(bytes, 'x');
        if (::send(ours, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return false;
        for (int tries = 0; tries < 10000; ++tries) {
            int queued = 0;
            if (::ioctl(theirs, FIONREAD, &queued) == 0 && queued == static_cast<int>(bytes)) return true;
            std::this_thread::yield();
        }
        return false;
    }
};

::testing::AssertionResult peerIs(int fd, uint32_t unread, bool closed)
{
    LocalPeer peer;
    if (!localPeer(fd, peer)) return ::testing::AssertionFailure() << "no answer";
    if (peer.unread != unread || peer.closed != closed)
        return ::testing::AssertionFailure() << "unread " << peer.unread << " closed " << peer.closed;
    return ::testing::AssertionSuccess();
}

TEST(LocalPeer, SaysWhatTheOtherEndHoldsAndHowItEnded)
{
    struct Row {
        const char* what;
        size_t unread;
        int end;  // -1: open; SHUT_WR; or 99: closed
        bool closed;
    };
    const Row rows[] = {
        {"open, all read", 0, -1, false},
        {"open, 70000 bytes unread", 70000, -1, false},
        {"only its sending side shut", 1234, SHUT_WR, false},
        {"closed by its application", 0, 99, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LoopbackPair pair;
        ASSERT_GE(pair.ours, 0);
        if (row.unread > 0) {
            ASSERT_TRUE(pair.sendUnread(row.unread));
        }
        if (row.end == SHUT_WR) ::shutdown(pair.theirs, SHUT_WR);
        if (row.end == 99) {
            ::close(pair.theirs);
            pair.theirs = -1;
        }
        EXPECT_TRUE(peerIs(pair.ours, static_cast<uint32_t>(row.unread), row.closed));
    }
}

TEST(LocalPeer, AnswersDoNotMixBetweenQuestionsOrThreads)
{
    // Each thread asks in turn about two connections that differ: every
    // answer must be its own question's, on a socket kept across them.
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&wrong, t] {
            LoopbackPair a, b;
            if (!a.sendUnread(100 + t) || !b.sendUnread(5000 + t)) {
                ++wrong;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                if (!peerIs(a.ours, 100 + t, false) || !peerIs(b.ours, 5000 + t, false)) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(LocalPeer, AThreadThatMovedToAnotherNetworkNamespaceAsksThere)
{
    // The thread asks once where it is, then moves: a connection in its new
    // namespace is not taken for one whose other end is gone.
    std::string failure;
    std::thread mover([&failure] {
        {
            LoopbackPair before;
            if (!peerIs(before.ours, 0, false)) failure = "before the move: wrong answer";
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare failed (needs root)";
            return;
        }
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq up {};
        std::snprintf(up.ifr_name, sizeof up.ifr_name, "lo");
        up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        const bool loUp = ::ioctl(s, SIOCSIFFLAGS, &up) == 0;
        ::close(s);
        if (!loUp) {
            failure = "lo could not be brought up";
            return;
        }
        LoopbackPair after;
        if (after.ours < 0 || !after.sendUnread(321)) {
            failure = "no loopback pair in the new namespace";
            return;
        }
        ::testing::AssertionResult answer = peerIs(after.ours, 321, false);
        if (!answer) failure = std::string("after the move: ") + answer.message();
    });
    mover.join();
    EXPECT_EQ("", failure);
}

}  // namespace
