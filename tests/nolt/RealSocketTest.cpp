// The transfer manager with the library's threads on real sockets: two
// connections on 127.0.0.1 through the impairment relay move data both
// ways, byte-exact.
#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "NoltPump.h"
#include "NoltSocketPair.h"
#include "RawUdpPeer.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_united.h"
#include "UdpRelay.h"
#include "nolt/nolt.h"
#include "platform/datagram_batch.h"

namespace {

using nolttest::loopback;

using nolttest::Side;
using nolttest::bound;
using nolttest::openPair;
using nolttest::openWithoutHandshake;
using nolttest::startLibrary;

// The transfer with segmentation offload and receive coalescing and with the
// plain batched calls the switch forces; through the impairment relay
// (which reads and sends single datagrams) and straight between the two
// sockets (where a receiver reads the sender's runs coalesced).
struct TransferCase {
    const char *name;
    bool throughRelay;
    bool offload;
};

class NoltRealTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(NoltRealTransfer, TwentyMegabytesEachWayArriveByteExact) {
    const TransferCase &c = GetParam();
    bool offloadWas = vxplat::udpOffloadAllowed();
    vxplat::setUdpOffloadAllowed(c.offload);
    nolttest::LogCollector logs;
    ASSERT_EQ(startLibrary(2), 0);
    Side a = bound(), b = bound();
    noltpeer::Impairment imp;
    imp.loss = 0.02;
    imp.duplicate = 0.01;
    imp.reorder = 0.01;
    imp.seed = 3;
    noltpeer::UdpRelay relay(a.local, b.local, imp);
    openWithoutHandshake(a.fd, c.throughRelay ? relay.sideA() : b.local, b.fd);
    openWithoutHandshake(b.fd, c.throughRelay ? relay.sideB() : a.local, a.fd);
    vxplat::UdpOffloadFigures before = vxplat::udpOffloadFigures();
    const size_t kTotal = 20u << 20;
    EXPECT_TRUE(nolttest::transferBothWays(a.fd, b.fd, kTotal));
    vxplat::UdpOffloadFigures after = vxplat::udpOffloadFigures();
    if (c.throughRelay) {
        EXPECT_GT(relay.dropped(), 0u);
    }
    EXPECT_EQ(nolt_getsockstatus(a.fd), NOLT_STATUS_CONNECTED);
    uint64_t offloaded = after.offloadedRuns - before.offloadedRuns;
    uint64_t coalesced = after.coalescedReads - before.coalescedReads;
    if (!c.offload) {
        EXPECT_EQ(offloaded + coalesced, 0u);
    }
    if (c.offload && vxplat::udpSegmentationOffered()) {
        EXPECT_GT(offloaded, 0u);
        if (!c.throughRelay) {
            EXPECT_GT(coalesced, 0u);
        }
    }
    relay.stop();
    nolt_close(a.fd);
    nolt_close(b.fd);
    EXPECT_EQ(nolt_deinitialization(), 0);
    vxplat::setUdpOffloadAllowed(offloadWas);
}

INSTANTIATE_TEST_SUITE_P(PathsAndOffload, NoltRealTransfer,
                         ::testing::Values(TransferCase{"relay_offload", true, true},
                                           TransferCase{"relay_plain", true, false},
                                           TransferCase{"direct_offload", false, true},
                                           TransferCase{"direct_plain", false, false}),
                         [](const ::testing::TestParamInfo<TransferCase> &info) { return std::string(info.param.name); });

// Two links from one host to another, one of the high class. While the high
// link has data it has not sent or must resend, the low-class link sends no
// data; it catches up once the high link has sent its last packet.
TEST(NoltRealSockets, ALowClassLinkWaitsWhileTheHighClassLinkHasDataToSend) {
    nolttest::LogCollector logs;
    ASSERT_EQ(startLibrary(2), 0);
    // The senders see the receivers' host as 127.0.0.2, the receivers see
    // 127.0.0.1: one group, on the sending side only, as between two machines.
    const uint32_t kSenderHost = INADDR_LOOPBACK, kReceiverHost = INADDR_LOOPBACK + 1;
    Side highFrom = bound(kSenderHost), highTo = bound(kReceiverHost);
    Side lowFrom = bound(kSenderHost), lowTo = bound(kReceiverHost);
    noltpeer::UdpRelay relay(highFrom.local, highTo.local, noltpeer::Impairment{}, kReceiverHost, kSenderHost);
    // A send buffer far larger than the 256-packet window, so the high link
    // keeps unsent data while nothing is acknowledged.
    int high = 1, low = 0, highSndbuf = 4096 * 1316;
    ASSERT_EQ(nolt_setsockopt(highFrom.fd, 0, 1, &highSndbuf, sizeof(highSndbuf)), 0);
    ASSERT_EQ(nolt_setsockopt(highFrom.fd, 0, 4, &high, sizeof(high)), 0);
    ASSERT_EQ(nolt_setsockopt(lowFrom.fd, 0, 4, &low, sizeof(low)), 0);
    relay.setBlocked(true);
    openWithoutHandshake(highFrom.fd, relay.sideA(), highTo.fd);
    openWithoutHandshake(highTo.fd, relay.sideB(), highFrom.fd);
    openWithoutHandshake(lowFrom.fd, lowTo.local, lowTo.fd);
    openWithoutHandshake(lowTo.fd, lowFrom.local, lowFrom.fd);

    const size_t kHighTotal = 2u << 20, kLowTotal = 1u << 20;
    nolttest::TransferWay highDir(highFrom.fd, highTo.fd, 7, kHighTotal), lowDir(lowFrom.fd, lowTo.fd, 8, kLowTotal);
    auto pumpFor = [&](std::chrono::milliseconds span, bool withLow, bool untilDone) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            if (untilDone && highDir.received == kHighTotal && lowDir.received == kLowTotal) return;
            bool moved = highDir.pump();
            if (withLow) moved = lowDir.pump() || moved;
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // The high link takes everything, fills its window into the cut path and
    // keeps the rest.
    for (int i = 0; i < 100 && highDir.sent < kHighTotal; ++i) pumpFor(std::chrono::milliseconds(100), false, false);
    ASSERT_EQ(highDir.sent, kHighTotal);
    // Past the first retransmission time-out, which marks the high link
    // active however the send passes fell between the pushes.
    pumpFor(std::chrono::milliseconds(1500), false, false);
    EXPECT_GT(relay.dropped(), 0u);
    // The low link takes data from its user (up to its own buffer) but sends
    // none of it.
    pumpFor(std::chrono::milliseconds(1500), true, false);
    EXPECT_GT(lowDir.sent, 0u);
    EXPECT_EQ(highDir.received, 0u);
    EXPECT_EQ(lowDir.received, 0u);
    EXPECT_EQ(nolt_getsockstatus(lowFrom.fd), NOLT_STATUS_CONNECTED);

    relay.setBlocked(false);
    pumpFor(std::chrono::seconds(60), true, true);
    EXPECT_EQ(highDir.received, kHighTotal);
    EXPECT_EQ(lowDir.received, kLowTotal);
    EXPECT_EQ(highDir.recvHash, highDir.sentHash);
    EXPECT_EQ(lowDir.recvHash, lowDir.sentHash);
    relay.stop();
    for (int fd : {highFrom.fd, highTo.fd, lowFrom.fd, lowTo.fd}) nolt_close(fd);
    EXPECT_EQ(nolt_deinitialization(), 0);
}

// A connection with nothing to send costs next to nothing: the send thread
// is not asked to look for data, and its timer sleeps through the receive
// thread's ticks until a duty (the keep-alive) is due. A tunnel keeps the
// sub channels of its ended sessions connected for minutes; visited and
// asked each tick, hundreds of them kept the library's threads busy.
TEST(NoltRealSockets, AnIdleConnectionsTicksDoNotWakeItsSender) {
    nolttest::LogCollector logs;
    ASSERT_EQ(startLibrary(1), 0);
    Side a, b;
    openPair(a, b);
    nolttest::TransferWay way(a.fd, b.fd, 5, 64 * 1024);
    for (int i = 0; i < 30000 && way.received < 64 * 1024; ++i)
        if (!way.pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(way.received, 64u * 1024);
    nolt_connection_t *conn = nolt_united_lookup(a.fd, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    // Everything acknowledged: nothing left for the sender, nothing in
    // flight (no acknowledgement of the peer's is still on its way).
    auto idle = [&] {
        nolt_lock_guard rx(conn->rx_lock);
        return !nolt_bufmgnt_wants_send(conn->bufmgnt) && nolt_bufmgnt_idle_until(conn->bufmgnt) != 0;
    };
    for (int i = 0; i < 30000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(idle());
    const uint32_t emptyBefore = conn->bufmgnt->stats.empty_sends.load();
    const uint32_t runsBefore = conn->timer_runs.load();
    // A quiet span of twenty 10 ms rounds (the receive thread now ticks
    // only when a timer is due, so ticks no longer measure it); neither
    // keep-alive is due within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(conn->bufmgnt->stats.empty_sends.load() - emptyBefore, 2u);
    EXPECT_LE(conn->timer_runs.load() - runsBefore, 3u);
    nolt_connection_put(conn);
    nolt_close(a.fd);
    nolt_close(b.fd);
    EXPECT_EQ(nolt_deinitialization(), 0);
}

// Options 1 (send buffer), 4 (link class) and 6 (free send-buffer bytes).
TEST(NoltRealSockets, SendBufferAndLinkClassOptions) {
    nolttest::LogCollector logs;
    ASSERT_EQ(startLibrary(1), 0);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    Side a = bound();
    int v = 4096 * 1316, out = 0, len = sizeof(int);
    short tiny = 1;
    EXPECT_EQ(nolt_setsockopt(a.fd, 0, 1, &tiny, sizeof(tiny)), -1003);
    EXPECT_EQ(nolt_setsockopt(a.fd, 0, 1, &v, sizeof(v)), 0);
    EXPECT_EQ(nolt_getsockopt(a.fd, 0, 1, &out, &len), 0);
    EXPECT_EQ(out, 4096 * 1316);
    v = 100;  // below one MSS: 0 packets, the capacity stays
    EXPECT_EQ(nolt_setsockopt(a.fd, 0, 1, &v, sizeof(v)), 0);
    v = 0;
    EXPECT_EQ(nolt_setsockopt(a.fd, 0, 1, &v, sizeof(v)), -1);
    v = 1;
    EXPECT_EQ(nolt_setsockopt(a.fd, 0, 4, &v, sizeof(v)), 0);
    EXPECT_EQ(nolt_setsockopt(a.fd, 0, 6, &v, sizeof(v)), -1002);
    openWithoutHandshake(a.fd, peer.address(), 0x10000099);
    len = sizeof(int);
    EXPECT_EQ(nolt_getsockopt(a.fd, 0, 6, &out, &len), 0);
    EXPECT_EQ(out, 4096 * (1316 - 16));  // the capacity of the first setting
    ASSERT_EQ(nolt_send(a.fd, "hello", 5, 8), 5);
    EXPECT_EQ(nolt_getsockopt(a.fd, 0, 6, &out, &len), 0);
    EXPECT_EQ(out, 4095 * (1316 - 16));
    nolt_close(a.fd);
    EXPECT_EQ(nolt_deinitialization(), 0);
}

// After a link migration the peer sees the connection's packets come from
// the new socket.
TEST(NoltRealSockets, AfterMigrationPacketsLeaveFromTheNewSocket) {
    nolttest::LogCollector logs;
    ASSERT_EQ(startLibrary(1), 0);
    noltpeer::RawUdpPeer peer("127.0.0.1");
    Side a = bound();
    openWithoutHandshake(a.fd, peer.address(), 0x10000099);
    // The first data leaves from the bound socket.
    ASSERT_EQ(nolt_send(a.fd, "hello", 5, 8), 5);
    // A quiet spell ends the search only when nothing at all arrives for a
    // long while: the send thread may be slow to run on a busy machine.
    auto sourceOf = [&](const std::string &payload) {
        noltpeer::Bytes d;
        sockaddr_in from{};
        for (int i = 0; i < 50 && peer.receive(d, 60000, &from); ++i) {
            if (std::string(d.begin(), d.end()).find(payload) != std::string::npos) return ntohs(from.sin_port);
        }
        return static_cast<uint16_t>(0);
    };
    EXPECT_EQ(sourceOf("hello"), ntohs(a.local.sin_port));
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in l = loopback();
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&l), sizeof(l)), 0);
    socklen_t len = sizeof(l);
    getsockname(udp, reinterpret_cast<sockaddr *>(&l), &len);
    sockaddr_in target = peer.address();
    ASSERT_EQ(nolt_link_migration(a.fd, udp, reinterpret_cast<sockaddr *>(&target), 16), 0);
    ASSERT_EQ(nolt_send(a.fd, "world", 5, 8), 5);
    EXPECT_EQ(sourceOf("world"), ntohs(l.sin_port));
    nolt_close(a.fd);
    EXPECT_EQ(nolt_deinitialization(), 0);
    close(udp);
}

}  // namespace
