// A link after the peer's goodbye, with the library's threads on loopback
// sockets. The peer closes once its last bytes are sent: its close drains
// them, has them acknowledged and says goodbye. Then what it sent is read in
// full and then the end; a send is refused as on a broken link (the peer is
// gone, nothing sent could arrive); a close ends at once (nothing can be
// acknowledged any more); a close racing the reader's break or the goodbye
// itself never leaves the link closing; and a link that a close ended stays
// closed whatever the goodbye's own step finds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "NoltLibraryFixture.h"
#include "common/linux/nolt_sync.h"
#include "NoltLogCollector.h"
#include "NoltSocketPair.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_peer_end.h"
#include "nolt/nolt.h"

namespace {

using nolttest::Side;

// Hang bounds: each wait fails only after this long without progress.
constexpr int kNoProgressMs = 30000;
// What a broken link's send gives, and once the broken link has moved on to
// closed or been released.
constexpr int kBrokenLink = -2006, kClosedLink = -2008, kNoLink = -2010;

std::string patternOf(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
}

bool sendAll(int fd, const std::string &bytes) {
    size_t at = 0;
    for (int idle = 0; at < bytes.size() && idle < kNoProgressMs;) {
        const int rc = nolt_send(fd, bytes.data() + at, static_cast<int>(std::min<size_t>(65536, bytes.size() - at)), 0);
        if (rc > 0) {
            at += static_cast<size_t>(rc);
            idle = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++idle;
        }
    }
    return at == bytes.size();
}

// The reader has the goodbye (or, without anything to read, broke on it).
bool goodbyeTaken(int fd) {
    nolttest::ConnRef reader(fd);
    return !reader || reader->bufmgnt->peer_shutdown.load() != 0;
}

// The writer sends `bytes` and closes; true once the reader has the goodbye.
bool peerSaysGoodbyeAfter(const Side &writer, const Side &reader, const std::string &bytes) {
    return sendAll(writer.fd, bytes) && nolt_close(writer.fd) == 0 &&
           nolttest::eventually([&] { return goodbyeTaken(reader.fd); }, kNoProgressMs);
}

struct Ending {
    std::string bytes;
    int end = 0;  // the first negative result
};

Ending readToEnd(int fd) {
    Ending got;
    char buf[65536];
    for (int idle = 0; idle < kNoProgressMs;) {
        got.end = nolt_recv(fd, buf, sizeof(buf), 0);
        if (got.end < 0) break;
        if (got.end > 0) {
            got.bytes.append(buf, static_cast<size_t>(got.end));
            idle = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++idle;
        }
    }
    return got;
}

// Released (after the closed state's 3 s), not held for the closing state's
// 180 s limit.
bool released(int fd) {
    return nolttest::eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_NONEXIST; }, kNoProgressMs);
}

// a is the peer that says goodbye, b the link that gets it.
struct GoodbyeLink : ::testing::Test {
    void SetUp() override {
        nolttest::RaisedEvents::clear();
        nolt_connection_raise_hook = nolttest::RaisedEvents::hook;
        ASSERT_EQ(nolttest::startLibrary(2), 0);
        nolttest::openPair(a, b);
    }
    void TearDown() override {
        nolt_close(a.fd);
        nolt_close(b.fd);
        EXPECT_EQ(nolt_deinitialization(), 0);
        nolt_connection_raise_hook = nullptr;
    }
    nolttest::LogCollector logs;
    Side a, b;
};

struct UnreadCase {
    const char *name;
    size_t unread;  // what the peer sent before its goodbye, unread when it comes
};

struct SendAfterTheGoodbye : GoodbyeLink, ::testing::WithParamInterface<UnreadCase> {};

// Before, with data unread at the goodbye the link stayed connected for its
// reader and took the send (a 32 KiB send returned 32768, its packets then
// waited for acknowledgements that never came); with nothing unread the same
// send was refused.
TEST_P(SendAfterTheGoodbye, IsRefusedAsOnABrokenLinkAndWhatCameBeforeIsStillReadInFull) {
    const std::string sent = patternOf(GetParam().unread);
    ASSERT_TRUE(peerSaysGoodbyeAfter(a, b, sent));
    const std::string more(32 * 1024, 'x');
    const int rc = nolt_send(b.fd, more.data(), static_cast<int>(more.size()), 0);
    if (GetParam().unread > 0) {
        EXPECT_EQ(rc, kBrokenLink);
    } else {
        EXPECT_TRUE(rc == kBrokenLink || rc == kClosedLink || rc == kNoLink) << rc;
    }
    const Ending got = readToEnd(b.fd);
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes == sent);
    EXPECT_LT(got.end, 0) << "no end after the last byte";
}

