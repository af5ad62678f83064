// 0-RTT connect: library pairs (client-server and rendezvous) connect with
// their first data; the wire peer plays the client or the server to check
// replays, refusals, the response rule and spent tokens; a one-way relay
// shows that the server accepts and reads before any answer has travelled.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NoltFakeClock.h"
#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "RawUdpPeer.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake_mgnt.h"
#include "core/nolt_iopool.h"

namespace {

using namespace noltpeer;
using nolttest::ConnRef;
using nolttest::eventually;
using nolttest::RaisedEvents;

int setInt(int fd, int option, int v) { return nolt_setsockopt(fd, 0, option, &v, sizeof(v)); }

int setLinkIds(int fd, uint32_t srcid, uint32_t dstid) {
    uint32_t ids[2] = {srcid, dstid};
    return nolt_setsockopt(fd, 0, 9, ids, sizeof(ids));
}

// Reads exactly n bytes from fd, or what came until the bytes stopped coming.
std::string readAll(int fd, size_t n, int ms = testsupport::kNoProgressMs) {
    std::string got;
    char buf[4096];
    eventually(
        [&] {
            int r = nolt_recv(fd, buf, sizeof(buf), 0);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            return got.size() >= n;
        },
        ms);
    return got;
}

struct OrttPairs : nolttest::LibraryFixture {};

TEST_F(OrttPairs, ClientServerAndRendezvousConnectWithTheirFirstDataAndMoveDataBothWays) {
    start(2);
    const std::string hello(3000, 'h');  // three data packets behind three requests
    // Client-server.
    sockaddr_in sa{}, ca{};
    int server = bound(&sa);
    ASSERT_EQ(setInt(server, 5, 1000), 0);
    ASSERT_EQ(nolt_listen(server, 8), 0);
    int client = bound(&ca);
    ASSERT_EQ(nolt_zero_rtt_connect(client, reinterpret_cast<sockaddr *>(&sa), 16, hello.data(),
                                    static_cast<int>(hello.size()), 0),
              0);
    int accepted = acceptOne(server);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(readAll(accepted, hello.size()), hello);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(client) == NOLT_STATUS_CONNECTED; }));
    {
        ConnRef c(client), s(accepted);
        EXPECT_EQ(c->hdr_version, 2);
        EXPECT_EQ(s->hdr_version, 2);
        EXPECT_EQ(c->peer_id, static_cast<uint32_t>(accepted));
        EXPECT_EQ(s->peer_id, static_cast<uint32_t>(client));
        // Local and remote both start at the client's ISN; each side keeps its own MSS.
        EXPECT_EQ(c->bufmgnt->sk.mss, 1316u);
        EXPECT_EQ(s->bufmgnt->sk.mss, 1316u);
    }
    EXPECT_TRUE(nolttest::transferBothWays(client, accepted, 1u << 20));

    // Rendezvous with mirrored ids, each side with data.
    sockaddr_in pa{}, pb{};
    int a = bound(&pa), b = bound(&pb);
    for (int fd : {a, b}) ASSERT_EQ(setInt(fd, 3, 1), 0);
    ASSERT_EQ(setLinkIds(a, 0xA1, 0xB2), 0);
    ASSERT_EQ(setLinkIds(b, 0xB2, 0xA1), 0);
    ASSERT_EQ(nolt_zero_rtt_connect(a, reinterpret_cast<sockaddr *>(&pb), 16, "from a", 6, 0), 0);
    ASSERT_EQ(nolt_zero_rtt_connect(b, reinterpret_cast<sockaddr *>(&pa), 16, "from b", 6, 0), 0);
    ASSERT_TRUE(eventually([&] {
        return nolt_getsockstatus(a) == NOLT_STATUS_CONNECTED && nolt_getsockstatus(b) == NOLT_STATUS_CONNECTED;
    }));
    // Data that came before the receiver was connected is retransmitted.
    EXPECT_EQ(readAll(b, 6), "from a");
    EXPECT_EQ(readAll(a, 6), "from b");
    EXPECT_EQ(ConnRef(a)->hdr_version, 2);
    EXPECT_TRUE(nolttest::transferBothWays(a, b, 1u << 20));
    // A rendezvous 0-RTT connect without link ids is refused and changes nothing.
    sockaddr_in pc{};
    int c = bound(&pc);
    ASSERT_EQ(setInt(c, 3, 1), 0);
    EXPECT_EQ(nolt_zero_rtt_connect(c, reinterpret_cast<sockaddr *>(&pa), 16, nullptr, 0, 0), -5000);
    EXPECT_EQ(nolt_getsockstatus(c), NOLT_STATUS_OPENED);
}

// ---- the wire peer as a 0-RTT client of a listener ----

