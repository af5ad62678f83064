// The pace rule against a table of local readers and where their session
// stands, under the proxy client's own upkeep (TunnelUpkeep.h) on real local
// sockets. The link clock moves only with the reader's pattern, 100 ms at a
// time, each step seen by a whole pass of the upkeep, so a busy machine
// changes nothing. Every row is held to:
// - every byte that reached the reader arrives before its end, in order;
// - no reset for pace while no one is held back: alone on its tunnel, on a
//   sub channel of its own, in a drain (there only the drain's bound);
// - where one is held back (another session's data waits behind its full
//   queue on the shared main channel), a reader that keeps the pace (64 KiB
//   per 5 s, every byte counted) is never reset, and one that does not is
//   reset within CProxySession::kStallCreditMs of the channel's stop, so the
//   other session is served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>

#include "EndedSubChannel.h"
#include "TouLogLines.h"
#include "TunnelUpkeep.h"

using namespace ChanClientTest;

namespace {

enum class Pace { every4500, even16K, burstThenPause, pause30, stops };
enum class Where { alone, beside, ownSubChannel, drain };
const char* const kPaceNames[] = {"64KiBEvery4500ms", "Even16KiBPerSecond", "256KiBThenPause10s", "Pause30sThenReads",
                                  "Stops"};
const char* const kWhereNames[] = {"AloneOnItsTunnel", "BesideAWaitingSession", "OnItsOwnSubChannel", "InADrain"};

constexpr int kMessages = 3000;       // 3 MB for the paced session
constexpr int kAhead = 2000;          // of them before the other session's (beside)
constexpr int kOtherMessages = 100;   // the other session's
constexpr uint32_t kQueueLimit = 262144;
constexpr uint64_t kStepMs = 100;
constexpr uint64_t kSpanMs = 150000;  // the pattern's span; then it reads on at full speed

// The pattern: read `bytes` (none for 0), then `pauseMs` of link time pass;
// over and over until the span ran out. `firstPauseMs` comes before it all.
struct Pattern {
    size_t bytes;
    uint64_t pauseMs;
    uint64_t firstPauseMs;
    size_t firstBytes;  // read once at the start, then only pauses (stops)
};
Pattern patternOf(Pace pace)
{
    switch (pace) {
    case Pace::every4500: return {65536, 4500, 0, 0};
    case Pace::even16K: return {16384, 1000, 0, 0};
    case Pace::burstThenPause: return {262144, 10000, 0, 0};  // like curl --limit-rate 25K
    case Pace::pause30: return {0, 0, 30000, 0};
    default: return {0, 0, 2 * kSpanMs, 30000};
    }
}

// Reads up to `want` bytes (fewer at the connection's end).
void readSome(int fd, size_t want, Received& r)
{
    std::string buf(65536, '\0');
    size_t got = 0;
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) return;
        const ssize_t n = ::recv(fd, &buf[0], std::min(buf.size(), want - got), 0);
        if (n == 0) {
            r.end = End::fin;
            return;
        }
        if (n < 0) {
            r.end = errno == ECONNRESET ? End::reset : End::error;
            return;
        }
        r.bytes.append(buf.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
}

bool liveSession(Upkeep& upkeep, uint32_t id)
{
    bool live = false;
    upkeep.with([&](TestClient& c) {
        for (const ProxySessionPtr& s : c.sessions())
            if (s->getSessionId() == id && !s->writesNoMore()) live = true;
    });
    return live;
}

using Row = std::tuple<Where, Pace>;
class ChanClientReaderPace : public ::testing::TestWithParam<Row> {};

TEST_P(ChanClientReaderPace, NoResetForPaceUnlessAnotherWaitsAndThenOnlyBelowThePace)
{
    const Where where = std::get<0>(GetParam());
    const Pace pace = std::get<1>(GetParam());
    const bool behindPace = pace == Pace::pause30 || pace == Pace::stops;
    const bool resetExpected = where == Where::beside && behindPace;
    ChannelTest::TouLogLines log;

    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    s.t.client->setQueueLimits(kQueueLimit, 64ull * 1024 * 1024);
    // The other session, on the shared main channel: connected, nothing
    // received yet, so it awaits data.
    tunnelbench::LocalTcpPair other;
    uint32_t otherId = 0;
    if (where == Where::beside || where == Where::ownSubChannel) {
        ASSERT_TRUE(s.t.client->createTcpSession(other.session, 0, "127.0.0.1", 7));
        other.session.reset();
        for (const ProxySessionPtr& session : s.t.client->sessions())
            if (session->getSessionId() != s.id) otherId = session->getSessionId();
        bool consumed = true;
        s.t.client->onTouPacket(touBuildAck(otherId, touAckConn), consumed, false);
    }
    const uint32_t mainId = s.t.client->mainChannelId();
    QueueChannel* main = new QueueChannel(mainId, ptcpChannelStateConnSuccess);
    const P2PChannelPtr mainHeld(main);
    s.t.client->setMainChannel(mainHeld);
    QueueChannel* sub = nullptr;
    P2PChannelPtr subHeld;
    switch (where) {
    case Where::alone:
        for (int n = 0; n < kMessages; ++n) main->push(numberedMessage(s.id, n));
        main->push(touBuildAck(s.id, touAckDisc));
        break;
    case Where::beside:
        for (int n = 0; n < kAhead; ++n) main->push(numberedMessage(s.id, n));
        for (int n = 0; n < kOtherMessages; ++n) main->push(numberedMessage(otherId, n));
        main->push(touBuildAck(otherId, touAckDisc));
        for (int n = kAhead; n < kMessages; ++n) main->push(numberedMessage(s.id, n));
        main->push(touBuildAck(s.id, touAckDisc));
        break;
    case Where::ownSubChannel:
        sub = new QueueChannel(kSubId, ptcpChannelStateConnSuccess);
        subHeld = P2PChannelPtr(sub);
        for (int n = 0; n < kMessages; ++n) sub->push(numberedMessage(s.id, n));
        s.t.client->addSubChannel(kSubId, s.id, subHeld);
        for (int n = 0; n < kOtherMessages; ++n) main->push(numberedMessage(otherId, n));
        main->push(touBuildAck(otherId, touAckDisc));
        break;
    case Where::drain:
        for (int n = 0; n < kMessages; ++n) main->push(numberedMessage(s.id, n));
        break;
    }
    QueueChannel& carrier = sub ? *sub : *main;
    const uint32_t carrierId = sub ? kSubId : mainId;
    Upkeep upkeep(std::move(s.t.client));

    // The channels' readable callbacks, every 1 ms while they hold
    // messages; the device closes the sub channel once it gave everything.
    std::atomic<bool> testEnds{false};
    std::thread readable([&] {
        bool subClosed = false;
        while (!testEnds) {
            if (main->left() > 0) upkeep.with([&](TestClient& c) { c.mainChannelRead(linkNowMs(), mainId); });
            if (sub && sub->left() > 0) upkeep.with([&](TestClient& c) { c.mainChannelRead(linkNowMs(), kSubId); });
            if (sub && !subClosed && sub->left() == 0) {
                sub->closeByDevice();
                subClosed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Received otherGot;
    std::thread otherReader;
    if (otherId != 0) otherReader = std::thread([&] { otherGot = readToEnd(other.peer, 65536, nullptr); });
    struct Stopper {
        Upkeep& upkeep;
        std::atomic<bool>& flag;
        std::thread& readable;
        std::thread& otherReader;
        ~Stopper()
        {
            upkeep.stop();  // a failed assertion: the login's end ends every connection
            flag = true;
            readable.join();
            if (otherReader.joinable()) otherReader.join();
        }
    } stopper{upkeep, testEnds, readable, otherReader};

    // The session's queue fills and its channel's read stops on it.
    ASSERT_TRUE(testsupport::eventually([&] {
        bool stalled = false;
        upkeep.with([&](TestClient& c) { stalled = c.stalledReads().count(carrierId) != 0; });
        return stalled;
    }));
    const uint64_t stoppedAt = s.clock.get();
    uint64_t drainLimit = 0;
    if (where == Where::drain) {
        main->setState(ptcpChannelStateDisconnect);
        ASSERT_TRUE(testsupport::eventually([&] {
            bool ended = false;
            upkeep.with([&](TestClient& c) { ended = c.getState() == proxyChannelStateDisconnect; });
            return ended;
        }));
        upkeep.with([&](TestClient& c) { drainLimit = c.drainLimitMs(); });
    }

    // The reader's pattern; the link clock moves only here.
    uint64_t goneAt = 0;  // link ms when the session was first seen ended
    auto pass = [&](uint64_t ms, uint64_t stepMs = kStepMs) {
        for (uint64_t passed = 0; passed < ms && goneAt == 0; passed += stepMs) {
            s.clock.advance(stepMs);
            upkeep.awaitPass(true);  // the checks at the link clock's pace
            if (goneAt == 0 && !liveSession(upkeep, s.id)) goneAt = s.clock.get();
        }
    };
    Pattern pattern = patternOf(pace);
    // A reader that stopped in a drain waits out the drain's bound (minutes
    // of link time: the transport's receive ring is megabytes), looked at
    // once a check.
    const bool waitsOutTheDrain = where == Where::drain && pace == Pace::stops;
    if (waitsOutTheDrain) pattern.firstPauseMs = std::max(pattern.firstPauseMs, drainLimit + 5000);
    Received got;
    got.end = End::nothingFor60s;
    readSome(s.pair.peer, pattern.firstBytes, got);
    pass(pattern.firstPauseMs, waitsOutTheDrain ? 1000 : kStepMs);
    while (pattern.bytes > 0 && got.end == End::nothingFor60s && s.clock.get() < stoppedAt + kSpanMs && goneAt == 0) {
        readSome(s.pair.peer, pattern.bytes, got);
        pass(std::min(pattern.pauseMs, stoppedAt + kSpanMs - s.clock.get()));
    }
    if (got.end == End::nothingFor60s) {
        const Received rest = readToEnd(s.pair.peer, 65536, nullptr);
        got.bytes += rest.bytes;
        got.end = rest.end;
    }
    if (otherReader.joinable()) otherReader.join();
    EXPECT_TRUE(testsupport::eventually([&] { return !liveSession(upkeep, s.id); }));

    const size_t left = carrier.left();
    const size_t arrived = where == Where::drain ? (size_t(kMessages) - left) * kSize : size_t(kMessages) * kSize;
    const std::string seen = std::to_string(got.bytes.size()) + " bytes read of " + std::to_string(arrived) +
                             " that reached the session, ended by " + endName(got.end) + ", the session ended " +
                             (goneAt == 0 ? std::string("after the pattern")
                                          : std::to_string(goneAt - stoppedAt) + " ms after its channel stopped") +
                             "; the library said: " + std::to_string(log.count("fell behind the pace")) +
                             " fell behind, " + std::to_string(log.count("took nothing for")) + " took nothing, " +
                             std::to_string(log.count("the drain's bound")) + " drain's bound";
    if (::testing::Test::HasFailure() || getenv("PACE_LOG") != nullptr) {
        const std::string text = log.text();
        for (size_t at = text.find("session["); at != std::string::npos; at = text.find("session[", at + 1)) {
            const size_t lineEnd = text.find('\n', at);
            const std::string line = text.substr(at, lineEnd - at);
            if (line.find("closed:") != std::string::npos) std::cerr << line << "\n";
        }
    }
    if (getenv("PACE_LOG") != nullptr) std::cerr << seen << "\n";
    const size_t whole = got.bytes.size() / kSize * kSize;
    EXPECT_EQ(orderFault(got.bytes.substr(0, whole), int(whole / kSize)), "") << seen;
    if (resetExpected) {
        // The other session was held back: the reader, below the pace, is
        // reset within the bound and the other is served.
        EXPECT_STREQ(endName(got.end), endName(End::reset)) << seen;
        EXPECT_NE(goneAt, 0u) << seen;
        EXPECT_LE(goneAt, stoppedAt + CProxySession::kStallCreditMs + kStepMs) << seen;
        EXPECT_EQ(log.count("fell behind the pace"), 1u) << seen;
    } else if (where == Where::drain) {
        // Its pace is free; only the drain's bound ends a reader that
        // stopped, and it ends with a reset (its stream did not end).
        EXPECT_STREQ(endName(got.end), endName(End::reset)) << seen;
        EXPECT_EQ(log.count("took nothing for"), 0u) << seen;
        if (pace == Pace::stops) {
            EXPECT_GE(goneAt, stoppedAt + drainLimit) << seen;
        } else {
            EXPECT_EQ(got.bytes.size(), arrived) << seen;
        }
    } else {
        // Never reset: every byte, then the device's end (a FIN).
        EXPECT_EQ(got.bytes.size(), arrived) << seen;
        EXPECT_STREQ(endName(got.end), endName(End::fin)) << seen;
        EXPECT_EQ(log.count("fell behind the pace"), 0u) << seen;
        EXPECT_EQ(log.count("took nothing for"), 0u) << seen;
    }
    if (otherId != 0) {
        EXPECT_STREQ(endName(otherGot.end), endName(End::fin)) << "the other session: " << otherGot.bytes.size();
        EXPECT_EQ(orderFault(otherGot.bytes, kOtherMessages), "") << "the other session";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChanClientReaderPace,
                         ::testing::Combine(::testing::Values(Where::alone, Where::beside, Where::ownSubChannel,
                                                              Where::drain),
                                            ::testing::Values(Pace::every4500, Pace::even16K, Pace::burstThenPause,
                                                              Pace::pause30, Pace::stops)),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(kWhereNames[int(std::get<0>(info.param))]) + "_" +
                                    kPaceNames[int(std::get<1>(info.param))];
                         });

}  // namespace
