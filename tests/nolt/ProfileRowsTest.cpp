// The older revision's differences, end to end through the flat interface
// and real sockets, against its internal library (the clock can be
// injected). Rows already covered where their module is tested: the checks
// before the start (FlatInterfaceTest), routing by destination first and the
// unknown handshake types (EngineThreadTest), recv while connecting and the
// 5 s handshake deadline (EngineThreadTest), the parser's log lines
// (PacketTest).
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NoltLogCollector.h"
#include "NoltFakeClock.h"
#include "NoltLibraryFixture.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "UdpRelay.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_epoll.h"
#include "core/nolt_iopool.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "eventually.h"
#include "nolt/nolt.h"

namespace {

using testsupport::eventually;

struct NoltOlderRevision : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(nolt_profile()->is_pellix_build);
        nolt_init_config_t config{};
        config.thread_count = 1;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    void TearDown() override {
        while (nolt_deinitialization() == 0) {
        }
    }
    // A socket on 127.0.0.1 opened without handshake towards `peer`.
    static int opened(const sockaddr_in &peer, sockaddr_in *local) {
        int fd = nolttest::LibraryFixture::bound(local);
        nolttest::openWithoutHandshake(fd, peer, 0x10000099);
        return fd;
    }
};

TEST_F(NoltOlderRevision, OptionsFifteenAndSixteenAreUnknown) {
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    int v = 5;
    EXPECT_EQ(nolt_setsockopt(fd, 0, 15, &v, sizeof(v)), -1002);  // FEC
    EXPECT_EQ(nolt_setsockopt(fd, 0, 16, &v, sizeof(v)), -1002);  // connect time-out
    v = 0;
    EXPECT_EQ(nolt_setsockopt(fd, 0, 16, &v, sizeof(v)), -1002);  // not -1003: the option does not exist
}

// A control packet whose extension reaches past the datagram: the fatal
// line names its type, and the packet goes no further than the parser.
TEST_F(NoltOlderRevision, AnOverlongExtensionIsLoggedWithItsTypeNameAndDropped) {
    nolttest::LogCollector log;
    noltpeer::RawUdpPeer peer("127.0.0.1");
    sockaddr_in local{};
    int fd = opened(peer.address(), &local);
    nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    const uint32_t dst = static_cast<uint32_t>(fd);
    struct Row {
        int type;
        const char *name;
    } rows[] = {{noltpeer::KeepAlive, "keep_alive"}, {noltpeer::Nak, "NAK"},   {noltpeer::Ack2, "ACK2"},
                {12, "pong"},                        {13, "unkown type"},      {0x7FFF, "reserve"}};
    for (const Row &r : rows) {
        noltpeer::Bytes bytes = noltpeer::control(2, dst, r.type, 0, 0, {});
        bytes[7] |= 1;      // an extension follows the header
        bytes.resize(20);
        bytes[17] = 40;     // of 40 bytes, in a 20-byte datagram
        uint64_t before = conn->bufmgnt->datagrams;
        ASSERT_TRUE(peer.sendTo(bytes, local));
        ASSERT_TRUE(peer.sendTo(noltpeer::control(2, dst, noltpeer::KeepAlive, 0, 0, {}), local));  // marker
        EXPECT_TRUE(eventually([&] { return conn->bufmgnt->datagrams >= before + 2; })) << r.name;
        EXPECT_TRUE(log.has(0, "----- internal_strerror  ----> ctrl " + std::string(r.name) +
                                   " len:20, has ext length:40\n"))
            << r.name;
    }
    // Refused by the parser: nothing reached the transfer manager.
    EXPECT_EQ(log.countExact(2, " nolt_pkt_deserialize_v2 length error, hlen:56, pkt:20\n"), std::size(rows));
    EXPECT_FALSE(log.hasAny("recv unkown ctrl msg"));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTED);
    nolt_connection_put(conn);
}

// The classic handshake between two sockets of this build: the established
// line carries the revision and prints the data-priority flag twice; a
// second connect answers -1004.
TEST_F(NoltOlderRevision, EstablishedLineAndConnectStateAnswer) {
    nolttest::LogCollector log;
    sockaddr_in serverAddr{}, clientAddr{};
    int listener = nolttest::LibraryFixture::bound(&serverAddr);
    ASSERT_EQ(nolt_listen(listener, 4), 0);
    int client = nolttest::LibraryFixture::bound(&clientAddr);
    ASSERT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&serverAddr), 16), 0);
    EXPECT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&serverAddr), 16), -1004);  // connecting
    EXPECT_GE(nolttest::LibraryFixture::acceptOne(listener), 0);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(client) == NOLT_STATUS_CONNECTED; }));
    EXPECT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&serverAddr), 16), -1004);  // connected
    EXPECT_TRUE(eventually([&] { return log.has(2, " SVNVERSION:2209569 handshake use:"); }));
    bool bothFlags = false;
    for (const nolttest::LogLine &line : log.lines()) {
        if (line.text.find("SVNVERSION:2209569") != std::string::npos)
            bothFlags = bothFlags || line.text.find("us capability:0, enable:0 sndbuf:") != std::string::npos;
    }
    EXPECT_TRUE(bothFlags);
    EXPECT_FALSE(log.hasAny("0RTT:"));
}