struct OrttServerWire : nolttest::ListenerFixture {
    void listen(int backlog = 8) { ListenerFixture::listen(backlog); }
    static OrttBlock block(uint64_t token, uint32_t isn, uint32_t fd) {
        OrttBlock o;
        o.token = token;
        o.isn = isn;
        o.noltfd = fd;
        o.mss = 1316;
        o.flowWindow = 4096;
        return o;
    }
    // A request, with a version-2 data packet of `payload` numbered `seq` when given.
    static Bytes request(OrttBlock o, uint32_t seq = 0, const std::string &payload = "") {
        Bytes data;
        if (!payload.empty()) {
            data = dataV2(0, seq, 3, 0, 1 + seq % 4094, 7, Bytes(payload.begin(), payload.end()));
            o.dataFollows = 1;
            o.dataOffset = 32;
            o.dataLen = static_cast<uint16_t>(data.size());
        }
        Bytes b = control(2, 0, OrttReq, 0, 0x77, orttBlock(o));
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // Whether a type-14 response arrives within `ms` (ACKs and the like are
    // skipped). One that must come is waited for as long as a hang takes:
    // the listener's thread may wait long for a CPU; short waits only show
    // that none comes.
    static bool answered(RawUdpPeer &peer, Decoded *d = nullptr, int ms = testsupport::kNoProgressMs) {
        Bytes got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (!peer.receive(got, 10)) continue;
            Decoded r = decode(got);
            if (r.type != OrttAck) continue;
            if (d != nullptr) *d = r;
            return true;
        }
        return false;
    }
};

TEST_F(OrttServerWire, ReplaysReachOneConnectionTheFifthDataRequestGoesUnansweredAndOtherIsnsAreRefused) {
    listen();
    RawUdpPeer peer;
    const uint64_t token = 0x0123456789ABCDEFull;
    const uint32_t isn = 0x40000010;
    OrttBlock o = block(token, isn, 0x10000042);
    // Without data: answered with type 14 echoing token, ISN and w3.
    Decoded d;
    peer.sendTo(request(o), listenAddr);
    ASSERT_TRUE(answered(peer, &d));
    EXPECT_EQ(d.type, OrttAck);
    EXPECT_EQ(d.w[0], 0x10000042u);
    EXPECT_EQ(d.w[3], 0x77u);
    EXPECT_EQ(bodyWord(d, 2), static_cast<uint32_t>(token));
    EXPECT_EQ(bodyWord(d, 3), static_cast<uint32_t>(token >> 32));
    EXPECT_EQ(bodyWord(d, 5), isn);
    const uint32_t serverId = bodyWord(d, 4);
    // Six requests with data, numbered from the ISN: the first four are
    // answered, the fifth and sixth not; all data delivered.
    std::string expected;
    for (uint32_t i = 0; i < 6; ++i) {
        std::string piece = "piece" + std::to_string(i);
        expected += piece;
        peer.sendTo(request(o, isn + i, piece), listenAddr);
        if (i < 4) {
            ASSERT_TRUE(answered(peer, &d)) << "data request " << i;
            EXPECT_EQ(bodyWord(d, 4), serverId);
        } else {
            EXPECT_FALSE(answered(peer, nullptr, 300)) << "data request " << i;
        }
    }
    int accepted = acceptOne(listener);
    EXPECT_EQ(static_cast<uint32_t>(accepted), serverId);
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), -2013);
    EXPECT_EQ(readAll(accepted, expected.size()), expected);
    // The same token with another ISN or noltfd: refused.
    peer.sendTo(request(block(token, isn + 1, 0x10000042)), listenAddr);
    peer.sendTo(request(block(token, isn, 0x10000043)), listenAddr);
    EXPECT_FALSE(answered(peer, nullptr, 300));
    // Refused blocks: a small noltfd, impossible MSS or window, too much data.
    OrttBlock bad[4] = {block(1, isn, 5), block(2, isn, 0x10000044), block(3, isn, 0x10000045),
                        block(4, isn, 0x10000046)};
    bad[1].mss = 60000;
    bad[2].flowWindow = 0;
    bad[3].mss = 91;
    for (const OrttBlock &b : bad) peer.sendTo(request(b), listenAddr);
    EXPECT_FALSE(answered(peer, nullptr, 300));
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), -2013);
}

