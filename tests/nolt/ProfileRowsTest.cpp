// The older revision's differences, end to end through the flat interface
// and real sockets, against its internal library (the clock can be
// injected). Rows already covered where their module is tested: the checks
// before the start (FlatInterfaceTest), routing by destination first and the
// unknown handshake types (EngineThreadTest), recv while connecting and the
// 5 s handshake deadline (EngineThreadTest), the parser's log lines
// (PacketTest).
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "NoltLogCollector.h"
#include "NoltFakeClock.h"
#include "NoltLibraryFixture.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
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

}  // namespace
