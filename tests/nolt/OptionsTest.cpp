// Connection options and the trace record, through the flat interface on
// connections of the running library.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "NoltLoopback.h"
#include "core/nolt_profile.h"
#include "nolt/nolt.h"

namespace {

// The record's layout is part of the binary interface, so a field that is moved, resized or
// inserted must stop the build rather than shift what callers read. The 8 bytes at 80 bring the
// rates to 88, and the reserved tail from 116 fills the record up to 200.
static_assert(sizeof(nolt_traceinfo_t) == 200, "the trace record is 200 bytes");
static_assert(offsetof(nolt_traceinfo_t, data_sent) == 0, "");
static_assert(offsetof(nolt_traceinfo_t, data_retransmitted) == 4, "");
static_assert(offsetof(nolt_traceinfo_t, ctrl_sent) == 8, "");
static_assert(offsetof(nolt_traceinfo_t, data_received) == 12, "");
static_assert(offsetof(nolt_traceinfo_t, ctrl_received) == 16, "");
static_assert(offsetof(nolt_traceinfo_t, rcvbuf_free_bytes) == 20, "");
static_assert(offsetof(nolt_traceinfo_t, sndbuf_free_bytes) == 24, "");
static_assert(offsetof(nolt_traceinfo_t, rcvbuf_bytes) == 28, "");
static_assert(offsetof(nolt_traceinfo_t, sndbuf_bytes) == 32, "");
static_assert(offsetof(nolt_traceinfo_t, in_flight) == 36, "");
static_assert(offsetof(nolt_traceinfo_t, nak_losses) == 40, "");
static_assert(offsetof(nolt_traceinfo_t, receiver_losses) == 44, "");
static_assert(offsetof(nolt_traceinfo_t, cwnd) == 48, "");
static_assert(offsetof(nolt_traceinfo_t, flow_window) == 52, "");
static_assert(offsetof(nolt_traceinfo_t, rtt_ms) == 56, "");
static_assert(offsetof(nolt_traceinfo_t, rto_ms) == 60, "");
static_assert(offsetof(nolt_traceinfo_t, bandwidth_kbps) == 64, "");
static_assert(offsetof(nolt_traceinfo_t, send_period_us) == 68, "");
static_assert(offsetof(nolt_traceinfo_t, bytes_sent) == 72, "");
static_assert(offsetof(nolt_traceinfo_t, bytes_received) == 76, "");
static_assert(offsetof(nolt_traceinfo_t, zero) == 80, "");
static_assert(offsetof(nolt_traceinfo_t, send_kbps) == 88, "");
static_assert(offsetof(nolt_traceinfo_t, recv_kbps) == 96, "");
static_assert(offsetof(nolt_traceinfo_t, nak_loss_percent) == 104, "");
static_assert(offsetof(nolt_traceinfo_t, receiver_loss_percent) == 108, "");
static_assert(offsetof(nolt_traceinfo_t, link_capacity_kbps) == 112, "");
static_assert(offsetof(nolt_traceinfo_t, reserved) == 116, "");

using nolttest::loopback;

bool isPellix() { return nolt_profile()->is_pellix_build; }

// Packs the ints one after another in the machine's own byte order, as a caller passing an int
// array would.
std::vector<uint8_t> intBytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b(v.size() * 4);
    size_t i = 0;
    for (int x : v) memcpy(&b[4 * i++], &x, 4);
    return b;
}

// Option 12: enable, then a 16-bit packet count.
std::vector<uint8_t> pmtuBytes(int enable, uint16_t packets) {
    std::vector<uint8_t> b(8, 0);
    memcpy(&b[0], &enable, 4);
    memcpy(&b[4], &packets, 2);
    return b;
}

// Sets from a heap block of exactly `len` bytes, so that reading past the
// given length is seen by the address sanitizer.
int setExact(int fd, int option, const std::vector<uint8_t> &value, int len) {
    // A length shorter than the value cuts it off, which is how the short cases are made. It must
    // not be longer than the value, as the copy reads that many bytes from it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(len)]);
    memcpy(block.get(), value.data(), static_cast<size_t>(len));
    return nolt_setsockopt(fd, 0, option, block.get(), len);
}

