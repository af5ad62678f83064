// The rendezvous handshakes when the final packet comes late. The side that
// completes on the peer's answer may send at once, and its first data can
// reach the peer before the final packet does (the final overtaken on the
// way, or lost and sent again for the peer's repeated answer). The peer,
// still connecting, drops that data; the sender must resend it and the peer
// read it once it completes, in every handshake form, also when the peer
// sends data of its own. The relay between the two fixes the roles (the
// answering side's openings are dropped) and the order; the library's clock
// follows the traffic, so a resend time-out is never judged by a thread that
// waited for a CPU.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NoltDrivenClock.h"
#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltWire.h"
#include "UdpRelay.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "socket/nolt_socket.h"

namespace {

using noltpeer::Verdict;
using nolttest::DrivenClock;
using nolttest::eventually;

enum class Form { Classic, P2pMainLink, P2pSubLink };
enum class Order { FinalOvertaken, FinalLost };

struct OrderCase {
    const char *name;
    Form form;
    Order order;
    size_t bytes;    // what the completed side sends in one call (16: a Resume frame)
    bool peerSends;  // the late side sends as soon as it completes
};

int setInt(int fd, int option, int v) { return nolt_setsockopt(fd, 0, option, &v, sizeof(v)); }

int setLinkIds(int fd, uint32_t srcid, uint32_t dstid) {
    uint32_t ids[2] = {srcid, dstid};
    return nolt_setsockopt(fd, 0, 9, ids, sizeof(ids));
}

std::vector<char> pattern(size_t n, int seed) {
    std::vector<char> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 + seed * 7 + (i >> 9));
    return out;
}

// Every datagram the transfer managers send, counted for the clock.
int countedSend(nolt_connection_t *conn, const void *data, int len) {
    nolt_lock_guard guard(conn->path_lock);
    nolt_socket_t *socket = conn->engine->socket;
    int sent = conn->peer.addrlen > 0 ? nolt_socket_sendto(socket, data, len, 0, &conn->peer.sa.sa, conn->peer.addrlen)
                                      : nolt_socket_send(socket, data, len, 0);
    DrivenClock::sent();
    return sent;
}

// The rendezvous request type of a handshake datagram, or 1 for any other.
int requestType(const uint8_t *p, size_t n) {
    noltpeer::Decoded d = noltpeer::decode(noltpeer::Bytes(p, p + n));
    if (!d.ok || !d.ctrl || (d.type != noltpeer::Handshake && d.type != noltpeer::HandshakeP2p)) return 1;
    return static_cast<int32_t>(noltpeer::bodyWord(d, 5));
}

