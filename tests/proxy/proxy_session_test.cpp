// A session between a real local TCP connection and test callbacks that play
// the tunnel: what it reads, how it frames it, what it keeps when the
// channel refuses, and how it follows the device's acknowledgements.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "Proxy/ProxySession.h"
#include "Proxy/TouFrame.h"
#include "TouLogLines.h"
#include "Proxy/SessionQueueBudget.h"
#include "eventually.h"

using namespace Vornex::Tou;
using Vornex::Memory::CPacket;
using ProxyTest::LocalTcpPair;

namespace {

constexpr uint32_t kSessionId = 0x01020304;
constexpr uint32_t kChannelId = 55;

std::string bytesOf(const CPacket& p)
{
    return std::string(reinterpret_cast<const char*>(p.getBuffer()), p.size());
}

std::string pattern(size_t size, char seed = 0)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + seed + (i >> 8));
    return s;
}

// The tunnel side of the callbacks: answers set by the test, everything
// handed to it recorded.
struct FakeTunnel {
    std::deque<uint32_t> freeAnswers;  // front used per call; the last one stays
    uint32_t mss = 0;
    int take = -1;          // messages write takes; -1 all
    bool leaveSent = false;  // write leaves sent untouched
    std::vector<int> writeCounts;
    std::vector<std::string> written;  // every message taken
    std::vector<std::string> controls;  // every message of the send callback
    std::vector<ChannelHandshakeInfo> handshakes;
    bool channelNeverConnected = false;  // the session's own channel still connects
    int readerWakes = 0;                 // the session asked its socket be watched

    void readerWake() { ++readerWakes; }

    uint32_t freeSpace(uint32_t channelId)
    {
        EXPECT_EQ(channelId, kChannelId);
        const uint32_t v = freeAnswers.front();
        if (freeAnswers.size() > 1) freeAnswers.pop_front();
        return v;
    }
    int write(uint32_t, CPacket* packets, int count, int* sent)
    {
        writeCounts.push_back(count);
        if (leaveSent) return 0;
        const int n = take < 0 || take > count ? count : take;
        for (int i = 0; i < n; ++i) written.push_back(bytesOf(packets[i]));
        *sent = n;
        return n;
    }
    int send(CPacket& packet)
    {
        controls.push_back(bytesOf(packet));
        return static_cast<int>(packet.size());
    }
    uint32_t getMss() { return mss; }
    bool ready(uint32_t) { return true; }
    bool neverConnected(uint32_t) { return channelNeverConnected; }
    int handshake(uint32_t, const ChannelHandshakeInfo& info)
    {
        handshakes.push_back(info);
        return 0;
    }

    SessionCallbacks callbacks()
    {
        SessionCallbacks c;
        c.send.bind<&FakeTunnel::send>(this);
        c.freeSpace.bind<&FakeTunnel::freeSpace>(this);
        c.write.bind<&FakeTunnel::write>(this);
        c.mss.bind<&FakeTunnel::getMss>(this);
        c.ready.bind<&FakeTunnel::ready>(this);
        c.handshake.bind<&FakeTunnel::handshake>(this);
        c.neverConnected.bind<&FakeTunnel::neverConnected>(this);
        c.readerWake.bind<&FakeTunnel::readerWake>(this);
        return c;
    }
    // The payloads taken, joined.
    std::string payloads() const
    {
        std::string all;
        for (const std::string& m : written) all += m.substr(12);
        return all;
    }
};

struct SessionFixture : ::testing::Test {
    ProxyTest::SteppedClock clock;
    FakeTunnel tunnel;
    LocalTcpPair pair;
    std::unique_ptr<CProxySession> session;

    void make(int mtu = 1200)
    {
        session.reset(new CProxySession(kSessionId, tunnel.callbacks(), "127.0.0.1", 8000, mtu));
        session->setChannelId(kChannelId);
        session->setSock(pair.session);
        session->setSendDiscOnClose(false);
    }
    void sendAndWait(const std::string& bytes)
    {
        pair.writeAll(bytes);
        ASSERT_TRUE(testsupport::eventually([&] { return pair.waitingAtSession() >= static_cast<int>(bytes.size()); }));
    }
    CPacket message(const std::string& bytes)
    {
        CPacket p(bytes.size(), 0);
        memcpy(p.getBuffer(), bytes.data(), bytes.size());
        return p;
    }
    CPacket ack(const char* code, uint16_t length = 0, const std::string& extra = "")
    {
        std::string b(12, '\0');
        b[0] = 0x12;
        b[2] = static_cast<char>(length >> 8);
        b[3] = static_cast<char>(length);
        b[4] = 1, b[5] = 2, b[6] = 3, b[7] = 4;
        return message(b + code + extra);
    }
    CPacket data(const std::string& payload)
    {
        return touBuildData(kSessionId, payload.data(), static_cast<uint16_t>(payload.size()));
    }
};

}  // namespace

