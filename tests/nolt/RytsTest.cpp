// Vornex::Ryts over the stand-alone library: option and state mapping, the
// packet overloads and the stubs, on a loopback pair opened without
// handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Memory/Packet.h"
#include "NoltLogCollector.h"
#include "RawUdpPeer.h"
#include "common/linux/nolt_clock.h"
#include "eventually.h"
#include "nolt/nolt.h"
#include "nolt/ryts.h"

namespace {

using testsupport::eventually;
using Vornex::Memory::CPacket;
namespace Ryts = Vornex::Ryts;

// Runs the Ryts calls against the live library and compares their results with those of the flat
// nolt calls beneath them. Most tests use a fixture that starts the library, opens two loopback
// sockets towards each other when asked, and undoes all startups at the end. Sockets are bound to
// port 0 and their address is read back, because the opposite side needs it before it can open.
// Data goes in at one descriptor and is polled for at the other, since delivery takes its own
// time. One test swaps an entry of the global clock table and has to put it back.
sockaddr_in loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The text goes in without a terminator, so the packet size is the text length and a send returns
// exactly that: "first payload" gives 13.
CPacket packetOf(const std::string &text) {
    CPacket p(text.size(), 0);
    if (!text.empty()) memcpy(p.getBuffer(), text.data(), text.size());
    return p;
}

// The length comes from size(), because the packet holds no terminator to stop at.
std::string textOf(const CPacket &p) { return std::string(reinterpret_cast<const char *>(p.getBuffer()), p.size()); }

struct RytsPair : ::testing::Test {
    nolttest::LogCollector logs;
    int a = -1, b = -1;

    void SetUp() override { ASSERT_EQ(Ryts::startup(), 0); }
    // Calls cleanup until it stops returning 0, so no startup survives into a test that expects a
    // library that is not running.
    void TearDown() override {
        while (Ryts::cleanup() == 0) {
        }
    }
    // Port 0 lets the system choose a free port, and getsockname then writes the chosen address
    // into *local. The 16 is the size of a sockaddr_in. A failed check is reported but still
    // returns the descriptor.
    int boundSocket(sockaddr_in *local) {
        int fd = Ryts::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in l = loopback();
        EXPECT_EQ(Ryts::bind(fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
        int len = 16;
        EXPECT_EQ(Ryts::getsockname(fd, reinterpret_cast<sockaddr *>(local), &len), 0);
        return fd;
    }
    // Supplies by hand what a handshake would have brought: the peer's descriptor and its MSS. It
    // returns void because the ASSERT macros leave the function with a plain return.
    static void openTowards(int fd, const sockaddr_in &to, int peerFd) {
        ASSERT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<const sockaddr *>(&to), 16), 0);
        nolt_handshake_info_t info{};
        info.peer_noltfd = peerFd;
        info.peer_mss = 1316;
        ASSERT_EQ(nolt_set_handshakeinfo(fd, &info), 0);
    }
    // Two sockets opened towards each other.
    void connectPair() {
        // Both sockets are created and bound before either is opened, because each open needs the
        // address and the descriptor of the other.
        sockaddr_in la{}, lb{};
        a = boundSocket(&la);
        b = boundSocket(&lb);
        openTowards(a, lb, b);
        openTowards(b, la, a);
    }
};

TEST(Ryts, StateBeforeStartupIsNonexistent) {
    EXPECT_EQ(Ryts::getsockstate(0x10000002), Ryts::RYTS_NONEXIST);
    // len goes in as 0 and comes back as 4, so for this option it is purely an output. An unknown
    // socket is a successful read of state 9, not an error.
    int state = 0, len = 0;
    EXPECT_EQ(Ryts::getsockopt(0x10000002, 0, Ryts::RYTS_STATE, &state, &len), 0);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(len, 4);
}

TEST_F(RytsPair, StatesAreTheFlatStatesPlusOne) {
    EXPECT_EQ(Ryts::getsockstate(0x10000000), Ryts::RYTS_NONEXIST);  // never handed out
    int created = Ryts::mpsocket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(Ryts::getsockstate(created), Ryts::RYTS_CREATED);
    sockaddr_in local{};
    int opened = boundSocket(&local);
    EXPECT_EQ(Ryts::getsockstate(opened), Ryts::RYTS_OPENED);
    // Nothing in this test makes the raw peer reply, so the handshake cannot finish and the socket
    // stays in the connecting state long enough to be looked at.
    noltpeer::RawUdpPeer silent("127.0.0.1");
    sockaddr_in to = silent.address();
    int connecting = Ryts::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(Ryts::connect(connecting, reinterpret_cast<sockaddr *>(&to), 16), 0);
    EXPECT_EQ(Ryts::getsockstate(connecting), Ryts::RYTS_CONNECTING);
    connectPair();
    EXPECT_EQ(Ryts::getsockstate(a), Ryts::RYTS_CONNECTED);
    int state = 0, len = 0;
    EXPECT_EQ(Ryts::getsockopt(a, 0, Ryts::RYTS_STATE, &state, &len), 0);
    EXPECT_EQ(state, Ryts::RYTS_CONNECTED);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Ryts::close(connecting), 0);  // a connecting socket closes at once
    // The two closes leave different traces: this socket can still be looked up and reads as
    // closed, while the created one reads as nonexistent straight away.
    EXPECT_EQ(Ryts::getsockstate(connecting), Ryts::RYTS_CLOSED);
    EXPECT_EQ(Ryts::close(created), 0);  // a created one leaves at once
    EXPECT_EQ(Ryts::getsockstate(created), Ryts::RYTS_NONEXIST);
}