// Starts the library before each test and shuts it down after it, checking that the shutdown
// succeeds. A test that restarts the library itself must therefore leave it running. The start is
// a separate function for that purpose.
struct NoltOptions : ::testing::Test {
    nolttest::LogCollector log;
    void SetUp() override { start(); }
    void TearDown() override { EXPECT_EQ(nolt_deinitialization(), 0); }
    static void start() {
        nolt_init_config_t config{};
        config.thread_count = 1;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    static int bound(sockaddr_in *local = nullptr) { return nolttest::boundSocket(local); }
    static void open(int fd, const sockaddr_in &to, int peerFd) { nolttest::openWithoutHandshake(fd, to, peerFd); }
    // Passes `room` as the length and returns as many ints as the length the library gives back,
    // or nothing when the call fails. The error code is available through `rc`, since an empty
    // result does not say why. The buffer holds 16 bytes, so the room must not exceed that.
    static std::vector<int> get(int fd, int option, int room = 0, int *rc = nullptr) {
        int out[4] = {};
        int len = room;
        int r = nolt_getsockopt(fd, 0, option, out, &len);
        if (rc != nullptr) *rc = r;
        if (r != 0) return {};
        return std::vector<int>(out, out + len / 4);
    }
};

struct OptionCase {
    const char *what;
    int option;
    std::vector<uint8_t> value;
    int len;
    bool connected;
    int result;
    // Left empty, it skips the read. After a refused set it holds the default value, which proves
    // that the refusal changed nothing.
    std::vector<int> readBack;  // the get of the same option, when given
};

TEST_F(NoltOptions, EveryOptionByValueLengthAndState) {
    // Expected results depend on the build: a Pellix build knows neither the FEC codec nor the
    // connect time-out and answers -1002, even for a time-out of 0, which other builds refuse as a
    // bad value with -1003.
    const int fec = isPellix() ? -1002 : 0;
    const int timeoutKnown = isPellix() ? -1002 : 0, timeoutZero = isPellix() ? -1002 : -1003;
    // The send buffer is counted in whole packets, so 100 bytes with an MSS of 1316 read back as
    // 0. An MSS below 92 is refused, but one that is too large is cut to 1452. The rendezvous
    // error carries the connection state: -2005 is -(2001 + 4). Options that shape the handshake
    // are refused once connected, while buffers can still change.
    const OptionCase cases[] = {
        {"send buffer", 1, intBytes({4096 * 1316}), 4, false, 0, {4096 * 1316}},
        {"send buffer below one MSS: 0 packets", 1, intBytes({100}), 4, false, 0, {0}},
        {"send buffer 0", 1, intBytes({0}), 4, false, -1, {}},
        {"send buffer when connected", 1, intBytes({1316 * 10}), 4, true, 0, {1316 * 10}},
        {"receive buffer", 2, intBytes({5000}), 4, false, 0, {5000}},
        {"receive buffer when connected", 2, intBytes({70000}), 4, true, 0, {70000}},
        {"receive buffer negative", 2, intBytes({-1}), 4, false, -1, {}},
        {"link class", 4, intBytes({1}), 4, true, 0, {}},
        {"rendezvous", 3, intBytes({1}), 4, false, 0, {1}},
        {"rendezvous after connect: -(2001 + state)", 3, intBytes({1}), 4, true, -2005, {0}},
        {"MSS 91", 5, intBytes({91}), 4, false, -1, {1316}},
        {"MSS 92", 5, intBytes({92}), 4, false, 0, {92}},
        {"MSS 2000 is cut", 5, intBytes({2000}), 4, false, 0, {1452}},
        {"MSS after connect", 5, intBytes({1000}), 4, true, -1, {1316}},
        {"link ids", 9, intBytes({7, 8}), 8, false, 0, {}},
        {"link ids after connect", 9, intBytes({7, 8}), 8, true, -1, {}},
        {"handshake padding after connect", 10, intBytes({0}), 4, true, -1, {}},
        {"MSS negotiation", 11, intBytes({0}), 4, false, 0, {}},
        {"connect time-out", 16, intBytes({5}), 4, false, timeoutKnown, {}},
        {"connect time-out 0", 16, intBytes({0}), 4, false, timeoutZero, {}},
        {"free send bytes cannot be set", 6, intBytes({1}), 4, false, -1002, {}},
        {"data priority", 7, intBytes({1}), 4, true, 0, {}},
        {"path-MTU discovery on, 40 packets", 12, pmtuBytes(1, 40), 8, false, 0, {1, 40}},
        {"path-MTU discovery off", 12, pmtuBytes(0, 30), 8, false, 0, {0, 30}},
        {"path-MTU discovery after connect", 12, pmtuBytes(1, 40), 8, true, -1, {0, 30}},
        {"adaptive discovery", 13, intBytes({1}), 4, false, 0, {1}},
        {"adaptive discovery negative", 13, intBytes({-1}), 4, false, -1, {0}},
        {"adaptive discovery after connect", 13, intBytes({1}), 4, true, -1, {0}},
        {"fast retransmission", 14, intBytes({1}), 4, false, 0, {}},
        {"fast retransmission after connect", 14, intBytes({1}), 4, true, -1, {}},
        {"FEC codec", 15, intBytes({1}), 4, true, fec, {}},
        {"unknown option", 99, intBytes({1}), 4, false, -1002, {}},
        // Values shorter than their type: nothing is read.
        {"short send buffer", 1, intBytes({1}), 3, false, -1003, {}},
        {"short receive buffer", 2, intBytes({1}), 2, false, -1003, {}},
        {"short link class", 4, intBytes({1}), 1, false, -1003, {}},
        {"short data priority", 7, intBytes({1}), 3, false, -1003, {}},
        {"short path-MTU value", 12, pmtuBytes(1, 40), 7, false, -1003, {0, 30}},
        {"short adaptive value", 13, intBytes({1}), 3, false, -1003, {0}},
        {"short fast retransmission", 14, intBytes({1}), 3, false, -1003, {}},
        {"short rendezvous", 3, intBytes({1}), 3, false, -1003, {0}},
        {"short MSS", 5, intBytes({1000}), 3, false, -1003, {1316}},
        {"short link ids", 9, intBytes({7, 8}), 4, false, -1003, {}},
        {"short handshake padding", 10, intBytes({1}), 3, false, -1003, {}},
        {"short MSS negotiation", 11, intBytes({1}), 3, false, -1003, {}},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_in peer = loopback(9);
        // Each case gets a socket of its own, so the defaults are in place and no case depends on
        // the one before it. The connection is opened before the set, because the state decides
        // some of the results.
        int fd = bound();
        if (c.connected) open(fd, peer, 0x10000099);
        EXPECT_EQ(setExact(fd, c.option, c.value, c.len), c.result);
        if (!c.readBack.empty()) {
            EXPECT_EQ(get(fd, c.option), c.readBack);
        }
        nolt_close(fd);
    }
}

// The text is passed without a terminating zero in a block of exactly its length, so the logged
// name must be cut by the length alone: 5 gives dev42 and 3 gives dev. The socket is not
// connected, hence the 0 as the other end's number.
TEST_F(NoltOptions, AnUnterminatedTextIsLoggedWithinItsLength) {
    int fd = bound();
    EXPECT_EQ(setExact(fd, 8, {'d', 'e', 'v', '4', '2'}, 5), 0);
    EXPECT_EQ(setExact(fd, 8, {'d', 'e', 'v', '4', '2'}, 3), 0);
    std::string name = "[cid_" + std::to_string(fd) + "_did_0]";
    EXPECT_EQ(log.countExact(3, " " + name + " connection set tlog len:5, devid[dev42].\n"), 1u);
    EXPECT_EQ(log.countExact(3, " " + name + " connection set tlog len:3, devid[dev].\n"), 1u);
    nolt_close(fd);
}

TEST_F(NoltOptions, GetsHonourTheCallersRoom) {
    int fd = bound();
    int rc = 0;
    EXPECT_EQ(get(fd, 2), std::vector<int>{1316 * 1024});  // the receive buffer bytes
    EXPECT_EQ(get(fd, 5), std::vector<int>{1316});
    EXPECT_EQ(get(fd, 3), std::vector<int>{0});
    // This option returns two ints and needs 8 bytes of room, so 4 are refused with -1003 instead
    // of giving half the value.
    EXPECT_EQ(get(fd, 12, 8), (std::vector<int>{0, 30}));
    EXPECT_TRUE(get(fd, 12, 4, &rc).empty());
    EXPECT_EQ(rc, -1003);
    EXPECT_TRUE(get(fd, 1, 3, &rc).empty());
    EXPECT_EQ(rc, -1003);
    EXPECT_TRUE(get(fd, 1, -5, &rc).empty());  // negative: refused (0 is room for the value)
    EXPECT_EQ(rc, -1003);
    // Enough room, but the link class can be set and not read, so the answer is -1002 rather than
    // the -1003 of a bad length.
    EXPECT_TRUE(get(fd, 4, 4, &rc).empty());
    EXPECT_EQ(rc, -1002);
    // A send buffer below one MSS leaves the transfer manager's capacity.
    int v = 100;
    // Must be set before the connection opens. It amounts to 0 packets, so the connection falls
    // back to 256 packets of 1316 - 16 = 1300 payload bytes, 332800 bytes free in all.
    ASSERT_EQ(nolt_setsockopt(fd, 0, 1, &v, 4), 0);
    open(fd, loopback(9), 0x10000099);
    EXPECT_EQ(get(fd, 6), std::vector<int>{256 * (1316 - 16)});
    nolt_close(fd);
}

// ---- the trace record ----

TEST_F(NoltOptions, TraceCountsWhatCrossedTheLinkAtBothEnds) {
    sockaddr_in la{}, lb{};
    int a = bound(&la), b = bound(&lb);
    // With no handshake to carry them, each end is given the other's address and descriptor
    // directly.
    open(a, lb, b);
    open(b, la, a);
    nolt_traceinfo_t ta{}, tb{};
    // A successful read restarts the counters, so these two make the later figures cover just the
    // transfer.
    ASSERT_EQ(nolt_get_traceinfo(a, &ta), 0);  // from here on
    ASSERT_EQ(nolt_get_traceinfo(b, &tb), 0);
    const int kTotal = 300000;
    std::vector<char> data(kTotal, 'x'), buf(65536);
    int sent = 0, received = 0;
    // One loop drives both ends: it offers what is still unsent, takes what has arrived and tries
    // again when a call moves nothing, for up to 20 seconds.
    ASSERT_TRUE(nolttest::eventually(
        [&] {
            if (sent < kTotal) {
                int n = nolt_send(a, data.data() + sent, kTotal - sent, 8);
                if (n > 0) sent += n;
            }
            int n = nolt_recv(b, buf.data(), static_cast<int>(buf.size()), 0);
            if (n > 0) received += n;
            return received == kTotal;
        },
        20000));
    ASSERT_EQ(nolt_get_traceinfo(a, &ta), 0);
    ASSERT_EQ(nolt_get_traceinfo(b, &tb), 0);
    EXPECT_EQ(ta.bytes_sent, kTotal);
    EXPECT_EQ(tb.bytes_received, kTotal);
    EXPECT_EQ(ta.bytes_received, 0);
    // Rounds up to whole packets of 1300 payload bytes: 300000 / 1300 is a little over 230, so
    // 231. The receiver is held to a lower bound, as a packet may arrive more than once.
    const int packets = (kTotal + 1299) / 1300;
    EXPECT_EQ(ta.data_sent, packets);
    EXPECT_GE(tb.data_received, packets);
    EXPECT_GT(tb.ctrl_sent, 0);  // its ACKs
    EXPECT_GT(ta.ctrl_received, 0);
    EXPECT_EQ(ta.sndbuf_bytes, 1316 * 256);
    EXPECT_EQ(tb.rcvbuf_bytes, 1316 * 1024);
    EXPECT_GT(ta.send_kbps, 0.0);
    EXPECT_GT(tb.recv_kbps, 0.0);
    // The two ends are read at slightly different moments, so their rates cover different
    // intervals and need to agree only within a factor of two.
    double ratio = ta.send_kbps / tb.recv_kbps;
    EXPECT_TRUE(ratio > 0.5 && ratio < 2.0) << ta.send_kbps << " " << tb.recv_kbps;
    for (uint8_t z : ta.zero) EXPECT_EQ(z, 0);
    for (uint8_t z : ta.reserved) EXPECT_EQ(z, 0);
    // The counters start again from the read.
    ASSERT_TRUE(nolttest::eventually([&] { return nolt_get_traceinfo(a, &ta) == 0 && ta.bytes_sent == 0; }));
    nolt_close(a);
    nolt_close(b);
}

TEST_F(NoltOptions, TraceReadsTooCloseTogetherKeepTheirCounters) {
    nolttest::FakeClock clock(5000000);
    // The library was started in SetUp on real time. It is stopped and started again once the fake
    // clock exists, so that the creation time of the connection and the reads below come from the
    // same clock.
    ASSERT_EQ(nolt_deinitialization(), 0);
    start();  // the library's times come from this clock
    int fd = bound();
    sockaddr_in peer = loopback(9);
    ASSERT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<const sockaddr *>(&peer), 16), 0);
    nolt_traceinfo_t t{};
    EXPECT_EQ(nolt_get_traceinfo(fd, &t), -3);  // connecting
    nolt_handshake_info_t info{};
    info.peer_noltfd = 0x10000099;
    info.peer_mss = 1316;
    // Completes the connection by hand with the peer's descriptor and MSS. Until then it is
    // connecting, and the read above gives -3.
    ASSERT_EQ(nolt_set_handshakeinfo(fd, &info), 0);
    EXPECT_EQ(nolt_get_traceinfo(fd, &t), -1004);  // the same microsecond as its creation
    clock.advance(1);
    EXPECT_EQ(nolt_get_traceinfo(fd, &t), 0);
    ASSERT_EQ(nolt_send(fd, "hello", 5, 8), 5);
    // No time has passed since the last read, so there is no interval to divide by. The refusal
    // must keep the 5 bytes just counted, which the next successful read then reports.
    EXPECT_EQ(nolt_get_traceinfo(fd, &t), -1004);
    clock.advance(1000);
    ASSERT_EQ(nolt_get_traceinfo(fd, &t), 0);
    EXPECT_EQ(t.bytes_sent, 5);
    // 5 bytes over 1000 microseconds are 40 bits in a millisecond, or 40 kbps; the factor 8000
    // turns bytes per microsecond into kilobits per second.
    EXPECT_DOUBLE_EQ(t.send_kbps, 5 * 8000.0 / 1000);
    nolt_close(fd);
}

}  // namespace