TEST_F(SessionFixture, OneIterationReadsWhatTheFreeSpaceFrames)
{
    struct Case {
        uint32_t freeSpace;
        size_t bytes, messages, lastPayload;
    };
    const Case cases[] = {{100000, 99136, 72, 588}, {99400, 98548, 71, 1388}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeSpace);
        tunnel = FakeTunnel();
        tunnel.freeAnswers = {c.freeSpace};
        tunnel.mss = 1400;
        make();
        const std::string sent = pattern(c.bytes);
        sendAndWait(sent);
        session->setState(sessionConnSuccess);
        bool full = false;
        EXPECT_TRUE(session->readTcp(full));
        EXPECT_FALSE(full);
        ASSERT_FALSE(tunnel.writeCounts.empty());
        EXPECT_EQ(tunnel.writeCounts[0], static_cast<int>(c.messages));
        ASSERT_EQ(tunnel.written.size(), c.messages);
        EXPECT_EQ(tunnel.written.front().size(), 1400u);
        EXPECT_EQ(tunnel.written.back().size(), c.lastPayload + 12);
        EXPECT_EQ(tunnel.written.front().substr(0, 12), std::string("\x10\x00\x05\x6C\x01\x02\x03\x04\0\0\0\0", 12));
        EXPECT_EQ(tunnel.payloads(), sent);
    }
}

TEST_F(SessionFixture, FullChannelIsSignalledOnlyOnTheFirstIteration)
{
    make(1200);
    sendAndWait(pattern(3000));
    tunnel.freeAnswers = {500};  // below half a payload
    bool full = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_TRUE(full);
    EXPECT_TRUE(tunnel.writeCounts.empty());

    // Room for one whole message, then none: the second iteration finds the
    // channel full, but the call has already sent.
    tunnel.freeAnswers = {1212, 0};
    full = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_FALSE(full);
    EXPECT_EQ(tunnel.writeCounts, std::vector<int>({1}));
}

TEST_F(SessionFixture, MessagesTheChannelRefusesGoFirstNextTime)
{
    ChannelTest::TouLogLines log;
    make(100);
    tunnel.freeAnswers = {100000};
    tunnel.take = 3;
    const std::string first = pattern(500, 1);
    sendAndWait(first);
    bool full = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_EQ(tunnel.writeCounts, std::vector<int>({5}));
    EXPECT_EQ(log.count("remainPackNum:2"), 1u);

    const std::string later = pattern(100, 2);
    sendAndWait(later);
    tunnel.take = -1;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_EQ(tunnel.writeCounts, std::vector<int>({5, 2}));  // nothing new read
    EXPECT_EQ(tunnel.payloads(), first);
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_EQ(tunnel.payloads(), first + later);
}

TEST_F(SessionFixture, MessagesNoChannelTookAreKept)
{
    make(100);
    tunnel.freeAnswers = {100000};
    tunnel.leaveSent = true;
    const std::string bytes = pattern(250);
    sendAndWait(bytes);
    bool full = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_TRUE(tunnel.written.empty());
    tunnel.leaveSent = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_EQ(tunnel.payloads(), bytes);
}