TEST_F(OrttServerWire, ASpentTokenIsDroppedAndAFullQueueTakesNoNewToken) {
    nolttest::FakeClock clock(1000000);
    listen(1);
    RawUdpPeer peer;
    const uint64_t token = 0xFEEDull;
    OrttBlock o = block(token, 0x40000020, 0x10000050);
    peer.sendTo(request(o), listenAddr);
    ASSERT_TRUE(answered(peer));
    // The queue holds one: a second token opens nothing, a replay of the first is answered.
    peer.sendTo(request(block(0xBEEF, 0x40000021, 0x10000051)), listenAddr);
    EXPECT_FALSE(answered(peer, nullptr, 300));
    peer.sendTo(request(o), listenAddr);
    EXPECT_TRUE(answered(peer));
    int accepted = acceptOne(listener);
    ASSERT_GE(accepted, 0);
    // Released connection: its token is spent for 60 s.
    ASSERT_EQ(nolt_close(accepted), 0);
    clock.advance(200000);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(accepted) == NOLT_STATUS_CLOSED; }));
    clock.advance(3200000);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(accepted) == NOLT_STATUS_NONEXIST; }));
    peer.sendTo(request(o), listenAddr);
    EXPECT_FALSE(answered(peer, nullptr, 300));
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), -2013);
    clock.advance(61000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    peer.sendTo(request(o), listenAddr);
    EXPECT_TRUE(answered(peer));  // a later replay is a new request again
}

TEST_F(OrttPairs, TheManagerHoldsAtMost4096TokensAndKeepsSpentOnesForAMinute) {
    nolttest::FakeClock clock(1000000);
    start(1);
    sockaddr_in local{};
    int fd = bound(&local);
    nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
    nolt_ortt_block_t b{};
    b.noltfd = 0x10000001;
    b.isn = 0x40000000;
    for (uint64_t token = 1; token <= NOLT_ORTT_RECORDS_MAX; ++token) ASSERT_EQ(nolt_handshake_ortt_add(token, conn, &b), 0);
    EXPECT_FALSE(nolt_handshake_ortt_room());
    EXPECT_EQ(nolt_handshake_ortt_add(5000, conn, &b), -1);
    EXPECT_EQ(nolt_handshake_ortt_check(1, &b), 2);
    nolt_ortt_block_t other = b;
    other.isn += 1;
    EXPECT_EQ(nolt_handshake_ortt_check(1, &other), NOLT_ORTT_CHECK_MISMATCH);
    // Spent: refused for 60 s, then room again.
    EXPECT_EQ(nolt_handshake_ortt_remove_impl(1, conn), 0);
    EXPECT_EQ(nolt_handshake_ortt_remove_impl(1, conn), -1);
    EXPECT_EQ(nolt_handshake_ortt_check(1, &b), NOLT_ORTT_CHECK_SPENT);
    EXPECT_EQ(nolt_handshake_ortt_find(1), nullptr);
    EXPECT_FALSE(nolt_handshake_ortt_room());
    clock.advance(61000000);
    EXPECT_EQ(nolt_handshake_ortt_check(1, &b), 0);
    EXPECT_EQ(nolt_handshake_ortt_add(5000, conn, &b), 0);
    nolt_connection_t *found = nolt_handshake_ortt_find(2);
    EXPECT_EQ(found, conn);
    if (found != nullptr) nolt_connection_put(found);
    for (uint64_t token = 2; token <= NOLT_ORTT_RECORDS_MAX; ++token) nolt_handshake_ortt_remove_impl(token, conn);
    nolt_handshake_ortt_remove_impl(5000, conn);
    nolt_connection_put(conn);
}

// ---- the wire peer as the server of a library 0-RTT client ----

struct OrttClientWire : nolttest::LibraryFixture {
    RawUdpPeer server{"127.0.0.1"};
    RawUdpPeer forger{"127.0.0.2"};
    sockaddr_in clientAddr{};
    Decoded next(int ms = testsupport::kNoProgressMs) {
        Bytes got;
        sockaddr_in from{};
        Decoded d;
        if (server.receive(got, ms, &from)) {
            clientAddr = from;
            d = decode(got);
        }
        return d;
    }
    static Bytes response(int type, const Decoded &req, uint32_t id, uint16_t dataLen = 0) {
        OrttBlock o;
        o.token = static_cast<uint64_t>(bodyWord(req, 3)) << 32 | bodyWord(req, 2);
        o.isn = bodyWord(req, 5);
        o.noltfd = id;
        o.mss = 1316;
        o.flowWindow = 4096;
        o.dataLen = dataLen;
        return control(2, bodyWord(req, 4), type, 0, req.w[3], orttBlock(o));
    }
};

