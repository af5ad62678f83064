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
#include "NoltLibraryFixture.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "core/nolt_bufmgnt.h"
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

}  // namespace