// The end of the local read side (the application's shutdown(SHUT_WR)) ends
// only the reading: the session stays connected and reports nothing, and
// further calls read nothing; the application's abort (a reset) then ends
// it, reported once.
TEST_F(SessionFixture, LocalEndClosingEndsTheSessionItsHalfCloseDoesNot)
{
    make();
    tunnel.freeAnswers = {100000};
    session->setState(sessionConnSuccess);
    ProxyTest::ReportLog reports;
    sendAndWait("request");
    ::shutdown(pair.peer, SHUT_WR);
    bool full = false;
    ASSERT_TRUE(testsupport::eventually([&] { return session->readTcp(full) && session->localReadEnded(); }));
    EXPECT_EQ(tunnel.payloads(), "request");
    EXPECT_EQ(session->getState(), sessionConnSuccess);
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_FALSE(session->streamEnded());
    EXPECT_EQ(reports.count({"\"errCode\":\"20406\"", "loop connection remote close"}), 0u);

    struct linger abort = {1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(testsupport::eventually([&] { return !session->readTcp(full); }));
    EXPECT_EQ(session->getState(), sessionDisconnect);
    EXPECT_TRUE(session->streamEnded());
    EXPECT_EQ(reports.count({"\"errCode\":\"20406\"", "loop connection remote close"}), 1u);
    EXPECT_FALSE(session->readTcp(full));
}

TEST_F(SessionFixture, AcknowledgementsMoveTheState)
{
    struct Case {
        const char* name;
        const char* code;
        uint16_t length;
        std::string extra;
        bool delayRecycle;
        int before, after;
        size_t handshakes;
        bool channelNeverConnected = false;  // the session's own (sub) channel
    };
    const std::string block("\x00\x00\x04\x78\x0A\x0B\x0C\x0D", 8);
    const Case cases[] = {
        {"CONN, length 0", "CONN", 0, "", false, sessionInit, sessionConnSuccess, 0},
        {"CONN, length 12", "CONN", 12, block, false, sessionInit, sessionConnSuccess, 1},
        {"SINV", "SINV", 0, "", false, sessionInit, sessionConnRepeatId, 0},
        {"DISC", "DISC", 0, "", false, sessionConnSuccess, sessionDisconnect, 0},
        {"unknown code", "WHAT", 0, "", false, sessionConnSuccess, sessionDisconnect, 0},
        {"DISC, delay recycle", "DISC", 0, "", true, sessionConnSuccess, sessionDelayDisconnect, 0},
        {"DISC, delay recycle, closed", "DISC", 0, "", true, sessionDisconnect, sessionDisconnect, 0},
        // A refusal: nothing can come on a sub channel that never connected.
        {"DISC before CONN, sub channel never connected", "DISC", 0, "", true, sessionInit, sessionDisconnect, 0,
         true},
        // It connected: data sent before the "DISC" may still come on it.
        {"DISC before CONN, sub channel connected", "DISC", 0, "", true, sessionInit, sessionDelayDisconnect, 0},
        // After "CONN" a sub channel may still connect and bring data.
        {"DISC after CONN, sub channel not yet connected", "DISC", 0, "", true, sessionConnSuccess,
         sessionDelayDisconnect, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel = FakeTunnel();
        tunnel.channelNeverConnected = c.channelNeverConnected;
        make();
        session->setDelayRecycle(c.delayRecycle);
        session->setState(c.before);
        bool taken = true;
        session->onData(ack(c.code, c.length, c.extra), taken);
        EXPECT_TRUE(taken);
        EXPECT_EQ(session->getState(), c.after);
        ASSERT_EQ(tunnel.handshakes.size(), c.handshakes);
        if (c.handshakes == 1) {
            EXPECT_EQ(tunnel.handshakes[0].mss, 1144);
            EXPECT_EQ(tunnel.handshakes[0].connId, 0x0A0B0C0D);
            EXPECT_EQ(static_cast<uint32_t>(tunnel.handshakes[0].sessionId), kSessionId);
        }
    }
}

TEST_F(SessionFixture, SecondDiscKeepsTheDelayTime)
{
    make();
    session->setDelayRecycle(true);
    session->setState(sessionConnSuccess);
    bool taken = true;
    session->onData(ack("DISC"), taken);
    const uint64_t entered = session->getDelayDisconnectTime();
    EXPECT_EQ(entered, clock.get());
    clock.advance(5000);
    session->onData(ack("DISC"), taken);
    EXPECT_EQ(session->getState(), sessionDelayDisconnect);
    EXPECT_EQ(session->getDelayDisconnectTime(), entered);
}

// A local reader that takes nothing: what its socket cannot take queues in
// the session up to the session's bound or the tunnel's, whichever comes
// first; the next message is refused (a refusal at the tunnel's bound is
// told to the budget) until the queue has room; nothing is lost or
// reordered.
TEST_F(SessionFixture, QueueHoldsWhatTheSocketCannotTakeUpToItsBound)
{
    struct Case {
        const char* name;
        uint32_t sessionLimit;
        uint64_t tunnelLimit;
        bool tunnelRefusal;
    };
    const Case cases[] = {
        {"session bound", 512 * 1024, 64ull << 20, false},
        {"tunnel bound", 8u << 20, 512 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalTcpPair local;
        auto budget = std::make_shared<SessionQueueBudget>();
        budget->setLimits(c.sessionLimit, c.tunnelLimit);
        CProxySession s(kSessionId, tunnel.callbacks(), "127.0.0.1", 8000, 1200);
        s.setChannelId(kChannelId);
        s.setSock(local.session);
        s.setSendDiscOnClose(false);
        s.setQueueBudget(budget);
        s.setState(sessionConnSuccess);

        std::string expected;
        bool taken = true;
        std::string refused;
        for (int n = 0; n < 2000 && taken; ++n) {
            const std::string payload = pattern(60000, static_cast<char>(n));
            s.onData(data(payload), taken);
            if (taken) expected += payload;
            else refused = payload;
        }
        ASSERT_FALSE(taken);
        EXPECT_TRUE(s.queueRefused());
        EXPECT_FALSE(s.mayTakeMore());
        EXPECT_LE(s.queuedBytes(), std::min<uint64_t>(c.sessionLimit, c.tunnelLimit));
        EXPECT_GT(s.queuedBytes() + 60000, std::min<uint64_t>(c.sessionLimit, c.tunnelLimit));
        EXPECT_EQ(budget->used(), s.queuedBytes());
        EXPECT_EQ(budget->takeRefusal() != 0, c.tunnelRefusal);

        std::string got;
        ASSERT_TRUE(testsupport::eventually([&] {
            got += local.readAvailable();
            return s.flushPending() == 0;
        }));
        EXPECT_TRUE(s.mayTakeMore());
        EXPECT_EQ(budget->used(), 0u);
        taken = true;
        s.onData(data(refused), taken);
        EXPECT_TRUE(taken);
        EXPECT_FALSE(s.queueRefused());
        expected += refused;
        ASSERT_TRUE(testsupport::eventually([&] {
            s.flushPending();
            got += local.readAvailable();
            return got.size() >= expected.size();
        }));
        EXPECT_TRUE(got == expected);
    }
}

// The device's "DISC" after data the local socket has not taken yet: the
// data still goes out whole, then the session ends; it is read no more
// meanwhile (Delay DisConnect).
TEST_F(SessionFixture, DiscBehindQueuedDataEndsTheSessionOnceWritten)
{
    make();
    session->setState(sessionConnSuccess);
    std::string expected;
    bool taken = true;
    for (int n = 0; n < 2000 && session->hasNoPending(); ++n) {
        const std::string payload = pattern(60000, static_cast<char>(n));
        session->onData(data(payload), taken);
        expected += payload;
    }
    ASSERT_FALSE(session->hasNoPending());
    session->onData(ack("DISC"), taken);
    EXPECT_EQ(session->getState(), sessionDelayDisconnect);
    EXPECT_TRUE(session->endsWhenWritten());
    std::string got;
    ASSERT_TRUE(testsupport::eventually([&] {
        got += pair.readAvailable();
        return session->flushPending() == 0;
    }));
    EXPECT_EQ(session->getState(), sessionDisconnect);
    ASSERT_TRUE(testsupport::eventually([&] {
        got += pair.readAvailable();
        return got.size() >= expected.size();
    }));
    EXPECT_TRUE(got == expected);
}

// An ended session never comes back: an answer that arrives after its end
// is ignored with a log line, and nothing more reaches its local socket
// (the device's "DISC", then "CONN" for the same id before the tunnel
// removed the session, then 512 bytes of data).
TEST_F(SessionFixture, AnswerAfterTheEndNeverRevivesTheSession)
{
    ChannelTest::TouLogLines log;
    struct Case {
        const char* name;
        const char* answer;
        bool timedOut;  // ended by the connect time-out instead of "DISC"
    };
    const Case cases[] = {
        {"DISC then CONN", "CONN", false},
        {"DISC then SINV", "SINV", false},
        {"time-out then CONN", "CONN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        session->setState(sessionConnSuccess);
        bool taken = true;
        if (c.timedOut) {
            session->setState(sessionConnTimeout);
        } else {
            session->onData(ack("DISC"), taken);
        }
        const int ended = session->getState();
        session->onData(ack(c.answer), taken);
        EXPECT_EQ(session->getState(), ended);
        session->onData(data(pattern(512)), taken);
        EXPECT_TRUE(taken);
        testsupport::settle();
        EXPECT_EQ(pair.readAvailable(), "");
    }
    EXPECT_EQ(log.count("after the session ended"), 3u);

    // Delay DisConnect has ended too: "CONN" leaves it there.
    make();
    session->setDelayRecycle(true);
    session->setState(sessionConnSuccess);
    bool taken = true;
    session->onData(ack("DISC"), taken);
    session->onData(ack("CONN"), taken);
    EXPECT_EQ(session->getState(), sessionDelayDisconnect);
}

// Closed for a stalled reader: the queue is dropped and its bytes given
// back, "DISC" is due, and the local application sees its connection reset
// once the session lets go of it.
TEST_F(SessionFixture, StalledCloseResetsTheLocalConnection)
{
    ChannelTest::TouLogLines log;
    make();
    auto budget = std::make_shared<SessionQueueBudget>();
    session->setQueueBudget(budget);
    session->setState(sessionConnSuccess);
    bool taken = true;
    for (int n = 0; n < 2000 && session->hasNoPending(); ++n) session->onData(data(pattern(60000)), taken);
    ASSERT_FALSE(session->hasNoPending());
    session->closeStalled("its local reader took nothing");
    EXPECT_EQ(session->getState(), sessionDisconnect);
    EXPECT_TRUE(session->hasNoPending());
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(log.count("closed: its local reader took nothing"), 1u);
    session->onData(data("late"), taken);
    EXPECT_TRUE(taken);

    pair.session.reset();
    session.reset();
    char buf[65536];
    ssize_t k = 0;
    while ((k = ::recv(pair.peer, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(k, -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SessionFixture, EndedSessionDiscardsWhatArrives)
{
    for (int dead : {sessionDisconnect, sessionConnTimeout}) {
        SCOPED_TRACE(dead);
        make();
        session->setState(sessionConnSuccess);
        bool taken = true;
        for (int n = 0; n < 2000 && session->hasNoPending(); ++n) session->onData(data(pattern(60000)), taken);
        ASSERT_FALSE(session->hasNoPending());
        session->setState(dead);
        EXPECT_EQ(session->flushPending(), 0u);
        EXPECT_TRUE(session->hasNoPending());
        session->onData(data("late"), taken);
        EXPECT_TRUE(taken);
        EXPECT_TRUE(session->hasNoPending());
        pair.readAvailable();
    }
}

TEST_F(SessionFixture, UnansweredSessionTimesOutAfterTenSeconds)
{
    ProxyTest::ReportLog reports;
    make();
    const std::string disc("\x12\x00\x00\x00\x01\x02\x03\x04\x00\x00\x00\x00" "DISC", 16);
    clock.advance(10000);
    session->heartbeat();
    EXPECT_EQ(session->getState(), sessionInit);
    EXPECT_TRUE(tunnel.controls.empty());
    clock.advance(1);
    session->heartbeat();
    EXPECT_EQ(session->getState(), sessionConnTimeout);
    EXPECT_EQ(tunnel.controls, std::vector<std::string>({disc}));
    EXPECT_EQ(reports.count({"\"errCode\":\"20403\"", "connection timeout, close session, state:0"}), 1u);

    // A closed session repeats its DISC on every tick; a connected one is quiet.
    session->setState(sessionDisconnect);
    session->heartbeat();
    EXPECT_EQ(tunnel.controls.size(), 2u);
    session->setState(sessionConnSuccess);
    session->heartbeat();
    EXPECT_EQ(tunnel.controls.size(), 2u);
}

TEST_F(SessionFixture, DestructionSendsDiscUnlessTold)
{
    make();
    session->setSendDiscOnClose(true);
    session.reset();
    EXPECT_EQ(tunnel.controls.size(), 1u);
    make();
    session.reset();
    EXPECT_EQ(tunnel.controls.size(), 1u);
}

TEST_F(SessionFixture, LateReadLoopAndBlockedTimeAreReported)
{
    ProxyTest::ReportLog reports;
    make(1200);
    tunnel.freeAnswers = {100000};
    bool full = false;
    // Bytes the channel refused wait, and the next read comes 501 ms later:
    // a late pass.
    tunnel.take = 0;
    sendAndWait("abc");
    session->readTcp(full);
    clock.advance(501);
    tunnel.take = -1;
    session->readTcp(full);
    EXPECT_EQ(reports.count({"\"errCode\":\"20408\"", "read loop inverval long, cost:501"}), 1u);
    // A drained socket waits for data without a pass: no late pass when it
    // comes.
    session->readTcp(full);
    clock.advance(2000);
    session->readTcp(full);
    EXPECT_EQ(reports.count({"\"errCode\":\"20408\""}), 1u);

    // Blocked 300 ms, then free: reported (the first report of the session).
    auto blockFor = [&](uint64_t ms) {
        tunnel.freeAnswers = {0};
        session->readTcp(full);
        clock.advance(ms);
        tunnel.freeAnswers = {100000};
        session->readTcp(full);
    };
    blockFor(300);
    EXPECT_EQ(reports.count({"\"errCode\":\"20409\"", "sendbuf full block recv 300 ms"}), 1u);
    clock.advance(100);
    blockFor(100);  // within a second of the last report: kept for later
    EXPECT_EQ(reports.count({"\"errCode\":\"20409\""}), 1u);
    clock.advance(900);
    blockFor(100);
    EXPECT_EQ(reports.count({"\"errCode\":\"20409\"", "sendbuf full block recv 200 ms"}), 1u);
}

// The length field has 16 bits: a larger MSS still frames whole messages.
TEST_F(SessionFixture, PayloadNeverOutgrowsTheLengthField)
{
    make();
    tunnel.freeAnswers = {200000};
    tunnel.mss = 70000;
    const std::string bytes = pattern(131072);
    sendAndWait(bytes);
    bool full = false;
    session->readTcp(full);
    ASSERT_FALSE(tunnel.written.empty());
    for (const std::string& m : tunnel.written) {
        const TouHeader h = touReadHeader(reinterpret_cast<const uint8_t*>(m.data()));
        EXPECT_EQ(h.length + 12u, m.size());
        EXPECT_LE(m.size(), 65535u + 12u);
    }
    EXPECT_EQ(tunnel.payloads(), bytes);
}

namespace {

// A session on one end of a local socket pair whose buffers are small, so a
// 65,535-byte message is written only in part and the rest waits in the
// queue; the test reads the other end.
struct SmallBufferSession {
    explicit SmallBufferSession(FakeTunnel& tunnel)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        peer = ends[1];
        session.reset(new CProxySession(kSessionId, tunnel.callbacks(), "127.0.0.1", 8000, 1200));
        session->setChannelId(kChannelId);
        session->setSock(Vornex::Tou::SocketPtr(new Vornex::DAZEzaruz::Socket(ends[0], true)));
        session->setSendDiscOnClose(false);
        const int small = 4096;  // after setSock, which asks for large buffers
        ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        session->setState(sessionConnSuccess);
    }
    ~SmallBufferSession()
    {
        session.reset();
        if (peer >= 0) ::close(peer);
    }
    std::string readAvailable()
    {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // What the local application reads once it drains its socket and the
    // session writes what it holds; true when all of `expected` arrived and
    // nothing is pending any more.
    bool drainsTo(const std::string& expected, std::string& got)
    {
        return testsupport::eventually([&] {
            got += readAvailable();
            session->flushPending();
            got += readAvailable();
            return got.size() >= expected.size() && session->hasNoPending();
        });
    }

    int peer = -1;
    std::unique_ptr<CProxySession> session;
};

}  // namespace

// Empty data messages (any device or relay may send them) behind a message
// the socket took only in part: taken and dropped, they never stall the
// queue, and every byte around them arrives.
TEST_F(SessionFixture, EmptyDataMessagesNeverStallTheQueue)
{
    for (int empties : {1, 64, 65}) {
        SCOPED_TRACE(empties);
        SmallBufferSession local(tunnel);
        ASSERT_GE(local.peer, 0);
        const std::string big = pattern(65535, static_cast<char>(empties));
        bool taken = true;
        local.session->onData(data(big), taken);
        ASSERT_FALSE(local.session->hasNoPending()) << "the socket took it whole: buffers too large to show it";
        for (int n = 0; n < empties; ++n) {
            local.session->onData(data(""), taken);
            EXPECT_TRUE(taken);
        }
        local.session->onData(data("HELLO"), taken);
        EXPECT_TRUE(taken);
        const std::string expected = big + "HELLO";
        std::string got;
        EXPECT_TRUE(local.drainsTo(expected, got)) << got.size() << " of " << expected.size() << " bytes";
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(local.session->getState(), sessionConnSuccess);
    }
}

// A read pass's messages wait for its end (flushPending) and go out in
// gathered writes: nothing reaches the socket while the pass queues, then
// every byte arrives once and in order, though the 4 KiB socket takes each
// batch only in part; such a batch wakes the pool (its socket is watched),
// and a pass of more than 64 messages is written as it goes.
TEST_F(SessionFixture, BatchesArriveWholeAndInOrderAcrossPartialWrites)
{
    SmallBufferSession local(tunnel);
    ASSERT_GE(local.peer, 0);
    std::string expected, got;
    int n = 0;
    for (int messages : {50, 30, 64, 100, 7}) {
        SCOPED_TRACE(messages);
        const int wakesBefore = tunnel.readerWakes;
        const bool emptyBefore = local.session->hasNoPending();
        for (int i = 0; i < messages; ++i, ++n) {
            const std::string payload = pattern(1 + (n * 977) % 3000, static_cast<char>(n));
            bool taken = true;  // onData clears it when it refuses
            local.session->onData(data(payload), taken);
            ASSERT_TRUE(taken);
            expected += payload;
        }
        if (emptyBefore && messages <= CProxySession::kGatherPieces) {
            EXPECT_EQ(local.readAvailable(), "") << "written before the pass ended";
        }
        local.session->flushPending();  // the pass's end
        if (emptyBefore) EXPECT_GT(tunnel.readerWakes, wakesBefore) << "a batch taken in part woke nobody";
        got += local.readAvailable();  // the reader takes some, not all
    }
    EXPECT_TRUE(local.drainsTo(expected, got)) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(local.session->queuedBytes(), 0u);
}

// Data after the device's "DISC" is never delivered, whether the local
// application had drained its socket or the session still holds a queue;
// what came before the "DISC" arrives whole and the session ends cleanly,
// with one log line. A session with its own sub channel (delay recycle)
// hears the "DISC" on the main channel, so data that arrives after it on
// the sub channel was sent before it: that is still written.
TEST_F(SessionFixture, DataAfterDiscIsNeverDelivered)
{
    struct Case {
        const char* name;
        bool drainedFirst;
        bool delayRecycle;
        int endState;
    };
    const Case cases[] = {
        {"drained, then DISC", true, false, sessionDisconnect},
        {"queued, then DISC", false, false, sessionDisconnect},
        {"drained, DISC, delay recycle", true, true, sessionDelayDisconnect},
        {"queued, DISC, delay recycle", false, true, sessionDelayDisconnect},
    };
    const std::string lateData = std::string("after") + "and more";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelTest::TouLogLines log;
        SmallBufferSession local(tunnel);
        ASSERT_GE(local.peer, 0);
        local.session->setDelayRecycle(c.delayRecycle);
        const std::string before = pattern(c.drainedFirst ? 1000 : 65535, 7);
        bool taken = true;
        local.session->onData(data(before), taken);
        std::string got;
        if (c.drainedFirst) ASSERT_TRUE(local.drainsTo(before, got));
        EXPECT_EQ(local.session->hasNoPending(), c.drainedFirst);
        local.session->onData(ack("DISC"), taken);
        for (const char* late : {"after", "and more"}) {
            local.session->onData(data(late), taken);
            EXPECT_TRUE(taken);
        }
        const std::string owed = c.delayRecycle ? before + lateData : before;
        EXPECT_TRUE(local.drainsTo(owed, got));
        got += local.readAvailable();
        EXPECT_TRUE(got == owed) << got.size() << " bytes, " << owed.size() << " owed";
        EXPECT_EQ(local.session->getState(), c.endState);
        EXPECT_EQ(log.count("data after the device's DISC discarded"), c.delayRecycle ? 0u : 1u);
    }
}