TEST_F(OrttClientWire, AResponseWithDataOrFromElsewhereIsRefusedTheRightOneCompletes) {
    start(1);
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = server.address();
    ASSERT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, nullptr, 0, 0), 0);
    Decoded req = next();
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.type, OrttReq);
    EXPECT_EQ(req.version, 2);
    EXPECT_EQ(req.w[0], 0u);
    server.sendTo(response(OrttAck, req, 0x10000061, 20), clientAddr);
    forger.sendTo(response(OrttAck, req, 0x10000061), clientAddr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);
    server.sendTo(response(OrttAck, req, 0x10000061), clientAddr);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CONNECTED; }));
    EXPECT_EQ(ConnRef(fd)->peer_id, 0x10000061u);
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == NOLT_EPOLL_OUT; })) << RaisedEvents::of(fd);
}

// The connection is routable by its id from its creation, and the 0-RTT
// start is in state 3 before it builds its transfer buffers: a datagram for
// that id (a stray keep-alive here) is handled on the receive side while the
// start runs. It waits for the start and then finds whole buffers;
// ThreadSanitizer tells a start that builds them outside the receive lock.
TEST_F(OrttClientWire, ADatagramForTheIdDuringTheStartWaitsForTheBuffers) {
    start(1);
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    ConnRef conn(fd);
    ASSERT_TRUE(conn);
    constexpr int kDatagrams = 200;
    const Bytes keepAlive = control(2, static_cast<uint32_t>(fd), KeepAlive, 0, 0, {});
    std::thread receiveSide([&] {
        if (!eventually([&] { return conn->state.load() == NOLT_STATUS_CONNECTING; })) return;
        for (int i = 0; i < kDatagrams; ++i) {
            nolt_connection_on_recv(conn.operator->(), keepAlive.data(), static_cast<int>(keepAlive.size()), nullptr, 0);
        }
    });
    sockaddr_in to = server.address();
    EXPECT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, "hello", 5, 0), 0);
    receiveSide.join();
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);
    Decoded req = next();
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.type, OrttReq);
}

TEST_F(OrttClientWire, ARendezvousResponseFromAForeignAddressIsRefused) {
    start(1);
    sockaddr_in local{};
    int fd = bound(&local);
    ASSERT_EQ(setInt(fd, 3, 1), 0);
    ASSERT_EQ(setLinkIds(fd, 0x11, 0x22), 0);
    sockaddr_in to = server.address();
    ASSERT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, nullptr, 0, 0), 0);
    Decoded req = next();
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.type, OrttP2pReq);
    EXPECT_EQ(bodyWord(req, 5), 0x04030201u);
    // The peer's response carries its own ids as the token: srcid 0x22, dstid 0x11.
    OrttBlock o;
    o.token = 0x22ull << 32 | 0x11;
    o.isn = 0x04030201;
    o.noltfd = 0x10000062;
    o.mss = 1316;
    o.flowWindow = 4096;
    Bytes ack = control(2, bodyWord(req, 4), OrttP2pAck, 0, req.w[3], orttBlock(o));
    forger.sendTo(ack, local);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);
    server.sendTo(ack, local);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CONNECTED; }));
}

TEST_F(OrttClientWire, ALateResponseEndsInStateNineWithErr) {
    nolttest::FakeClock clock(1000000);
    start(1);
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = server.address();
    ASSERT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, nullptr, 0, 0), 0);
    Decoded req = next();
    ASSERT_TRUE(req.ok);
    {
        // Held off, so that the response, not the timer, finds the deadline passed.
        ConnRef c(fd);
        nolt_timer_del(c->engine->receiver->wheel, &c->timer);
    }
    clock.advance(31000000);
    server.sendTo(response(OrttAck, req, 0x10000063), clientAddr);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_HS_TIMEOUT; }));
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == NOLT_EPOLL_ERR; })) << RaisedEvents::of(fd);
}

// ---- no round trip: nothing travels from the server to the client ----

TEST_F(OrttPairs, TheServerAcceptsAndReadsWhileTheClientHearsNothing) {
    start(2);
    sockaddr_in sa{};
    int server = bound(&sa);
    ASSERT_EQ(nolt_listen(server, 8), 0);
    // A one-way relay: client -> relay -> server; the server's answers reach
    // the relay's other socket and go no further.
    RawUdpPeer towardsClient, towardsServer;
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        Bytes got;
        while (!stop) {
            if (towardsClient.receive(got, 20)) towardsServer.sendTo(got, sa);
            while (towardsServer.receive(got, 0)) {
            }
        }
    });
    int client = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = towardsClient.address();
    const std::string first = "first data, no round trip";
    ASSERT_EQ(nolt_zero_rtt_connect(client, reinterpret_cast<sockaddr *>(&to), 16, first.data(),
                                    static_cast<int>(first.size()), 0),
              0);
    int accepted = acceptOne(server);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(readAll(accepted, first.size()), first);
    EXPECT_EQ(nolt_getsockstatus(client), NOLT_STATUS_CONNECTING);
    stop = true;
    relay.join();
}

}  // namespace
