// Upkeep of the channel client on the link clock, against a device end in
// this process: keep-alives, the connect time-out, the device's Fin, the
// delayed removal of a closed session and the device's "SINV" answers; and,
// over a stand-in main channel that refuses sends, a closed session's "DISC".
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/socket.h>

#include <chrono>
#include <limits>
#include <thread>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "Proxy/ProxyThreadPool.h"
#include "ProxyTestSupport.h"
#include "StandInMainTunnel.h"

using namespace ChanClientTest;
using ProxyTest::SteppedClock;
using tunnelbench::LocalTcpPair;

namespace {

// Drives the tick until the tunnel is connected (the channel connects on
// its own threads; the tick only reads its state).
bool tickUntilConnected(CProxyChannelClient& client)
{
    return testsupport::eventually([&] {
        client.heartbeat();
        return client.getState() == proxyChannelStateConnSuccess;
    });
}

// Both ends up and the tunnel connected.
bool ready(ScriptedTunnel& t)
{
    return t.client && t.device.connected() && tickUntilConnected(*t.client);
}

// A device end that leaves the answers to session requests to the test.
DeviceEnd::Options answeredByTest()
{
    DeviceEnd::Options options;
    options.answerConn = false;
    return options;
}

std::string ackFrame(uint32_t id, int code)
{
    CPacket p = touBuildAck(id, code);
    return std::string(reinterpret_cast<const char*>(p.getBuffer()), p.size());
}

std::string bareFrame(TouType type)
{
    CPacket p = touBuildBare(type);
    return std::string(reinterpret_cast<const char*>(p.getBuffer()), p.size());
}

// One session of the pair's socket over the refusing stand-in, answered
// "CONN"; null when any step failed.
ProxySessionPtr connectedSession(RefusingTunnel& t, LocalTcpPair& pair)
{
    if (!t.ready() || !t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7)) return ProxySessionPtr();
    if (t.client->sessions().size() != 1) return ProxySessionPtr();
    ProxySessionPtr s = t.client->sessions()[0];
    bool consumed = true;
    t.client->onTouPacket(touBuildAck(s->getSessionId(), touAckConn), consumed, false);
    return s->getState() == sessionConnSuccess ? s : ProxySessionPtr();
}

// The application aborts its connection: its close sends a reset.
void resetClose(int& fd)
{
    struct linger abort = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    fd = -1;
}

}  // namespace

TEST(ChanClientUpkeep, FirstCheckSendsKeepAliveThenEveryFifth)
{
    SteppedClock clock;
    ScriptedTunnel t(kP2P);
    ASSERT_TRUE(ready(t));
    EXPECT_TRUE(t.client->check(clock.get()));
    ASSERT_TRUE(testsupport::eventually([&] { return t.device.received(touTypeKeepAlive).size() == 1; }));
    for (int i = 0; i < 4; ++i) {
        clock.advance(1000);
        EXPECT_TRUE(t.client->check(clock.get()));
    }
    clock.advance(1000);
    EXPECT_TRUE(t.client->check(clock.get()));
    // Messages arrive in order: the sixth call's keep-alive is the second.
    ASSERT_TRUE(testsupport::eventually([&] { return t.device.received(touTypeKeepAlive).size() == 2; }));
    testsupport::settle();
    EXPECT_EQ(t.device.received(touTypeKeepAlive).size(), 2u);
}

TEST(ChanClientUpkeep, TunnelStillInInitAfterTenSecondsEndsWithReason3)
{
    SteppedClock clock;
    DeviceEnd silent(kP2P, DeviceEnd::Options());
    std::unique_ptr<TestClient> client = clientOfSilentDevice(silent);
    ASSERT_TRUE(client);
    clock.advance(10000);
    client->heartbeat();
    EXPECT_EQ(client->getState(), proxyChannelStateInit);
    EXPECT_TRUE(client->check(clock.get()));
    clock.advance(1);
    client->heartbeat();
    EXPECT_EQ(client->getState(), proxyChannelStateDisconnect);
    EXPECT_EQ(client->getReason(), proxyReasonPtcpConnTimeout);
    EXPECT_FALSE(client->check(clock.get()));
}

TEST(ChanClientUpkeep, DeviceFinEndsTheTunnelWithReason4)
{
    SteppedClock clock;
    ScriptedTunnel t(kP2P);
    ASSERT_TRUE(ready(t));
    t.device.send(bareFrame(touTypeFin));
    ASSERT_TRUE(testsupport::eventually([&] { return t.client->getState() == proxyChannelStateDisconnect; }));
    EXPECT_EQ(t.client->getReason(), proxyReasonPtcpRemoteClose);
    EXPECT_FALSE(t.client->check(clock.get()));
}