TEST_F(RytsPair, OptionsOutsideTheMapAndNullValues) {
    connectPair();
    int v = 1344;
    // A set of an unmapped option succeeds whatever its value, even null. Mapped options check
    // theirs: MSS needs four bytes, so a length of 3 gives -1003, and data priority needs at least
    // one, so 0 fails too.
    struct Case {
        const char *what;
        Ryts::RYTSOpt opt;
        const void *value;
        int len;
        int expected;
    } cases[] = {
        {"unmapped set is a no-op", static_cast<Ryts::RYTSOpt>(2), &v, 4, 0},
        {"unmapped set ignores its value", static_cast<Ryts::RYTSOpt>(99), nullptr, 0, 0},
        {"null MSS", Ryts::RYTS_MSS, nullptr, 4, -1003},
        {"short MSS", Ryts::RYTS_MSS, &v, 3, -1003},
        {"null data priority", Ryts::RYTS_DATA_PRIORITY, nullptr, 1, -1003},
        {"empty data priority", Ryts::RYTS_DATA_PRIORITY, &v, 0, -1003},
        {"passed on: the flat check", Ryts::RYTS_SNDBUF, nullptr, 4, -1003},
    };
    for (const Case &c : cases) EXPECT_EQ(Ryts::setsockopt(a, 0, c.opt, c.value, c.len), c.expected) << c.what;

    // Reads are stricter than sets: an unmapped option gives -1 here, where the set above returned
    // 0. A null value or a null length also gives -1.
    int out = 0, len = 4;
    EXPECT_EQ(Ryts::getsockopt(a, 0, Ryts::RYTS_DATA_PRIORITY, &out, &len), -1);  // set only
    EXPECT_EQ(Ryts::getsockopt(a, 0, static_cast<Ryts::RYTSOpt>(2), &out, &len), -1);
    EXPECT_EQ(Ryts::getsockopt(a, 0, Ryts::RYTS_STATE, nullptr, &len), -1);
    EXPECT_EQ(Ryts::getsockopt(a, 0, Ryts::RYTS_STATE, &out, nullptr), -1);
    EXPECT_EQ(Ryts::setmpsockopt(a, 0, static_cast<Ryts::MpRYTSOpt>(1), &v, 4), 0);
}