// A handshake round-trip sample counts only below 1 s, and only for the
// connection's own estimate: the transfer manager keeps its initial RTT.
TEST_F(NoltOlderRevision, HandshakeRttSamplesStayWithTheConnection) {
    nolttest::FakeClock clock(50000000);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    sockaddr_in local{};
    int fd = opened(peer.address(), &local);
    nolttest::ConnRef conn(fd);
    ASSERT_TRUE(conn);
    const uint32_t transferRtt = conn->bufmgnt->sk.rtt;
    conn->hs_rtt = 0;
    nolt_conn_rtt_sample(conn.operator->(), static_cast<uint32_t>(nolttest::FakeClock::now() - 1000000));
    EXPECT_EQ(conn->hs_rtt, 0u);  // 1 s: not below the bound
    nolt_conn_rtt_sample(conn.operator->(), static_cast<uint32_t>(nolttest::FakeClock::now() - 999999));
    EXPECT_EQ(conn->hs_rtt, 999999u);
    EXPECT_EQ(conn->bufmgnt->sk.rtt, transferRtt);
}

// The same on a clock the test moves; the library starts after the clock
// is replaced, so its timers follow it.
struct NoltOlderRevisionOnItsClock : NoltOlderRevision {
    nolttest::FakeClock clock{1000000};  // replaced before SetUp starts the library
    nolttest::LogCollector log;
};

// True once the blocking connect of `conn` waits: its private epoll set
// has gone to sleep, so the wait took its start from the clock.
bool connectWaits(const nolttest::ConnRef &conn) {
    nolt_epoll_binding_t *binding = conn->epoll_binding;
    // The set is released only after the binding left it, under this lock.
    nolt_lock_guard guard(binding->lock);
    return binding->epoll != nullptr && binding->epoll->sleeps.load() > 0;
}

// Runs `call`, a blocking connect of `fd`, while another thread moves the
// injected clock on in 100 ms steps, up to `untilMs` past where it stood,
// where it stands until the call has returned. The clock starts only once
// the connect waits, and each step waits for the receive thread's wheel to
// tick at it: a call or a receive thread starved on a loaded machine sees
// the clock stand meanwhile, never pass a deadline the case does not mean to
// reach. The call's answer; `*stood` is set when either side stopped
// moving (the clock is then let go far ahead so the call returns).
template <class Call>
int whileTimePasses(nolttest::FakeClock &clock, int fd, uint64_t untilMs, bool *stood, Call call) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
        nolttest::ConnRef conn(fd);
        bool moving = conn && eventually([&] { return done.load() || connectWaits(conn); });
        const uint64_t end = clock.now() + untilMs * 1000;
        while (moving && !done.load() && clock.now() < end) {
            nolt_ioreciver_t *receiver = conn->engine->receiver;
            const uint64_t ticks = receiver->ticks.load();
            clock.advance(100000);
            moving = eventually([&] { return done.load() || receiver->ticks.load() > ticks; });
        }
        if (!moving) {
            *stood = true;
            clock.advance(60000000);
        }
    });
    int rc = call();
    done = true;
    mover.join();
    return rc;
}

// The blocking connect waits on a private epoll set: the 5 s handshake
// deadline ends a 10 s wait with ERR (-1004); a 2 s wait ends first (-2012).
// The clock goes past the deadline that should end each wait and short of
// the other.
TEST_F(NoltOlderRevisionOnItsClock, BlockingConnectTowardsASilentPeer) {
    noltpeer::RawUdpPeer silent("127.0.0.1");
    sockaddr_in to = silent.address();
    bool stood = false;
    int late = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(whileTimePasses(clock, late, 7000, &stood,
                              [&] { return nolt_connect_block(late, reinterpret_cast<sockaddr *>(&to), 16, 10000); }),
              -1004);
    EXPECT_FALSE(stood) << "the connect never waited, or the receive thread stopped ticking";
    EXPECT_EQ(nolt_getsockstatus(late), NOLT_STATUS_HS_TIMEOUT);
    // The receive thread writes the line after it wakes the connect.
    EXPECT_TRUE(eventually([&] { return log.has(1, " connection handshake timeout, close now.\n"); }));
    int early = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(whileTimePasses(clock, early, 3000, &stood,
                              [&] { return nolt_connect_block(early, reinterpret_cast<sockaddr *>(&to), 16, 2000); }),
              -2012);
    EXPECT_FALSE(stood) << "the connect never waited, or the receive thread stopped ticking";
    EXPECT_EQ(nolt_getsockstatus(early), NOLT_STATUS_CONNECTING);
    int badLength = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(nolt_connect_block(badLength, reinterpret_cast<sockaddr *>(&to), 15, 2000), -1003);
}