INSTANTIATE_TEST_SUITE_P(UnreadOrNot, SendAfterTheGoodbye,
                         ::testing::Values(UnreadCase{"nothing_unread", 0}, UnreadCase{"unread_256KiB", 256 * 1024}),
                         [](const ::testing::TestParamInfo<UnreadCase> &info) { return std::string(info.param.name); });

// Before, the close moved the link to closing, whose drain waited for the
// refused send's packets to be acknowledged: it resent them to the gone peer
// for the whole 180 s closing limit.
TEST_F(GoodbyeLink, ACloseAfterTheGoodbyeEndsAtOnce) {
    ASSERT_TRUE(peerSaysGoodbyeAfter(a, b, patternOf(64 * 1024)));
    const std::string more(32 * 1024, 'x');
    nolt_send(b.fd, more.data(), static_cast<int>(more.size()), 0);
    ASSERT_EQ(nolt_close(b.fd), 0);
    EXPECT_EQ(nolt_getsockstatus(b.fd), NOLT_STATUS_CLOSED);
    EXPECT_TRUE(released(b.fd)) << "state " << nolt_getsockstatus(b.fd);
}

// A reader gets -2006 once everything sent before the goodbye was read, and
// the same when its link broke; the connection library's channels tell a
// stream the peer ended from a cut one by nolt_peer_said_goodbye.
TEST_F(GoodbyeLink, TheGoodbyeIsToldApartFromABreak) {
    const std::string sent = patternOf(64 * 1024);
    ASSERT_TRUE(peerSaysGoodbyeAfter(a, b, sent));
    const Ending got = readToEnd(b.fd);
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.end == kBrokenLink || got.end == kClosedLink) << got.end;  // the link may have moved on
    EXPECT_EQ(nolt_peer_said_goodbye(b.fd), 1);

    Side c, d;
    nolttest::openPair(c, d);
    {
        nolttest::ConnRef link(d.fd);
        ASSERT_TRUE(link);
        nolt_bufmgnt_mark_broken(link->bufmgnt, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR);
    }
    char buf[16];
    EXPECT_EQ(nolt_recv(d.fd, buf, sizeof buf, 0), kBrokenLink);
    EXPECT_EQ(nolt_peer_said_goodbye(d.fd), 0);
    nolt_close(c.fd);
    nolt_close(d.fd);
    EXPECT_EQ(nolt_peer_said_goodbye(-5), -2010);
}

// ---- a close racing the reader's break and the goodbye ----

// How often the link raised ERR (with IN and OUT: the broken and closing
// states' steps, a break on a bad acknowledgement or silence).
int errorRaises(int fd) {
    std::lock_guard<std::mutex> guard(nolttest::RaisedEvents::lock);
    return static_cast<int>(std::count_if(
        nolttest::RaisedEvents::seen.begin(), nolttest::RaisedEvents::seen.end(),
        [&](const std::pair<uint32_t, int> &e) { return e.first == static_cast<uint32_t>(fd) && (e.second & NOLT_EPOLL_ERR) != 0; }));
}

// The receive thread's step for the goodbye is over: it runs under the
// receive lock, which the flag is set under too.
bool goodbyeStepDone(const nolttest::ConnRef &link) {
    if (!nolttest::eventually([&] { return link->bufmgnt->peer_shutdown.load() != 0; }, kNoProgressMs)) return false;
    nolt_lock_guard rx(link->rx_lock);
    return true;
}

// The step another thread takes between the close's look at the state and
// its move, once, on the link under test.
std::function<void()> g_insideClose;
std::atomic<int> g_closingFd{-1};

void runInsideClose(nolt_connection_t *conn) {
    if (static_cast<int>(conn->id) == g_closingFd.load() && g_closingFd.exchange(-1) != -1) g_insideClose();
}

struct RaceCase {
    const char *name;
    size_t unreadBefore;  // goodbye with this much unread before the close (none: no goodbye yet)
    size_t sentInside;    // the peer's goodbye inside the close after these bytes (none: no goodbye inside)
    bool readInside;      // a reader reads to the end inside the close (its last read breaks the link)
    int endedBy;          // broken: the link broke before the close moved; closed: the close ended it
};

struct CloseRacing : GoodbyeLink, ::testing::WithParamInterface<RaceCase> {
    void TearDown() override {
        nolt_connection_close_hook = nullptr;
        GoodbyeLink::TearDown();
    }
};