TEST_F(RytsPair, PacketReceiveCopiesWithModeZeroAndTakesWithModeOne) {
    connectPair();
    CPacket first = packetOf("first payload"), second = packetOf("second");
    // Each send must stay a unit of its own: the reads below return 13 and then 6, not 19 bytes at
    // once.
    ASSERT_EQ(Ryts::send(a, first, 0), 13);
    ASSERT_EQ(Ryts::send(a, second, 0), 6);
    CPacket got;
    // Polling with mode 0 is harmless, because a successful read leaves the payload at the head of
    // the queue for the checks that follow.
    ASSERT_TRUE(eventually([&] { return Ryts::recv(b, got, 0, 0) > 0; }));
    EXPECT_EQ(textOf(got), "first payload");
    CPacket again;
    EXPECT_EQ(Ryts::recv(b, again, 0, 0), 13);  // still queued
    EXPECT_EQ(textOf(again), "first payload");
    EXPECT_EQ(Ryts::recv(b, got, 0, 1), 13);
    EXPECT_EQ(textOf(got), "first payload");
    // The second payload may arrive later than the first, hence another poll. Mode 1 removes it on
    // the one call that succeeds, and that call also ends the poll.
    ASSERT_TRUE(eventually([&] { return Ryts::recv(b, got, 0, 1) > 0; }));
    EXPECT_EQ(textOf(got), "second");
    // Nothing left: -1, and the caller's packet keeps what it had.
    EXPECT_EQ(Ryts::recv(b, got, 0, 1), -1);
    EXPECT_EQ(textOf(got), "second");
    EXPECT_EQ(Ryts::recv(b, got, 0, 7), -1);  // unknown mode
    EXPECT_EQ(Ryts::recv(0x10000000, got, 0, 1), -2010);  // a flat error is passed on
    // The plain overloads and the message calls reach the same connection.
    ASSERT_EQ(Ryts::sendmsg(b, "back", 4, -1, true), 4);
    // Zeroed and larger than the message, so the four received bytes are followed by a terminator
    // for the string comparison.
    char buf[16] = {};
    ASSERT_TRUE(eventually([&] { return Ryts::recvmsg(a, buf, sizeof(buf)) == 4; }));
    EXPECT_STREQ(buf, "back");
}

TEST_F(RytsPair, PacketSendOfNothingAndWhileConnecting) {
    connectPair();
    // A packet built with size zero and one built by default are both refused with -1003; neither
    // counts as a successful send of 0 bytes.
    CPacket empty(0, 0), none;
    EXPECT_EQ(Ryts::send(a, empty, 0), -1003);
    EXPECT_EQ(Ryts::send(a, none, 0), -1003);
    noltpeer::RawUdpPeer silent("127.0.0.1");
    sockaddr_in to = silent.address();
    int connecting = Ryts::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(Ryts::connect(connecting, reinterpret_cast<sockaddr *>(&to), 16), 0);
    CPacket data = packetOf("x");
    // The two overloads report the same situation differently: the plain one returns 0 when
    // nothing was queued, the packet one turns that into -1. A caller cannot share one check
    // between them.
    EXPECT_EQ(Ryts::send(connecting, data, 0), -1);  // the flat call queued nothing
    EXPECT_EQ(Ryts::send(connecting, "x", 1, 0), 0);
}