struct RendezvousLateFinal : ::testing::TestWithParam<OrderCase> {
    DrivenClock clock;  // before the library starts: its timers follow it
    nolttest::LogCollector log;
    void SetUp() override {
        nolt_conn_send_hook = countedSend;
        nolt_init_config_t config{};
        config.thread_count = 1;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    void TearDown() override {
        clock.release();
        EXPECT_EQ(nolt_deinitialization(), 0);
        nolt_conn_send_hook = nullptr;
    }
    // Reads `want` bytes from fd into got as the tunnel's channel reads (a
    // peek at the next packet, then its take); false once `limitUs` of
    // library time went by first (real time bounds only a clock that stands).
    static bool readAll(int fd, size_t want, std::vector<char> &got, uint64_t limitUs) {
        const uint64_t start = nolt_now_us();
        testsupport::ProgressWatch watch;
        std::vector<char> buf(2048);
        while (got.size() < want) {
            int n = nolt_recv(fd, buf.data(), static_cast<int>(buf.size()), 2);
            if (n > 0) {
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                EXPECT_EQ(nolt_recv(fd, buf.data(), static_cast<int>(buf.size()), 1), n);
                continue;
            }
            const uint64_t now = nolt_now_us();
            if (now - start > limitUs || watch.stalled(now)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static std::string figures(int fd) {
        nolt_traceinfo_t t{};
        nolt_get_traceinfo(fd, &t);
        return "socket " + std::to_string(fd) + ": state " + std::to_string(nolt_getsockstatus(fd)) + ", sent " +
               std::to_string(t.data_sent) + " resent " + std::to_string(t.data_retransmitted) + " received " +
               std::to_string(t.data_received) + " in flight " + std::to_string(t.in_flight) + " rto " +
               std::to_string(t.rto_ms) + " ms; library time " + std::to_string(nolt_now_us()) + " us";
    }
};

TEST_P(RendezvousLateFinal, DataTheLatePeerDroppedIsResentAndRead) {
    const OrderCase &c = GetParam();
    sockaddr_in la{}, lb{};
    int a = nolttest::LibraryFixture::bound(&la), b = nolttest::LibraryFixture::bound(&lb);
    for (int fd : {a, b}) ASSERT_EQ(setInt(fd, 3, 1), 0);
    if (c.form == Form::P2pMainLink) {
        // The tunnel's P2P leg: the main link's ids on both ends.
        ASSERT_EQ(setLinkIds(a, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
        ASSERT_EQ(setLinkIds(b, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    } else if (c.form == Form::P2pSubLink) {
        ASSERT_EQ(setLinkIds(a, 0xA1, 0xB2), 0);
        ASSERT_EQ(setLinkIds(b, 0xB2, 0xA1), 0);
    }
    noltpeer::UdpRelay relay(la, lb, noltpeer::Impairment{});
    // Counted on the relay's thread.
    std::atomic<int> finalsHeld{0}, dataFromA{0};
    relay.setFilter([&](bool fromA, const uint8_t *p, size_t n) {
        if (n >= 16 && (p[4] & 0x80) == 0) {
            if (fromA) ++dataFromA;
            return Verdict::Pass;
        }
        const int type = requestType(p, n);
        // b only answers: a's opening draws b's answer, which completes a.
        if (!fromA && type == 0) return Verdict::Drop;
        if (fromA && type == -2 && dataFromA == 0) {
            ++finalsHeld;
            return c.order == Order::FinalOvertaken ? Verdict::Overtaken : Verdict::Drop;
        }
        return Verdict::Pass;
    });
    DrivenClock::Watch watch(clock, {a, b}, [&] { return relay.idle(); });
    sockaddr_in toA = relay.sideB(), toB = relay.sideA();
    ASSERT_EQ(nolt_connect(b, reinterpret_cast<sockaddr *>(&toA), 16), 0);
    ASSERT_EQ(nolt_connect(a, reinterpret_cast<sockaddr *>(&toB), 16), 0);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(a) == NOLT_STATUS_CONNECTED; })) << figures(a);

    const std::vector<char> ab = pattern(c.bytes, 1), ba = pattern(c.bytes, 2);
    size_t sent = 0;
    testsupport::ProgressWatch sending;
    while (sent < ab.size() && !sending.stalled(sent)) {
        int n = nolt_send(a, ab.data() + sent, static_cast<int>(ab.size() - sent), 0);
        ASSERT_GE(n, 0) << figures(a);
        sent += static_cast<size_t>(n);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sent, ab.size()) << figures(a);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(b) == NOLT_STATUS_CONNECTED; }))
        << figures(b) << "; finals held " << finalsHeld.load();
    ASSERT_GT(finalsHeld.load(), 0);
    // b was still connecting when a's first data came.
    EXPECT_TRUE(log.has(NOLT_LOG_ERROR, "[cid_" + std::to_string(b) + "_did_0] nolt_bufmgnt_recv_logic error"));
    if (c.peerSends) {
        ASSERT_EQ(nolt_send(b, ba.data(), static_cast<int>(ba.size()), 0), static_cast<int>(ba.size()));
    }

    // 30 s of library time: far beyond every resend time-out, within the
    // 60 s after which a silent peer breaks the connection.
    const uint64_t kLimitUs = 30000000;
    std::vector<char> atB, atA;
    EXPECT_TRUE(readAll(b, ab.size(), atB, kLimitUs))
        << atB.size() << " of " << ab.size() << " read; " << figures(a) << "; " << figures(b);
    EXPECT_TRUE(atB == ab);
    if (c.peerSends) {
        EXPECT_TRUE(readAll(a, ba.size(), atA, kLimitUs))
            << atA.size() << " of " << ba.size() << " read; " << figures(b) << "; " << figures(a);
        EXPECT_TRUE(atA == ba);
    }
    nolt_close(a);
    nolt_close(b);
}

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Orders, RendezvousLateFinal,
    ::testing::Values(OrderCase{"classic_overtaken", Form::Classic, Order::FinalOvertaken, 16, false},
                      OrderCase{"classic_lost", Form::Classic, Order::FinalLost, 16, false},
                      OrderCase{"main_link_overtaken", Form::P2pMainLink, Order::FinalOvertaken, 16, false},
                      OrderCase{"main_link_lost", Form::P2pMainLink, Order::FinalLost, 16, false},
                      OrderCase{"main_link_overtaken_both_send", Form::P2pMainLink, Order::FinalOvertaken, 16, true},
                      OrderCase{"main_link_lost_both_send", Form::P2pMainLink, Order::FinalLost, 16, true},
                      OrderCase{"main_link_lost_many_packets", Form::P2pMainLink, Order::FinalLost, 200000, true},
                      OrderCase{"sub_link_overtaken", Form::P2pSubLink, Order::FinalOvertaken, 16, false},
                      OrderCase{"sub_link_lost_both_send", Form::P2pSubLink, Order::FinalLost, 16, true}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

}  // namespace