// Before, the close looked at the state and stored closing without a
// compare-exchange: a break made meanwhile was undone and the link drained
// as if its peer were there. A link that broke first is left to its broken
// state's step (broken, then closed with IN, OUT and ERR raised once); one
// the close ended is closed at once and raises nothing.
TEST_P(CloseRacing, NeverLeavesTheLinkClosing) {
    const RaceCase &c = GetParam();
    const std::string before = patternOf(c.unreadBefore), inside = patternOf(c.sentInside);
    if (c.unreadBefore > 0) {
        ASSERT_TRUE(peerSaysGoodbyeAfter(a, b, before));
    }
    Ending got;
    bool goodbyeInside = true;
    int state;
    {
        nolttest::ConnRef link(b.fd);  // the record, whatever its state, until the looks are done
        ASSERT_TRUE(link);
        g_insideClose = [&] {
            std::thread other([&] {
                if (c.readInside) got = readToEnd(b.fd);
                if (c.unreadBefore == 0) goodbyeInside = peerSaysGoodbyeAfter(a, b, inside) && goodbyeStepDone(link);
            });
            other.join();
        };
        g_closingFd = b.fd;
        nolt_connection_close_hook = runInsideClose;
        ASSERT_EQ(nolt_close(b.fd), 0);
        state = link->state.load();
    }
    ASSERT_TRUE(goodbyeInside);
    if (c.endedBy == NOLT_STATUS_CLOSED) {
        EXPECT_EQ(state, NOLT_STATUS_CLOSED);
    } else {
        EXPECT_TRUE(state == NOLT_STATUS_BROKEN || state == NOLT_STATUS_CLOSED) << "state " << state;
    }
    if (c.readInside) {
        EXPECT_TRUE(got.bytes == before) << got.bytes.size() << " of " << before.size() << " bytes";
        EXPECT_LT(got.end, 0) << "no end after the last byte";
    }
    EXPECT_TRUE(released(b.fd)) << "state " << nolt_getsockstatus(b.fd);
    EXPECT_EQ(errorRaises(b.fd), c.endedBy == NOLT_STATUS_BROKEN ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, CloseRacing,
    ::testing::Values(RaceCase{"reader_breaks_the_link", 64 * 1024, 0, true, NOLT_STATUS_BROKEN},
                      RaceCase{"goodbye_with_data_unread", 0, 64 * 1024, false, NOLT_STATUS_CLOSED},
                      RaceCase{"goodbye_with_nothing_unread", 0, 0, false, NOLT_STATUS_BROKEN}),
    [](const ::testing::TestParamInfo<RaceCase> &info) { return std::string(info.param.name); });

// ---- a close between the goodbye's flag and its step ----

// Holds the receive thread at the start of the goodbye's step on the link
// under test until the test lets it go (or nothing moved for the hang bound).
struct HeldGoodbye {
    static inline std::atomic<int> fd{-1};
    static inline std::atomic<bool> held{false}, letGo{false};
    static void hook(nolt_bufmgnt_t *self) {
        if (static_cast<int>(self->conn->id) != fd.load() || fd.exchange(-1) == -1) return;
        held = true;
        nolttest::eventually([] { return letGo.load(); }, kNoProgressMs);
    }
};

struct CloseBeforeTheGoodbyeStep : GoodbyeLink {
    void TearDown() override {
        HeldGoodbye::letGo = true;
        nolt_bufmgnt_goodbye_hook = nullptr;
        GoodbyeLink::TearDown();
    }
};

// The close sees the goodbye's flag and closes the link at once; the step
// the receive thread then takes must leave it closed. Before, the step found
// the link no longer connected and broke it: closed went back to broken (a
// second close got -2006), and the broken state's step raised IN, OUT and
// ERR on the link the close had ended.
TEST_F(CloseBeforeTheGoodbyeStep, LeavesTheLinkClosedAndRaisesNothing) {
    {
        nolttest::ConnRef link(b.fd);  // keeps the record past its release time
        ASSERT_TRUE(link);
        HeldGoodbye::held = false;
        HeldGoodbye::letGo = false;
        HeldGoodbye::fd = b.fd;
        nolt_bufmgnt_goodbye_hook = HeldGoodbye::hook;
        ASSERT_EQ(nolt_close(a.fd), 0);
        ASSERT_TRUE(nolttest::eventually([] { return HeldGoodbye::held.load(); }, kNoProgressMs));

        ASSERT_EQ(nolt_close(b.fd), 0);
        EXPECT_EQ(link->state.load(), NOLT_STATUS_CLOSED);
        nolttest::RaisedEvents::clear();
        HeldGoodbye::letGo = true;
        { nolt_lock_guard rx(link->rx_lock); }  // the step is over

        EXPECT_EQ(link->state.load(), NOLT_STATUS_CLOSED);
        EXPECT_EQ(nolt_close(b.fd), kClosedLink);
    }
    EXPECT_TRUE(released(b.fd)) << "state " << nolt_getsockstatus(b.fd);
    EXPECT_EQ(nolttest::RaisedEvents::of(b.fd), 0);
}

}  // namespace