TEST(Ryts, VersionIdentityAndStubs) {
    char buf[16];
    // The fill shows whether a refused call wrote to the buffer. "1.0.0" needs six bytes with its
    // terminator, yet 8 is refused and 9 accepted, so the limit is stricter than the text
    // requires. The result 5 leaves the terminator out.
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(Ryts::getVersion(buf, 9), 5);
    EXPECT_STREQ(buf, "1.0.0");
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(Ryts::getVersion(buf, 8), -1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(Ryts::getsockidbase(), 0x10000000);
    EXPECT_EQ(Ryts::getlasterror_code(), 0);
    EXPECT_STREQ(Ryts::getlasterror_desc(), "OK");
    Ryts::attachPrint(nullptr);  // attaches nothing
}

TEST_F(RytsPair, OptionsMapOntoTheLibrarysOptions) {
    int fd = Ryts::socket(AF_INET, SOCK_DGRAM, 0);
    int v = 1344;  // counts the IP and UDP headers
    ASSERT_EQ(Ryts::setsockopt(fd, 0, Ryts::RYTS_MSS, &v, 4), 0);
    // The set takes off 20 bytes of IP and 8 of UDP header: 1344 - 28 = 1316. The get does not add
    // them back, so a value read here is not the value that was set.
    int out = 0, len = 0;
    EXPECT_EQ(Ryts::getsockopt(fd, 0, Ryts::RYTS_MSS, &out, &len), 0);
    EXPECT_EQ(out, 1316);  // as the library keeps it
    EXPECT_EQ(len, 4);
    int flat = 0, flatLen = 4;
    EXPECT_EQ(nolt_getsockopt(fd, 0, 5, &flat, &flatLen), 0);
    EXPECT_EQ(flat, 1316);
    v = 200000;
    ASSERT_EQ(Ryts::setsockopt(fd, 0, Ryts::RYTS_RCVBUF, &v, 4), 0);
    out = 0, len = 0;
    EXPECT_EQ(Ryts::getsockopt(fd, 0, Ryts::RYTS_RCVBUF, &out, &len), 0);  // the receive bytes
    EXPECT_EQ(out, 200000);
    EXPECT_EQ(len, 4);
    v = 1;
    ASSERT_EQ(Ryts::setsockopt(fd, 0, Ryts::RYTS_RENDEZVOUS, &v, 4), 0);
    out = 0, len = 0;
    EXPECT_EQ(Ryts::getsockopt(fd, 0, Ryts::RYTS_RENDEZVOUS, &out, &len), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(Ryts::setsockopt(fd, 0, Ryts::RYTS_LINK_PRIORITY, &v, 4), 0);
    // This error differs from the -1 that a read of the data priority gives.
    EXPECT_EQ(Ryts::getsockopt(fd, 0, Ryts::RYTS_LINK_PRIORITY, &out, &len), -1002);
    // Data priority takes a single byte, unlike the int options above. It cannot be read back, so
    // the log line is the proof that the value arrived.
    unsigned char on = 1;
    EXPECT_EQ(Ryts::setsockopt(fd, 0, Ryts::RYTS_DATA_PRIORITY, &on, 1), 0);
    EXPECT_TRUE(logs.has(3, " connection set data priority[1].\n"));
}

TEST_F(RytsPair, EpollWaitPutsTheNoltfdFirst) {
    connectPair();
    int eid = Ryts::epoll_create();
    ASSERT_GE(eid, 0);
    // A connected socket with an empty send buffer is writable at once, so the wait reports it
    // without any traffic.
    const int out = NOLT_EPOLL_OUT;
    ASSERT_EQ(Ryts::epoll_add_usock(eid, a, &out), 0);
    EXPECT_EQ(Ryts::epoll_add_usock(eid, b, nullptr), -1003);
    Ryts::tagRytsPollEvents got[4] = {};
    ASSERT_EQ(Ryts::epoll_wait(eid, got, 4, 1000), 1);
    EXPECT_EQ(got[0].fd, a);
    EXPECT_EQ(got[0].events, NOLT_EPOLL_OUT);
    // Nothing was sent to a, so after the switch to input the same socket has nothing to report,
    // and a time-out of 0 returns immediately.
    const int in = NOLT_EPOLL_IN;
    EXPECT_EQ(Ryts::epoll_modify_usock(eid, a, &in), 0);
    EXPECT_EQ(Ryts::epoll_wait(eid, got, 4, 0), 0);
    EXPECT_EQ(Ryts::epoll_remove_usock(eid, a), 0);
    EXPECT_EQ(Ryts::epoll_release(eid), 0);
}

// A time-out beyond int is clamped, not cut: 2^32 + 1 ms cut to int would
// wait 1 ms, and -2^32 + 5 would wait 5 ms; clamped, both wait for the notify.
TEST_F(RytsPair, EpollWaitClampsItsTimeOutIntoInt) {
    for (long long timeout : {(1ll << 32) + 1, -(1ll << 32) + 5}) {
        int eid = Ryts::epoll_create();
        ASSERT_GE(eid, 0);
        std::atomic<bool> notified{false};
        // The flag is set before the notify, so a wait ended by the notify finds it true. The 300
        // ms are far longer than the 1 or 5 ms of a cut time-out, which would return while it is
        // still false.
        std::thread notifier([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            notified = true;
            nolt_epoll_notify(eid);
        });
        Ryts::tagRytsPollEvents got[2];
        EXPECT_EQ(Ryts::epoll_wait(eid, got, 2, timeout), 0) << timeout;
        EXPECT_TRUE(notified.load()) << timeout;  // it did not return before the notify
        // Joined before the release, so the notify cannot reach an epoll id that is already gone.
        notifier.join();
        EXPECT_EQ(Ryts::epoll_release(eid), 0);
    }
}

// The clock table holds a plain function pointer, which cannot capture anything, so the fake time
// has to be a global.
uint64_t g_fakeMs = 0;
uint64_t fakeMs() { return g_fakeMs; }

// Packet counts since the previous read; seconds since the first perfmon.
TEST_F(RytsPair, PerfmonCountsSinceThePreviousRead) {
    connectPair();
    std::vector<char> payload(13000, 'p');  // ten packets of 1300 bytes
    ASSERT_EQ(Ryts::send(a, payload.data(), 13000, 0), 13000);
    std::vector<char> buf(20000);
    size_t got = 0;
    ASSERT_TRUE(eventually([&] {
        // A receive may return part of the data or an error, so only positive results are added
        // until all 13000 bytes are in.
        int n = Ryts::recv(b, buf.data(), static_cast<int>(buf.size()), 0);
        got += n > 0 ? static_cast<size_t>(n) : 0;
        return got == 13000;
    }));
    // The clock is swapped after the delivery, because from here on time moves only when the test
    // moves it. The value is set before the function that returns it is installed.
    g_fakeMs = 50000;
    nolt_clock_table.ms = fakeMs;
    Ryts::CPerfMon mon;
    // The fill makes sure that the zeros expected below were really written, while the 77 must
    // survive as it is.
    memset(&mon, 0x55, sizeof(mon));
    mon.untouched = 77;
    ASSERT_EQ(Ryts::perfmon(a, &mon, true), 0);
    EXPECT_EQ(mon.seconds, 0);
    // Sent packets include the repeated ones: with two resends the count is 12, not 10.
    EXPECT_EQ(mon.packetsSent, 10 + mon.packetsRetransmitted);
    EXPECT_EQ(mon.packetsSentAgain, mon.packetsSent);
    EXPECT_EQ(mon.zero2, 0);
    EXPECT_EQ(mon.zero7, 0);
    EXPECT_EQ(mon.untouched, 77);
    EXPECT_GT(mon.sendRateKbps, 0.0);
    const int64_t resentBefore = mon.packetsRetransmitted;
    // 3500 ms are reported as 3, since the seconds are cut, not rounded.
    g_fakeMs += 3500;
    ASSERT_EQ(Ryts::perfmon(a, &mon, false), 0);
    EXPECT_EQ(mon.seconds, 3);
    // Nothing new since the previous read but the copies a loaded machine
    // made it send again (the acknowledgements came late).
    EXPECT_EQ(mon.packetsSent, mon.packetsRetransmitted);
    const int64_t resent = resentBefore + mon.packetsRetransmitted;
    // b counts every data packet it got, copies sent again among them; the
    // clock stands now, so no further copy goes.
    int64_t received = 0;
    // Each read starts a new interval, so the parts are added up: 6 and then 4 make 10. A failed
    // read ends the poll, and the check of the sum afterwards then reports it.
    ASSERT_TRUE(eventually([&] {
        if (Ryts::perfmon(b, &mon, false) != 0) return true;
        EXPECT_EQ(mon.packetsReceivedAgain, mon.packetsReceived);
        received += mon.packetsReceived;
        return received >= 10 + resent;
    }));
    EXPECT_EQ(received, 10 + resent);
    EXPECT_EQ(Ryts::perfmon(b, &mon, false), 0);
    EXPECT_EQ(mon.packetsReceived, 0);
    mon.seconds = 1234;
    EXPECT_EQ(Ryts::perfmon(0x10000000, &mon, false), -1);
    EXPECT_EQ(mon.seconds, 1234);  // left as it was
    EXPECT_EQ(Ryts::perfmon(a, nullptr, false), -1);
    // The clock table is shared by the whole process; left in place, the frozen clock would stop
    // the timers of later tests.
    nolt_clock_reset();
}

}  // namespace