// Path-MTU discovery through a relay that drops datagrams above 1400 bytes
// (payloads above 1384): the older search (the limit 1456 first, then
// halving towards the smallest failed size, 1 s between probes, done at
// 99 %) settles within 1 % below the smallest failed size and never above
// what passes. The library's clock runs four times as fast as the test's.
TEST_F(NoltOlderRevisionOnItsClock, PathMtuSettlesJustBelowWhatThePathDrops) {
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            clock.advance(4000);
        }
    });
    sockaddr_in la{}, lb{};
    int a = nolttest::LibraryFixture::bound(&la), b = nolttest::LibraryFixture::bound(&lb);
    struct {
        int32_t enable;
        int32_t packets;  // the older revision reads the whole word
    } pmtu = {1, 30};
    ASSERT_EQ(nolt_setsockopt(a, 0, 12, &pmtu, sizeof(pmtu)), 0);
    EXPECT_FALSE(log.hasAny("set sockopt dplpmtud"));  // nothing logged on success
    noltpeer::Impairment imp;
    imp.maxDatagram = 1400;
    noltpeer::UdpRelay relay(la, lb, imp);
    nolttest::openWithoutHandshake(a, relay.sideA(), b);
    nolttest::openWithoutHandshake(b, relay.sideB(), a);
    EXPECT_TRUE(nolttest::transferBothWays(a, b, 60000));  // enough data packets to probe
    ASSERT_TRUE(eventually([&] { return log.hasAny("finish search, mtu probe switch state search to search complete"); }));
    // The search ends one probe interval after the third probe of its last
    // maximum went out, on the library's clock, which runs on whether or not
    // the relay's thread has had a CPU since: the counts below are read once
    // the relay has seen that third probe (every earlier probe came before it).
    unsigned lastMaximum = 0;
    for (const nolttest::LogLine &line : log.lines()) {
        size_t at = line.text.find("max_plpmtu:");
        if (at != std::string::npos) sscanf(line.text.c_str() + at, "max_plpmtu:%u", &lastMaximum);
    }
    ASSERT_GT(lastMaximum, 0u);
    ASSERT_TRUE(eventually([&] { return relay.countFrom(true, 16 + lastMaximum) >= 3; }))
        << "the relay never saw the third probe of " << lastMaximum << " bytes";
    int mss = 0;
    ASSERT_EQ(nolt_get_actualMSS(a, &mss), 0);
    // Probes are the datagrams above the data size (1316); a size tried
    // three times without an answer failed. Besides the path's limit, a probe
    // whose size is not a multiple of 4 fails too: the peer refuses a control
    // packet of such a length, and the older search's halving steps give many.
    std::set<size_t> taken;
    for (const nolttest::LogLine &line : log.lines()) {
        unsigned size = 0;
        size_t at = line.text.find("update mtu to ");
        if (at != std::string::npos && sscanf(line.text.c_str() + at, "update mtu to %u", &size) == 1) taken.insert(16 + size);
    }
    size_t smallestFailed = 0;
    for (auto [size, count] : relay.sizesFrom(true)) {
        if (size > 1316 && count == 3 && taken.count(size) == 0 && (smallestFailed == 0 || size < smallestFailed))
            smallestFailed = size;
    }
    // What the search did, for a failure: the probes the relay saw and the search's lines.
    std::string seen = "probes (datagram bytes x times):";
    for (auto [size, count] : relay.sizesFrom(true)) {
        if (size > 1316) seen += " " + std::to_string(size) + "x" + std::to_string(count);
    }
    for (const nolttest::LogLine &line : log.lines()) {
        if (line.text.find("mtu") != std::string::npos) seen += "\n  " + line.text;
    }
    ASSERT_GT(smallestFailed, 0u) << seen;
    const int smallestFailedPayload = static_cast<int>(smallestFailed) - 16;
    EXPECT_LE(mss, 1384) << seen;
    EXPECT_GE(mss, smallestFailedPayload * 99 / 100) << seen;
    EXPECT_EQ(relay.countFrom(true, 16 + 1456), 3u);  // the limit first, three times
    EXPECT_TRUE(nolttest::transferBothWays(a, b, 2u << 20));
    stop = true;
    driver.join();
    nolt_close(a);
    nolt_close(b);
}

// Released while another thread waits on it: the wait ends with 0 and the
// release returns once the waiter has left (a mended difference: the older
// revision freed the set at once).
TEST_F(NoltOlderRevision, AReleaseDuringAWaitIsSafe) {
    for (int waiters : {1, 2}) {
        int eid = nolt_epoll_create();
        ASSERT_GE(eid, 0);
        std::atomic<int> inside{0}, results{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < waiters; ++i) {
            threads.emplace_back([&] {
                nolt_epoll_event_t events[4];
                ++inside;
                results += nolt_epoll_wait(eid, events, 4, 5000) == 0 ? 1 : 0;
            });
        }
        ASSERT_TRUE(eventually([&] { return inside.load() == waiters; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // inside the wait
        EXPECT_EQ(nolt_epoll_release(eid), 0);
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(results.load(), waiters);
        EXPECT_EQ(nolt_epoll_release(eid), -3001);
    }
}

}  // namespace
