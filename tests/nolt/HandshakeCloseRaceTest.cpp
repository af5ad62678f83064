// A close that comes while a client handshake completes: the close lands
// between the completion's look at the state (connecting) and its move (a
// hook puts it there, on another thread). The close's outcome stands: the
// link ends closed and is released after the closed state's 3 s on the
// injected clock, never connected, and the completion raises nothing. The
// wire peer plays the server or the rendezvous peer for every kind of
// completion a client has.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "NoltFakeClock.h"
#include "NoltHandshakeWire.h"
#include "NoltLibraryFixture.h"
#include "RawUdpPeer.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"

namespace {

using namespace noltpeer;
using nolttest::ConnRef;
using nolttest::eventually;
using nolttest::RaisedEvents;

constexpr int kClosedLink = -2008;

using nolttest::setInt;
using nolttest::setLinkIds;

// The client's side of the wire: the peer it connects to and what it sent.
struct Wire {
    RawUdpPeer server{"127.0.0.1"};
    sockaddr_in client{};
    nolttest::FakeClock *clock = nullptr;

    Decoded next() {
        Bytes got;
        Decoded d;
        if (server.receive(got, testsupport::kNoProgressMs, &client)) d = decode(got);
        return d;
    }
    void send(const Bytes &datagram) { server.sendTo(datagram, client); }
    sockaddr_in to() const { return server.address(); }
};

Bytes hsAnswer(int32_t isn, int reqType, uint32_t cookie, uint32_t id, uint32_t dst, uint32_t w3) {
    return nolttest::handshakeAnswer(2, dst, isn, reqType, cookie, id, w3, true);
}

Bytes orttAnswer(int type, const Decoded &req, uint64_t token, uint32_t id) {
    OrttBlock o;
    o.token = token;
    o.isn = bodyWord(req, 5);
    o.noltfd = id;
    o.mss = 1316;
    o.flowWindow = 4096;
    return control(2, bodyWord(req, 4), type, 0, req.w[3], orttBlock(o));
}

uint64_t requestToken(const Decoded &req) { return static_cast<uint64_t>(bodyWord(req, 3)) << 32 | bodyWord(req, 2); }

// Each row starts a connect on fd and drives it to its completion; the
// result is what the completing call returned (0 for a datagram).
int classicFinalAnswer(int fd, Wire &w) {
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    Decoded first = w.next();
    const int32_t isn = static_cast<int32_t>(bodyWord(first, 2));
    w.send(hsAnswer(isn, 1, 0xC00C1E, static_cast<uint32_t>(fd), static_cast<uint32_t>(fd), first.w[3]));
    EXPECT_TRUE(eventually([&] {
        Decoded second = w.next();
        return second.ok && static_cast<int32_t>(bodyWord(second, 5)) == -1;
    }));
    w.send(hsAnswer(isn, -1, 0xC00C1E, 0x10000077, static_cast<uint32_t>(fd), 0));
    return 0;
}

int rendezvousFinal(int fd, Wire &w) {
    EXPECT_EQ(setInt(fd, 3, 1), 0);
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    EXPECT_TRUE(w.next().ok);
    w.send(hsAnswer(0x50000000, -2, 0, 0x10000079, 0, 0));
    return 0;
}

int rendezvousP2pAnswer(int fd, Wire &w) {
    EXPECT_EQ(setInt(fd, 3, 1), 0);
    EXPECT_EQ(setLinkIds(fd, 0x11, 0x22), 0);
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    EXPECT_TRUE(w.next().ok);
    w.send(nolttest::p2pHandshake(-1, 7, 0x1000007A, 0x22, 0x11));  // the peer's ids mirror ours
    return 0;
}

int orttResponse(int fd, Wire &w) {
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, nullptr, 0, 0), 0);
    Decoded req = w.next();
    w.send(orttAnswer(OrttAck, req, requestToken(req), 0x10000061));
    return 0;
}