// Over a TCP relay the device's last messages and the relay's close can
// reach the client's first read together: the Fin still gives its reason.
TEST(ChanClientUpkeep, DeviceFinReadWithTheRelaysCloseStillGivesReason4)
{
    uint16_t port = 0;
    const int listener = tunnelbench::boundLoopbackTcp(port, 1);
    ClientPath path = bindClientPath(kTcpRelay);
    LinkThroughResult result;
    ASSERT_TRUE(completeResult(kTcpRelay, path, port, result));
    const int relay = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(relay, 0);
    const std::string last = bareFrame(touTypeKeepAlive) + bareFrame(touTypeFin);
    ASSERT_EQ(::send(relay, last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
    ASSERT_EQ(::shutdown(relay, SHUT_WR), 0);
    // Both messages and the close wait in the client's socket before the
    // client is made.
    pollfd closed{path.socket->getFd(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&closed, 1, testsupport::kNoProgressMs), 1);
    std::unique_ptr<TestClient> client = makeClient(result, kTcpRelay);
    EXPECT_TRUE(testsupport::eventually([&] { return client->getState() == proxyChannelStateDisconnect; }));
    EXPECT_EQ(client->getReason(), proxyReasonPtcpRemoteClose);
    client.reset();
    ::close(relay);
}

TEST(ChanClientUpkeep, DelayedDisconnectIsRemovedAfter180000Ms)
{
    SteppedClock clock;
    ScriptedTunnel t(kP2P);
    ASSERT_TRUE(ready(t));
    LocalTcpPair pair;
    ASSERT_TRUE(t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7));
    ASSERT_EQ(t.client->sessions().size(), 1u);
    ProxySessionPtr s = t.client->sessions()[0];
    ASSERT_TRUE(testsupport::eventually([&] { return s->getState() == sessionConnSuccess; }));
    s->setDelayRecycle(true);  // as a session with its own sub channel
    t.device.send(ackFrame(s->getSessionId(), touAckDisc));
    ASSERT_TRUE(testsupport::eventually([&] { return s->getState() == sessionDelayDisconnect; }));
    clock.advance(CProxyChannelClient::kDelayDisconnectMs);
    t.client->heartbeat();
    EXPECT_EQ(t.client->sessions().size(), 1u);
    clock.advance(1);
    t.client->heartbeat();
    EXPECT_TRUE(t.client->sessions().empty());
}

TEST(ChanClientUpkeep, OneSinvOpensTheSameSocketUnderAFreshId)
{
    SteppedClock clock;
    ScriptedTunnel t(kP2P, answeredByTest());
    ASSERT_TRUE(ready(t));
    LocalTcpPair pair;
    ASSERT_TRUE(t.client->createTcpSession(pair.session, 1, "127.0.0.1", 7));
    ASSERT_TRUE(testsupport::eventually([&] { return t.device.synIds().size() == 1; }));
    const uint32_t first = t.device.synIds()[0];
    t.device.send(ackFrame(first, touAckSinv));
    ASSERT_TRUE(testsupport::eventually([&] {
        t.client->heartbeat();
        return t.device.synIds().size() == 2;
    }));
    const uint32_t second = t.device.synIds()[1];
    EXPECT_NE(second, first);
    std::vector<ProxySessionPtr> sessions = t.client->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->getSessionId(), second);
    EXPECT_EQ(sessions[0]->getSocket().get(), pair.session.get());
    EXPECT_EQ(sessions[0]->getPriority(), 1);
    // Data flows on the new id once the device accepts it.
    t.device.send(ackFrame(second, touAckConn));
    ASSERT_TRUE(testsupport::eventually([&] { return sessions[0]->getState() == sessionConnSuccess; }));
    pair.writeAll("ping");
    std::string echoed;
    ASSERT_TRUE(testsupport::eventually([&] {
        echoed += pair.readAvailable();
        return echoed.size() >= 4;
    }));
    EXPECT_EQ(echoed, "ping");
}