int orttP2pResponse(int fd, Wire &w) {
    EXPECT_EQ(setInt(fd, 3, 1), 0);
    EXPECT_EQ(setLinkIds(fd, 0x11, 0x22), 0);
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, nullptr, 0, 0), 0);
    Decoded req = w.next();
    w.send(orttAnswer(OrttP2pAck, req, 0x22ull << 32 | 0x11, 0x10000062));
    return 0;
}

// The response finds the deadline passed (the timer held off, so that the
// response, not the timer, finds it): its move is to the time-out.
int orttLateResponse(int fd, Wire &w) {
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16, nullptr, 0, 0), 0);
    Decoded req = w.next();
    {
        ConnRef c(fd);
        nolt_timer_del(c->engine->receiver->wheel, &c->timer);
    }
    w.clock->advance(31000000);
    w.send(orttAnswer(OrttAck, req, requestToken(req), 0x10000063));
    return 0;
}

int handshakeInfo(int fd, Wire &w) {
    sockaddr_in to = w.to();
    EXPECT_EQ(nolt_connect_without_hs(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    nolt_handshake_info_t info{};
    info.peer_noltfd = 0x1000007B;
    info.peer_mss = 1316;
    return nolt_set_handshakeinfo(fd, &info);
}

struct CompletionCase {
    const char *name;
    int (*complete)(int fd, Wire &w);
    int completionResult;  // what the completing call returns once the close came first
};

// The close another thread makes inside the completion, once, on the link
// under test.
std::atomic<int> g_fd{-1};
std::atomic<bool> g_closedInside{false};

void closeInside(nolt_connection_t *conn) {
    if (static_cast<int>(conn->id) != g_fd.load() || g_fd.exchange(-1) == -1) return;
    const int fd = static_cast<int>(conn->id);
    std::thread user([fd] { EXPECT_EQ(nolt_close(fd), 0); });
    user.join();
    g_closedInside = true;
}

struct HandshakeCloseRace : nolttest::LibraryFixture, ::testing::WithParamInterface<CompletionCase> {
    nolttest::FakeClock clock{1000000};  // before the library starts: its timers follow it
    Wire wire;
    void SetUp() override {
        LibraryFixture::SetUp();
        wire.clock = &clock;
        start(1);
    }
    void TearDown() override {
        nolt_connection_finish_hook = nullptr;
        LibraryFixture::TearDown();
    }
};

// Before, every completion stored connected over the close's closed (the
// late response stored its time-out and raised ERR): the link the user had
// given up stayed up for good.
TEST_P(HandshakeCloseRace, TheCloseStandsAndTheLinkIsReleased) {
    const CompletionCase &c = GetParam();
    const int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    g_closedInside = false;
    g_fd = fd;
    nolt_connection_finish_hook = closeInside;
    {
        ConnRef conn(fd);  // held until the completion is over: no release yet
        ASSERT_TRUE(conn);
        EXPECT_EQ(c.complete(fd, wire), c.completionResult);
        ASSERT_TRUE(eventually([] { return g_closedInside.load(); })) << "the completion never came";
        { nolt_lock_guard done(conn->rx_lock); }  // the receive side's completion has ended
        EXPECT_EQ(conn->state.load(), NOLT_STATUS_CLOSED);
    }
    EXPECT_EQ(RaisedEvents::of(fd), 0) << "events raised after the close";
    clock.advance(3100000);
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_NONEXIST; }))
        << "state " << nolt_getsockstatus(fd);
}

INSTANTIATE_TEST_SUITE_P(ClientCompletions, HandshakeCloseRace,
                         ::testing::Values(CompletionCase{"classic_final_answer", classicFinalAnswer, 0},
                                           CompletionCase{"rendezvous_final", rendezvousFinal, 0},
                                           CompletionCase{"rendezvous_p2p_answer", rendezvousP2pAnswer, 0},
                                           CompletionCase{"ortt_response", orttResponse, 0},
                                           CompletionCase{"ortt_p2p_response", orttP2pResponse, 0},
                                           CompletionCase{"ortt_late_response", orttLateResponse, 0},
                                           CompletionCase{"handshake_info", handshakeInfo, kClosedLink}),
                         [](const ::testing::TestParamInfo<CompletionCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