TEST(ChanClientUpkeep, EighthSinvInARowClosesTheLocalConnection)
{
    SteppedClock clock;
    ScriptedTunnel t(kP2P, answeredByTest());
    ASSERT_TRUE(ready(t));
    LocalTcpPair pair;
    ASSERT_TRUE(t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7));
    pair.session.reset();  // the tunnel holds the only reference
    for (size_t answered = 0; answered < CProxyChannelClient::kMaxSinvAnswers; ++answered) {
        ASSERT_TRUE(testsupport::eventually([&] {
            t.client->heartbeat();
            return t.device.synIds().size() == answered + 1;
        }));
        t.device.send(ackFrame(t.device.synIds()[answered], touAckSinv));
    }
    ASSERT_TRUE(testsupport::eventually([&] {
        t.client->heartbeat();
        return t.client->sessions().empty();
    }));
    for (int i = 0; i < 20; ++i) t.client->heartbeat();
    EXPECT_EQ(t.device.synIds().size(), CProxyChannelClient::kMaxSinvAnswers);
    // The local application sees its connection reset: it was never served,
    // so it must not read as an empty stream that ended whole.
    char byte;
    pollfd p{pair.peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

// When the tunnel's tick next has work, as the proxy client asks before its
// driver rests: at once while a step of the tick may act without a deadline
// (the tunnel or a session connecting, a session ended and not yet
// removed), the end of a session's 180 s once the others are settled, never
// while every session is connected and idle. The 180 s end fires at the
// moment answered (link clock); the device's Disc and a local close, read on
// other threads, wake the tick.
TEST(ChanClientUpkeep, TickIsDueWhileAStepMayActAndAtTheEndOfADelayedDisconnect)
{
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    SteppedClock clock;
    {
        DeviceEnd silent(kP2P, DeviceEnd::Options());
        std::unique_ptr<TestClient> client = clientOfSilentDevice(silent);
        ASSERT_TRUE(client);
        client->heartbeat();
        EXPECT_EQ(client->tickDueMs(clock.get()), clock.get()) << "a tunnel still connecting";
    }
    ScriptedTunnel t(kP2P, answeredByTest());
    ASSERT_TRUE(ready(t));
    EXPECT_EQ(t.client->tickDueMs(clock.get()), kNever) << "a connected tunnel without sessions";

    LocalTcpPair idle, ended;
    ASSERT_TRUE(t.client->createTcpSession(idle.session, 0, "127.0.0.1", 7));
    ASSERT_TRUE(t.client->createTcpSession(ended.session, 0, "127.0.0.1", 8));
    ASSERT_TRUE(testsupport::eventually([&] { return t.device.synIds().size() == 2; }));
    EXPECT_EQ(t.client->tickDueMs(clock.get()), clock.get()) << "sessions connecting";
    for (uint32_t id : t.device.synIds()) t.device.send(ackFrame(id, touAckConn));
    std::vector<ProxySessionPtr> sessions = t.client->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    ASSERT_TRUE(testsupport::eventually([&] {
        return sessions[0]->getState() == sessionConnSuccess && sessions[1]->getState() == sessionConnSuccess;
    }));
    EXPECT_EQ(t.client->tickDueMs(clock.get()), kNever) << "connected idle sessions";

    ProxySessionPtr s = sessions[0]->getPeerPort() == 8 ? sessions[0] : sessions[1];
    s->setDelayRecycle(true);  // as a session with its own sub channel
    int wakes = t.tickWakes.load();
    t.device.send(ackFrame(s->getSessionId(), touAckDisc));
    ASSERT_TRUE(testsupport::eventually([&] { return s->getState() == sessionDelayDisconnect; }));
    EXPECT_TRUE(testsupport::eventually([&] { return t.tickWakes.load() > wakes; })) << "the Disc read woke nobody";
    clock.advance(1000);
    const uint64_t due = t.client->tickDueMs(clock.get());
    EXPECT_EQ(due, s->getDelayDisconnectTime() + CProxyChannelClient::kDelayDisconnectMs + 1);
    clock.advance(due - 1 - clock.get());
    t.client->heartbeat();
    EXPECT_EQ(t.client->sessions().size(), 2u) << "removed before the moment answered";
    clock.advance(1);
    t.client->heartbeat();
    ASSERT_EQ(t.client->sessions().size(), 1u) << "not removed at the moment answered";
    EXPECT_EQ(t.client->tickDueMs(clock.get()), kNever);

    // The local application closes: the pool's pass ends the session.
    wakes = t.tickWakes.load();
    resetClose(idle.peer);  // a plain close reads as a half-close until shown gone
    ASSERT_TRUE(testsupport::eventually([&] { return t.client->tickDueMs(clock.get()) != kNever; }));
    EXPECT_TRUE(testsupport::eventually([&] { return t.tickWakes.load() > wakes; })) << "the pool's pass woke nobody";
}

// A session the local application closed says "DISC" to the device once,
// after its data, also when the main channel refuses sends at the moment it
// is removed (by the tick, or by the once-a-second check): the refused
// "DISC" waits, keeps the tick due, and goes once the channel takes sends
// again. Without it the device keeps its server connection open until the
// tunnel ends.
TEST(ChanClientUpkeep, ClosedSessionsDiscReachesTheDeviceOnceEvenAfterTheChannelRefusedIt)
{
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        bool removedByCheck;
        int refusedTicks;  // upkeep passes while the channel refuses
    };
    const Case cases[] = {
        {"taken at once, tick", false, 0},
        {"taken at once, check", true, 0},
        {"refused, tick", false, 5},
        {"refused, check", true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClock clock;
        RefusingTunnel t;
        LocalTcpPair pair;
        ProxySessionPtr s = connectedSession(t, pair);
        ASSERT_TRUE(s);
        const uint32_t id = s->getSessionId();

        // The application's last bytes, then its close: the pool's pass
        // sends the data and ends the session. The close is an abort (a
        // reset), which the session sees at once; a plain close reads as the
        // end of the sending side alone until something is sent to it (see
        // the half-close below).
        pair.writeAll("ping");
        resetClose(pair.peer);
        ASSERT_TRUE(testsupport::eventually([&] { return s->getState() == sessionDisconnect; }));
        ASSERT_EQ(t.main->takenFor(id), "SD");
        s.reset();

        t.main->refusing = c.refusedTicks > 0;
        if (c.removedByCheck) {
            EXPECT_TRUE(t.client->check(clock.get()));
        }
        for (int i = 0; i < c.refusedTicks; ++i) t.client->heartbeat();
        if (c.refusedTicks > 0) {
            EXPECT_TRUE(t.client->sessions().empty());
            EXPECT_EQ(t.main->takenFor(id), "SD");
            EXPECT_EQ(t.client->tickDueMs(clock.get()), clock.get()) << "a refused DISC waits for no tick";
            EXPECT_TRUE(t.client->check(clock.get()));
            t.main->refusing = false;
        }
        for (int i = 0; i < 3; ++i) t.client->heartbeat();
        EXPECT_TRUE(t.client->check(clock.get()));
        EXPECT_TRUE(t.client->sessions().empty());
        EXPECT_EQ(t.main->takenFor(id), "SDd");
        EXPECT_EQ(t.client->tickDueMs(clock.get()), kNever);
    }
}

// Over the refusing stand-in on a link clock of the test's, a connected
// session its local application sent `request` over and then ended its
// sending side of (shutdown(SHUT_WR)); the session holds the local
// connection alone. open() is false when it did not get there.
struct HalfClosedSession {
    SteppedClock clock;
    RefusingTunnel t;
    LocalTcpPair pair;
    ProxySessionPtr s;
    uint32_t id = 0;

    bool open(const std::string& request)
    {
        s = connectedSession(t, pair);
        if (!s) return false;
        pair.session.reset();
        pair.writeAll(request);
        if (::shutdown(pair.peer, SHUT_WR) != 0 || !testsupport::eventually([&] { return s->localReadEnded(); })) {
            s.reset();
            return false;
        }
        id = s->getSessionId();
        EXPECT_EQ(t.main->takenFor(id), "SD") << "the request, no DISC";
        return true;
    }
};

// A local application that ends only its sending side (shutdown(SHUT_WR),
// as `nc -N`, socat with its input at end and every "send it all, then
// read" client) keeps its session: the request's bytes went out, no "DISC"
// goes, the session stays connected, and what the device sends afterwards
// reaches the application. Its socket, readable at its end for good, is no
// longer read: the pool does not pass over it without end. Once the
// application closes whole, the session ends and says "DISC" once: a plain
// close shows when a send to it fails (the device's next bytes), an abort
// (reset) at once, by its socket's hang-up.
TEST(ChanClientUpkeep, HalfClosedSessionGetsWhatFollowsAndSaysDiscOnceGoneWhole)
{
    struct Case {
        const char* name;
        bool abort;
    };
    const Case cases[] = {{"closed, then the device sends", false}, {"aborted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalfClosedSession h;
        ASSERT_TRUE(h.open("GET / HTTP/1.0\r\n\r\n"));
        bool consumed = true;
        for (int i = 0; i < 3; ++i) h.t.client->heartbeat();
        EXPECT_TRUE(h.t.client->check(h.clock.get()));
        EXPECT_EQ(h.s->getState(), sessionConnSuccess);
        EXPECT_EQ(h.t.main->takenFor(h.id), "SD") << "a half-close is no close";
        EXPECT_FALSE(h.t.client->needsTimedPass()) << "a socket read to its end needs no pass each period";
        // No pass over it without end: the pool passes only when told of
        // work (a spin would pass thousands of times meanwhile).
        CProxyThreadPool* pool = CProxyThreadPool::instance(1);
        ASSERT_NE(pool, nullptr);
        const uint64_t passesBefore = pool->passes(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(pool->passes(0) - passesBefore, 10u);

        // The reply reaches the application.
        const std::string reply = "HTTP/1.0 200 OK\r\n\r\nhello";
        CPacket data = touBuildData(h.id, reply.data(), static_cast<uint16_t>(reply.size()));
        h.t.client->onTouPacket(data, consumed, false);
        // The read pass writes what it took at its end; outside one, the
        // driver's tick does.
        h.t.client->heartbeat();
        std::string got;
        ASSERT_TRUE(testsupport::eventually([&] {
            got += h.pair.readAvailable();
            return got.size() >= reply.size();
        }));
        EXPECT_EQ(got, reply);
        EXPECT_EQ(h.s->getState(), sessionConnSuccess);

        if (c.abort) {
            resetClose(h.pair.peer);
            EXPECT_TRUE(testsupport::eventually([&] { return h.s->getState() == sessionDisconnect; }))
                << "the hang-up was not seen";
        } else {
            ::close(h.pair.peer);
            h.pair.peer = -1;
            // The first send to a closed end still goes into its socket; its
            // reset answers it, and the socket's hang-up or the next send ends
            // the session.
            EXPECT_TRUE(testsupport::eventually([&] {
                if (h.s->getState() == sessionConnSuccess) {
                    h.t.client->onTouPacket(data, consumed, false);
                    h.t.client->heartbeat();
                }
                return h.s->getState() == sessionDisconnect;
            }));
        }
        EXPECT_TRUE(h.s->streamEnded());
        h.s.reset();
        for (int i = 0; i < 3; ++i) h.t.client->heartbeat();
        EXPECT_TRUE(h.t.client->check(h.clock.get()));
        EXPECT_TRUE(h.t.client->sessions().empty());
        EXPECT_EQ(h.t.main->takenFor(h.id), "SDd");
    }
}

// A local application on this host that ended its sending side and then
// closes whole (a plain close, its reply read or none due) while the
// device's server says nothing: the tunnel's next check sees its socket
// closed and says "DISC" (no keep-alive's wait), its local end closed, not
// reset as if bytes were lost. One that stays half-closed keeps its
// session through the checks.
TEST(ChanClientUpkeep, HalfClosedSessionSaysDiscAtTheCheckOnceClosedWholeOnThisHost)
{
    struct Case {
        const char* name;
        bool closesWhole;
    };
    const Case cases[] = {{"closed whole", true}, {"stays half-closed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalfClosedSession h;
        ASSERT_TRUE(h.open("GET / HTTP/1.1\r\n\r\n"));
        if (c.closesWhole) {
            ::close(h.pair.peer);
            h.pair.peer = -1;
        }

        for (int i = 0; i < 3; ++i) h.t.client->heartbeat();
        EXPECT_TRUE(h.t.client->check(h.clock.get()));
        if (!c.closesWhole) {
            // A second check a tick later: still no "DISC".
            h.clock.advance(1000);
            EXPECT_TRUE(h.t.client->check(h.clock.get()));
            EXPECT_EQ(h.s->getState(), sessionConnSuccess);
            EXPECT_EQ(h.t.main->takenFor(h.id), "SD") << "a half-close is no close";
            EXPECT_EQ(h.t.client->sessions().size(), 1u);
            continue;
        }
        EXPECT_EQ(h.s->getState(), sessionDisconnect) << "the whole close was not seen at the check";
        EXPECT_TRUE(h.s->streamEnded());
        EXPECT_FALSE(h.s->resetsOnClose()) << "a closed local end is no loss";
        EXPECT_TRUE(h.t.client->sessions().empty());
        EXPECT_EQ(h.t.main->takenFor(h.id), "SDd");
        h.s.reset();
        for (int i = 0; i < 3; ++i) h.t.client->heartbeat();
        EXPECT_TRUE(h.t.client->check(h.clock.get()));
        EXPECT_EQ(h.t.main->takenFor(h.id), "SDd") << "one DISC";
    }
}
