// Nolt channels in one process: the options a channel sets, the handler
// threads' dispatch of one wait result (through a scripted epoll set), the
// choice of handler, and the connect supervision against late events.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <fstream>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelTestSupport.h"
#include "NoltWire.h"
#include "TouLogLines.h"
#include "core/nolt_peer_end.h"
#include "NoltHeldSocket.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/NoltChannel.h"
#include "P2PSDK/ReportStat.h"
#include "PTCP/P2pChannelMng.h"
#include "PTCP/NoltChannelHandler.h"

using namespace ChannelTest;
using namespace Vornex::Tou;

namespace {

// ---- the options of a new channel ----

struct OptionsCase {
    const char* name;
    int linkType;
    const char* sVersion;
    int sessionId;
    int priority;
    std::vector<std::vector<int>> expected;  // {option, values...} after the six common ones
};

TEST(NoltChannelOptionsTest, FollowChannelKindPathAndPeerVersion) {
    const int all = -1;  // link id 0xFFFFFFFF
    const OptionsCase cases[] = {
        {"main, P2P, current peer", linkThroughP2P, "1.0.0", 0, 0, {{12, 1, 30}, {9, all, all}}},
        {"main over a relay", linkThroughRelay, "1.2.0", 0, 0, {{9, all, all}}},
        {"main, older peer", linkThroughP2P, "0.9.9", 0, 0, {{9, all, all}}},
        {"main, peer without version", linkThroughP2P, "", 0, 0, {{9, all, all}}},
        {"sub, priority 1", linkThroughP2P, "1.0.0", 7, 1, {{13, 1}, {14, 1}, {9, 7, 7}}},
        {"sub, priority 0", linkThroughRelay, "1.0.0", 8, 0, {{13, 1}, {9, 8, 8}}},
        {"sub, older peer, priority 1", linkThroughP2P, "", 9, 1, {{14, 1}, {9, 9, 9}}},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NoltOptionSetting> got = noltChannelOptions(1428, 65536, c.linkType, c.sVersion, c.sessionId, c.priority);
        std::vector<std::vector<int>> flat;
        for (const NoltOptionSetting& s : got) {
            std::vector<int> row = {s.option};
            for (int i = 0; i < s.len / static_cast<int>(sizeof(int)); ++i) row.push_back(s.values[i]);
            flat.push_back(row);
        }
        std::vector<std::vector<int>> expected = {{5, 1428}, {3, 1}, {10, 0}, {11, 0}, {1, 65536}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, flat);
    }
}

// ---- a scripted epoll set ----

struct ScriptedEpoll {
    std::mutex lock;
    std::vector<std::string> calls;  // "modify fd events", "remove fd", ...
    int createResults[4] = {0, 0, 0, 0};
    int created = 0;
    std::atomic<int> waits{0};
    std::atomic<int> waitResult{0};
    std::atomic<int> readableFd{-1};   // reported IN by every wait on readableEid while set
    std::atomic<int> readableEid{100};  // handler 0's set
    std::atomic<int> readableRounds{0};

    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    size_t count(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }
};
ScriptedEpoll* g_epoll = nullptr;

int scriptedCreate() {
    int i = g_epoll->created++;
    return i < 4 && g_epoll->createResults[i] < 0 ? g_epoll->createResults[i] : 100 + i;
}
int scriptedAdd(int, int fd, int events) {
    g_epoll->record("add " + std::to_string(fd) + " " + std::to_string(events));
    return 0;
}
int scriptedModify(int, int fd, int events) {
    g_epoll->record("modify " + std::to_string(fd) + " " + std::to_string(events));
    return 0;
}
int scriptedRemove(int, int fd) {
    g_epoll->record("remove " + std::to_string(fd));
    return 0;
}
// Nothing is ready unless a test names a readable channel; otherwise the
// tests hand wait results to dispatchEvents.
int scriptedWait(int eid, nolt_epoll_event_t* events, int, int) {
    g_epoll->waits.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int fd = g_epoll->readableFd.load();
    if (fd < 0 || eid != g_epoll->readableEid.load()) return g_epoll->waitResult.load();
    g_epoll->readableRounds.fetch_add(1);
    events[0] = {NOLT_EPOLL_IN, fd};
    return 1;
}
int scriptedRelease(int) { return 0; }
int scriptedNotify(int) { return 0; }

const NoltEpollCalls kScripted = {scriptedCreate, scriptedAdd,     scriptedModify, scriptedRemove,
                                  scriptedWait,   scriptedRelease, scriptedNotify};

// Records the order in which channels' readable callbacks run.
struct OrderRecorder {
    std::mutex lock;
    std::vector<int> sessions;
    std::function<void(uint32_t)> alsoOnRead;  // e.g. a callback that stops its own channel
    void onReadable(uint64_t, uint32_t id) {
        {
            std::lock_guard<std::mutex> guard(lock);
            sessions.push_back(static_cast<int>(id));
        }
        if (alsoOnRead) alsoOnRead(id);
    }
    ChannelReadable delegate() { return ChannelReadable::fromMember<&OrderRecorder::onReadable>(this); }
};

class NoltHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_epoll = &epoll;
        path = bindLoopback();
        pointAt(path, path);
    }
    void TearDown() override {
        for (auto& channel : channels) handler().unregistFd(channel->getFd());
        channels.clear();
        manager.reset();
        g_epoll = nullptr;
    }
    CNoltChannelHandler& handler() { return manager->handler(0); }

    // The readable callbacks run so far.
    size_t callbacks() {
        std::lock_guard<std::mutex> guard(recorder.lock);
        return recorder.sessions.size();
    }

    // Handler 0 paused after a round whose readable callback took nothing:
    // a pause longer than any test, one connected channel reported readable
    // at every wait while epoll.readableFd names it, its callback run once.
    // Null when that first round did not come.
    CNoltChannel* pausedAfterARoundThatTookNothing() {
        constexpr int kPauseLongerThanAnyTestMs = 10 * 60 * 1000;
        manager.reset(new CNoltChannelHandlerManager(kScripted, kPauseLongerThanAnyTestMs));
        CNoltChannel& channel = addChannel(6, 0);
        channel.setState(ptcpChannelStateConnSuccess);
        epoll.readableFd = channel.getFd();
        return waitFor([&] { return callbacks() == 1; }, testsupport::kNoProgressMs) ? &channel : nullptr;
    }

    // A channel whose readable callback reports its session id as the
    // channel id, registered with handler 0.
    CNoltChannel& addChannel(int sessionId, int priority, bool registered = true) {
        if (!manager) manager.reset(new CNoltChannelHandlerManager(kScripted));
        channels.emplace_back(new CNoltChannel(65536, 65536, recorder.delegate(), &path.info, path.socket, "pid@sn",
                                               linkThroughP2P, 1400, "pid", "1.0.0", sessionId, priority));
        CNoltChannel& channel = *channels.back();
        channel.setChannelId(static_cast<uint32_t>(sessionId));
        EXPECT_GE(channel.getFd(), 0);
        if (registered) {
            EXPECT_EQ(0, handler().registFd(channel.getFd(), &channel));
        }
        return channel;
    }

    ScriptedEpoll epoll;
    PathEnd path;
    OrderRecorder recorder;
    std::unique_ptr<CNoltChannelHandlerManager> manager;
    std::vector<std::unique_ptr<CNoltChannel>> channels;
};

// One wait holding a main channel and sub channels of priorities 0, 5 and
// 1: main first, then priority 1, then the others in their order.
TEST_F(NoltHandlerTest, OneWaitIsServedMainThenHighThenTheRest) {
    CNoltChannel& low = addChannel(10, 0);
    CNoltChannel& odd = addChannel(11, 5);
    CNoltChannel& high = addChannel(12, 1);
    CNoltChannel& main = addChannel(0, 0);
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_IN, low.getFd()},
                                   {NOLT_EPOLL_IN, odd.getFd()},
                                   {NOLT_EPOLL_IN, high.getFd()},
                                   {NOLT_EPOLL_IN, main.getFd()}};
    // The process clock reads 0 in its first millisecond: a touch then would
    // look like none.
    while (Vornex::Infra::monotonicMilliseconds() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handler().dispatchEvents(events, 4);
    EXPECT_EQ((std::vector<int>{0, 12, 10, 11}), recorder.sessions);
    for (CNoltChannel* c : {&low, &odd, &high, &main}) EXPECT_NE(0u, c->getLastRecvTime());
}

TEST_F(NoltHandlerTest, OutConnectsOnceAndLeavesOnlyInWatched) {
    CNoltChannel& channel = addChannel(0, 0);
    channel.setState(ptcpChannelStateConnStart);
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_OUT | NOLT_EPOLL_IN, channel.getFd()}};
    handler().dispatchEvents(events, 1);
    EXPECT_EQ(ptcpChannelStateConnSuccess, channel.getState());
    EXPECT_EQ(1u, epoll.count("modify " + std::to_string(channel.getFd()) + " 1"));
    EXPECT_EQ((std::vector<int>{0}), recorder.sessions);  // IN served first
}

TEST_F(NoltHandlerTest, ErrDisconnectsAndLeavesTheSetButNotTheMap) {
    CNoltChannel& channel = addChannel(3, 0);
    channel.setState(ptcpChannelStateConnSuccess);
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_ERR, channel.getFd()}};
    handler().dispatchEvents(events, 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel.getState());
    EXPECT_EQ(1u, epoll.count("remove " + std::to_string(channel.getFd())));
    EXPECT_TRUE(handler().holds(channel.getFd()));
    handler().unregistFd(channel.getFd());
    EXPECT_FALSE(handler().holds(channel.getFd()));
    // A later wait result naming it reaches nothing.
    handler().dispatchEvents(events, 1);
    EXPECT_TRUE(recorder.sessions.empty());
}

// A readable callback that stops its own channel: the OUT of the same entry
// is not acted on, and nothing else reaches the channel.
TEST_F(NoltHandlerTest, ChannelStoppedByItsReadableCallbackGetsNoMoreEvents) {
    CNoltChannel& channel = addChannel(4, 0);
    channel.setState(ptcpChannelStateConnStart);
    // What stopRecvTimer does with the handler the channel is on.
    recorder.alsoOnRead = [&](uint32_t) { handler().unregistFd(channel.getFd()); };
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR, channel.getFd()}};
    handler().dispatchEvents(events, 1);
    EXPECT_EQ((std::vector<int>{4}), recorder.sessions);
    EXPECT_EQ(ptcpChannelStateConnStart, channel.getState());
    EXPECT_FALSE(handler().holds(channel.getFd()));
}

// The set is level-triggered: a round whose readable callbacks took nothing
// reports false (the thread pauses instead of spinning on the same event);
// a callback that pops a packet, an OUT or an ERR counts as progress.
TEST_F(NoltHandlerTest, RoundThatTakesNothingReportsNoProgress) {
    CNoltChannel& channel = addChannel(5, 0);
    channel.setState(ptcpChannelStateConnSuccess);
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_IN, channel.getFd()}};
    EXPECT_FALSE(handler().dispatchEvents(events, 1));
    recorder.alsoOnRead = [&](uint32_t) { channel.popRecv(); };
    events[0] = {NOLT_EPOLL_IN, channel.getFd()};
    EXPECT_TRUE(handler().dispatchEvents(events, 1));
    recorder.alsoOnRead = nullptr;
    events[0] = {NOLT_EPOLL_IN | NOLT_EPOLL_ERR, channel.getFd()};
    EXPECT_TRUE(handler().dispatchEvents(events, 1));
    EXPECT_EQ((std::vector<int>{5, 5, 5}), recorder.sessions);
}

// A reader on its own thread: its callback only wakes it, so the round
// takes nothing and the handler pauses; the reader's take ends the pause
// (the next packet is not left waiting out the pause), and nothing else does.
TEST_F(NoltHandlerTest, PauseAfterARoundThatTookNothingEndsAtTheNextTake) {
    CNoltChannel* const channel = pausedAfterARoundThatTookNothing();
    ASSERT_NE(nullptr, channel) << "no first readable round";
    // The handler pauses: the data still waiting is not reported round
    // after round.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, epoll.readableRounds.load());
    EXPECT_EQ(1u, callbacks());
    channel->popRecv();
    EXPECT_TRUE(waitFor([&] { return callbacks() == 2; }, testsupport::kNoProgressMs));
    epoll.readableFd = -1;
    // TearDown's shutdown ends the pauses that are still on.
}

// A reader that takes packet after packet in a pass (TakePass): its takes
// end the handler's pause once, at the pass's end, not at each take (each
// would wake the handler only to find the channel readable, signal the
// reader that is reading and pause again: two thread switches a packet).
TEST_F(NoltHandlerTest, TakesInAPassEndThePauseOnceAtItsEnd) {
    CNoltChannel* const channel = pausedAfterARoundThatTookNothing();
    ASSERT_NE(nullptr, channel) << "no first readable round";
    {
        CNoltChannelHandler::TakePass pass;
        {
            CNoltChannelHandler::TakePass inner;  // passes nest: the outer one's end wakes
            channel->popRecv();
        }
        channel->popRecv();
        channel->popRecv();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(1, epoll.readableRounds.load()) << "a take inside the pass ended the pause";
        EXPECT_EQ(1u, callbacks());
    }
    EXPECT_TRUE(waitFor([&] { return callbacks() == 2; }, testsupport::kNoProgressMs));
    // A pass that took nothing wakes nobody: the handler paused again after
    // that round and stays so.
    { CNoltChannelHandler::TakePass idle; }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2u, callbacks());
    epoll.readableFd = -1;
}

// heartbeat fails a channel past its connect time-out; a handshake that
// completes after that does not revive it.
TEST_F(NoltHandlerTest, LateOutAfterHeartbeatFailureStaysFailed) {
    CNoltChannel& channel = addChannel(0, 0);
    channel.setState(ptcpChannelStateConnStart);
    EXPECT_TRUE(channel.heartbeatDue()) << "a connect to supervise";
    const uint64_t deadline = channel.getStartTime() + linkTimeoutMs.load();
    channel.heartbeat(deadline);
    EXPECT_EQ(ptcpChannelStateConnStart, channel.getState());
    channel.heartbeat(deadline + 1);
    EXPECT_EQ(ptcpChannelStateConnFail, channel.getState());
    EXPECT_TRUE(channel.heartbeatDue()) << "a failure to turn into a disconnect";
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_OUT, channel.getFd()}};
    handler().dispatchEvents(events, 1);
    EXPECT_EQ(ptcpChannelStateConnFail, channel.getState());
    channel.heartbeat(deadline + 2);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel.getState());
    EXPECT_FALSE(channel.heartbeatDue());
    CNoltChannel& connected = addChannel(1, 0);
    connected.setState(ptcpChannelStateConnSuccess);
    EXPECT_FALSE(connected.heartbeatDue()) << "a connected channel's heartbeat does nothing";
    connected.heartbeat(deadline + 100000);
    EXPECT_EQ(ptcpChannelStateConnSuccess, connected.getState());
    handler().dispatchEvents(events, 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel.getState());
}

// The link clock of the process while it lives, stepped by the test.
class SteppedLinkClock {
public:
    explicit SteppedLinkClock(uint64_t start) {
        value().store(start);
        Vornex::Tou::setLinkClock(&read);
    }
    ~SteppedLinkClock() { Vornex::Tou::setLinkClock(nullptr); }
    void advance(uint64_t ms) { value().fetch_add(ms); }

private:
    static std::atomic<uint64_t>& value() {
        static std::atomic<uint64_t> now{0};
        return now;
    }
    static uint64_t read() { return value().load(); }
};

// A session's sub channel keeps its connect deadline on the link clock from
// the moment its owner asks (the owner's heartbeat may see it starting before
// start() stamps it); any other channel keeps the monotonic clock, whatever
// the link clock does.
TEST_F(NoltHandlerTest, ConnectDeadlineRunsOnTheClockTheOwnerChose) {
    struct Case {
        bool onLinkClock;
        int stateOnceTheLinkClockPassedTheDeadline;
    };
    const Case cases[] = {{true, ptcpChannelStateConnFail}, {false, ptcpChannelStateConnStart}};
    const uint32_t timeout = linkTimeoutMs.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onLinkClock ? "sub channel" : "main channel");
        // Far from the monotonic reading, so a mixed-up clock shows at once.
        SteppedLinkClock clock(Vornex::Infra::monotonicMilliseconds() + 3600 * 1000);
        CNoltChannel& channel = addChannel(c.onLinkClock ? 21 : 22, 0);
        if (c.onLinkClock) channel.keepConnectTimeOnLinkClock();
        channel.setState(ptcpChannelStateConnStart);
        channel.heartbeat(channel.connectClockNowMs());
        EXPECT_EQ(ptcpChannelStateConnStart, channel.getState());
        clock.advance(timeout);
        channel.heartbeat(channel.connectClockNowMs());
        EXPECT_EQ(ptcpChannelStateConnStart, channel.getState());
        clock.advance(1);
        channel.heartbeat(channel.connectClockNowMs());
        EXPECT_EQ(c.stateOnceTheLinkClockPassedTheDeadline, channel.getState());
    }
}

TEST_F(NoltHandlerTest, SilenceDisconnectsAfterTheLimit) {
    CNoltChannel& channel = addChannel(0, 0);
    channel.setState(ptcpChannelStateConnStart);
    nolt_epoll_event_t events[] = {{NOLT_EPOLL_OUT, channel.getFd()}};
    handler().dispatchEvents(events, 1);
    const uint64_t last = channel.getLastRecvTime();
    channel.longTimeTaskDeal(last + channelSilenceTimeoutMs.load());
    EXPECT_EQ(ptcpChannelStateConnSuccess, channel.getState());
    channel.longTimeTaskDeal(last + channelSilenceTimeoutMs.load() + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel.getState());
}

// The channel goes to the handler watching fewer channels, the first on a
// tie.
TEST_F(NoltHandlerTest, LeastLoadedHandlerIsChosen) {
    CNoltChannel& a = addChannel(1, 0, false);
    CNoltChannel& b = addChannel(2, 0, false);
    CNoltChannel& c = addChannel(3, 0, false);
    EXPECT_EQ(0, manager->registChannel(a.getFd(), &a));  // tie: the first
    EXPECT_EQ(1, manager->registChannel(b.getFd(), &b));
    EXPECT_EQ(0, manager->registChannel(c.getFd(), &c));
    manager->unregistChannel(0, a.getFd());
    manager->unregistChannel(0, c.getFd());
    EXPECT_EQ(0, manager->registChannel(a.getFd(), &a));  // handler 0 empty, 1 holding one
    manager->unregistChannel(0, a.getFd());
    manager->unregistChannel(1, b.getFd());
    manager->unregistChannel(5, b.getFd());  // any other index: nothing
}

// A handler without an epoll set starts no thread and takes no channel.
TEST_F(NoltHandlerTest, HandlerWithoutEpollSetTakesNoChannel) {
    epoll.createResults[0] = -1004;
    CNoltChannel& a = addChannel(1, 0, false);
    CNoltChannel& b = addChannel(2, 0, false);
    EXPECT_FALSE(manager->handler(0).usable());
    EXPECT_EQ(1, manager->registChannel(a.getFd(), &a));
    EXPECT_EQ(1, manager->registChannel(b.getFd(), &b));
    manager->unregistChannel(1, a.getFd());
    manager->unregistChannel(1, b.getFd());
    channels.clear();
    manager.reset();
    epoll.created = 0;
    epoll.createResults[0] = epoll.createResults[1] = -1004;
    CNoltChannel& c = addChannel(3, 0, false);
    EXPECT_EQ(-1, manager->registChannel(c.getFd(), &c));
}

// A wait that keeps failing pauses between tries instead of spinning.
TEST_F(NoltHandlerTest, FailingWaitPauses) {
    using namespace std::chrono;
    epoll.waitResult = -3001;
    const steady_clock::time_point start = steady_clock::now();
    manager.reset(new CNoltChannelHandlerManager(kScripted));
    // The threads go on waiting after a failure...
    ASSERT_TRUE(waitFor([&] { return epoll.waits.load() > 2; }, testsupport::kNoProgressMs));
    std::this_thread::sleep_for(milliseconds(200));  // a span for the pauses to show in
    manager.reset();  // joined: no wait after this
    const int waits = epoll.waits.load();
    const int64_t elapsedMs = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // ...but each at most once per pause, however late the machine let this
    // thread see it (a spinning thread makes thousands).
    EXPECT_LE(waits, CNoltChannelHandlerManager::kHandlerCount * (elapsedMs / CNoltChannelHandler::kWaitFailPauseMs + 1))
        << "in " << elapsedMs << " ms";
}

// ---- the real library, without a peer ----

TEST(NoltChannelTest, StreamSocketFailsTheStart) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    SocketPtr stream(new Socket(fd, true));
    ConnInfo info{};
    strcpy(info.remote.ip, "127.0.0.1");
    info.remote.port = 9;
    CNoltChannel channel(65536, 65536, ChannelReadable(), &info, stream, "pid@sn", linkThroughP2P, 1400, "pid", "",
                         0, 0);
    EXPECT_FALSE(channel.connect());
    EXPECT_EQ(ptcpChannelStateConnFail, channel.getState());
    EXPECT_EQ(-1, channel.getHandlerIndex());
    channel.heartbeat(0);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel.getState());
}

TEST(NoltChannelTest, DataCallsBeforeConnectAnswerWithoutData) {
    PathEnd end = bindLoopback();
    CNoltChannel channel(65536, 65536, ChannelReadable(), &end.info, end.socket, "pid@sn", linkThroughP2P, 1400,
                         "pid", "", 0, 0);
    EXPECT_EQ(1, channel.getFd() >= 0);
    CPacket packet;
    EXPECT_EQ(0, channel.recv(packet));  // a library error, not "nothing yet"
    int sent = -1;
    EXPECT_EQ(0, channel.writev(nullptr, 0, &sent));
    EXPECT_EQ(0, sent);
    CPacket one = makePacket(1, 0, 100);
    EXPECT_EQ(0, channel.writev(&one, 1, &sent));
    EXPECT_EQ(0, sent);
    EXPECT_EQ(0, channel.getMSS());
    ChannelPerf perf;
    channel.getPerformance(perf);
    EXPECT_EQ(1u, perf.transport);
    EXPECT_EQ(0u, perf.recvKBytes);
    EXPECT_EQ(0, perf.avgRecvRate);
}

}  // namespace

// ---- the real library: two channels in one process ----

constexpr int kSession = 0x2a;

P2PChannelPtr createNolt(PathEnd& end, int sessionId, const char* sVersion, int linkType = linkThroughP2P) {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, 1 << 20, 1 << 20, ChannelReadable(), &end.info, end.socket, "pid@sn", linkType,
                           1400, transTypeNolt, "pid", sVersion, sessionId, true, 0);
    return channel;
}

void release(P2PChannelPtr& channel) {
    if (!channel) return;
    channel->stopRecvTimer();
    CP2pChannelMng::removeChannel(channel);
    channel.reset();
}

// A sub-channel pair opened without a handshake, each completed with the
// other's noltfd, MSS and session id as the tunnel passes them.
struct SubPair {
    PathEnd a, b;
    P2PChannelPtr ca, cb;

    bool open() {
        bindPair(a, b);
        ca = createNolt(a, kSession, "1.0.0");
        cb = createNolt(b, kSession, "1.0.0");
        if (!ca || !cb || !ca->connect() || !cb->listen()) return false;
        ChannelHandshakeInfo forA{cb->getMSS(), cb->getFd(), kSession};
        ChannelHandshakeInfo forB{ca->getMSS(), ca->getFd(), kSession};
        if (forA.mss <= 0) forA.mss = 1428;
        if (forB.mss <= 0) forB.mss = 1428;
        if (ca->setHandshakeInfo(forA) < 0 || cb->setHandshakeInfo(forB) < 0) return false;
        return waitFor([&] { return ca->getState() == ptcpChannelStateConnSuccess && cb->getState() == ptcpChannelStateConnSuccess; },
                       10000);
    }
    ~SubPair() {
        release(ca);
        release(cb);
    }
};

// Takes what waits on `channel`, checking it against the stream.
void takeStream(CP2PChannel& channel, uint32_t seed, uint64_t& received, uint64_t& mismatches) {
    CPacket packet;
    while (channel.recv(packet) > 0) {
        for (size_t i = 0; i < packet.size(); ++i) mismatches += packet.getBuffer()[i] != streamByte(seed, received + i);
        received += packet.size();
        channel.popRecv();
    }
}

// Sends `total` bytes of a stream from pair.ca in packets of 1400 while
// pair.cb takes and checks them; afterSend sees the bytes sent so far.
bool pump(SubPair& pair, uint32_t seed, uint64_t total, uint64_t& received, uint64_t& mismatches,
          const std::function<void(uint64_t)>& afterSend) {
    uint64_t sent = 0;
    return waitFor(
        [&] {
            while (sent < total && pair.ca->getWritableSize() >= 1400) {
                CPacket packet = makePacket(seed, sent, 1400);
                if (pair.ca->send(packet) != 1400) break;
                sent += 1400;
                afterSend(sent);
            }
            takeStream(*pair.cb, seed, received, mismatches);
            return received >= total;
        },
        30000);
}

TEST(NoltRealChannelTest, SubChannelsCompleteWithTheHandshakeRecordAndCarryData) {
    SubPair pair;
    ASSERT_TRUE(pair.open());
    const uint64_t total = 1500 * 1400;
    uint64_t received = 0, mismatches = 0;
    ASSERT_TRUE(pump(pair, 5, total, received, mismatches, [](uint64_t) {}));
    EXPECT_EQ(0u, mismatches);
    ChannelPerf perf;
    pair.cb->getPerformance(perf);
    EXPECT_EQ(1u, perf.transport);
    CReportStat report;
    pair.ca->getChannelStat(report);
    EXPECT_EQ(1u, report.transType);
    // Both reads of getChannelStat count their interval: nothing is lost.
    ChannelPerf sender;
    pair.ca->getPerformance(sender);
    EXPECT_EQ(total >> 10, sender.sendKBytes);
    EXPECT_EQ(total >> 10, perf.recvKBytes);
}

// The network's word that the peer is gone, as over PTCP: once nothing
// listens on the peer's port, what the channel sends there comes back as ICMP
// port unreachables, which the transport counts on the channel's link. Three
// of them and two keep-alive periods (10 s of link-clock silence) end the
// channel long before the silence limit; refusals followed by a datagram
// from the peer's address (the port lives again, or they were stray) leave
// only the silence limit.
// What a condition may take: a hang bound.
constexpr int kWaitMs = testsupport::kNoProgressMs;

struct NoltRefusedPeer : ::testing::Test {
    PathEnd own, peer;
    P2PChannelPtr channel;
    int peerPort = 0;
    SocketPtr peerAgain;

    void SetUp() override {
        bindPair(own, peer);
        peerPort = peer.port;
        channel = createNolt(own, kSession, "1.0.0");
        ASSERT_TRUE(channel && channel->connect());
        ASSERT_EQ(0, channel->setHandshakeInfo({1428, 4242, kSession}));
        ASSERT_TRUE(waitFor([&] { return channel->getState() == ptcpChannelStateConnSuccess; }, kWaitMs));
    }
    void TearDown() override { release(channel); }

    // The peer goes with its socket; the channel sends until three of its
    // datagrams were refused.
    void refuseThrice() {
        peer = PathEnd();
        uint64_t offset = 0;
        ASSERT_TRUE(waitFor(
                        [&] {
                            if (channel->getWritableSize() >= 100) {
                                CPacket packet = makePacket(47, offset, 100);
                                if (channel->send(packet) == 100) offset += 100;
                            }
                            return nolt_peer_refusals(channel->getFd()) >= 3;
                        },
                        kWaitMs))
            << nolt_peer_refusals(channel->getFd());
    }
};

TEST_F(NoltRefusedPeer, RefusalsAndTwoKeepAlivePeriodsOfSilenceEndTheChannel) {
    TouLogLines log;
    refuseThrice();
    const uint64_t last = channel->getLastRecvTime();
    channel->longTimeTaskDeal(last + 9999);
    EXPECT_EQ(ptcpChannelStateConnSuccess, channel->getState());
    channel->longTimeTaskDeal(last + 10000);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
    EXPECT_EQ(1u, log.count("ts channel peer unreachable!"));
}

TEST_F(NoltRefusedPeer, ADatagramFromThePeerAfterTheRefusalsLeavesOnlyTheSilenceLimit) {
    refuseThrice();
    // A keep-alive for the channel's link from the peer's port: it clears
    // the count whatever the link makes of it.
    peerAgain = SocketPtr(new Socket(1));
    Address local("127.0.0.1", peerPort);
    ASSERT_EQ(0, peerAgain->bind(local));
    const noltpeer::Bytes keepAlive =
        noltpeer::control(1, static_cast<uint32_t>(channel->getFd()), noltpeer::KeepAlive, 0, 0, {});
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(own.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(static_cast<ssize_t>(keepAlive.size()), sendto(peerAgain->getFd(), keepAlive.data(), keepAlive.size(), 0,
                                                             reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
    ASSERT_TRUE(waitFor([&] { return nolt_peer_refusals(channel->getFd()) == 0; }, kWaitMs));
    const uint64_t last = channel->getLastRecvTime();
    channel->longTimeTaskDeal(last + 10000);
    EXPECT_EQ(ptcpChannelStateConnSuccess, channel->getState());
    channel->longTimeTaskDeal(last + channelSilenceTimeoutMs.load() + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
}

// Holds both handler threads of the library's manager inside a dispatch
// (each handler's lock taken by a readable callback that waits for release),
// as handlers busy with many channels are.
class HandlersHeld {
public:
    HandlersHeld()
        : m_path(bindLoopback()),
          m_blocker(65536, 65536, ChannelReadable::fromMember<&HandlersHeld::hold>(this), &m_path.info, m_path.socket,
                    "pid@sn", linkThroughP2P, 1400, "pid", "1.0.0", 7, 0) {
        CNoltChannelHandlerManager& manager = *CNoltChannelHandlerManager::instance();
        for (int i = 0; i < CNoltChannelHandlerManager::kHandlerCount; ++i) {
            CNoltChannelHandler& handler = manager.handler(i);
            handler.registFd(m_blocker.getFd(), &m_blocker);
            m_threads.emplace_back([this, &handler] {
                nolt_epoll_event_t events[] = {{NOLT_EPOLL_IN, m_blocker.getFd()}};
                handler.dispatchEvents(events, 1);
            });
        }
        m_allHeld = waitFor([&] { return m_held.load() == CNoltChannelHandlerManager::kHandlerCount; }, 60000);
    }
    ~HandlersHeld() {
        release();
        for (int i = 0; i < CNoltChannelHandlerManager::kHandlerCount; ++i)
            CNoltChannelHandlerManager::instance()->handler(i).unregistFd(m_blocker.getFd());
    }
    bool allHeld() const { return m_allHeld; }
    void release() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_released = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            if (thread.joinable()) thread.join();
    }

private:
    void hold(uint64_t, uint32_t) {
        ++m_held;
        std::unique_lock<std::mutex> guard(m_lock);
        m_wake.wait(guard, [&] { return m_released; });
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_released = false;
    std::atomic<int> m_held{0};
    bool m_allHeld = false;
    PathEnd m_path;
    CNoltChannel m_blocker;
    std::vector<std::thread> m_threads;
};

// A sub channel is up once its handshake record is taken, not when a handler
// thread gets round to its OUT: a connect time-out that runs meanwhile finds
// it connected (a busy handler once dispatched the OUT seconds late, and
// sessions whose connection was up were closed for a failed connect).
TEST(NoltRealChannelTest, HandshakeRecordConnectsWhileTheHandlersAreBusy) {
    PathEnd a, b;
    bindPair(a, b);
    P2PChannelPtr ca = createNolt(a, kSession, "1.0.0");
    P2PChannelPtr cb = createNolt(b, kSession, "1.0.0");
    ASSERT_TRUE(ca && cb && ca->connect() && cb->listen());
    {
        HandlersHeld busy;
        ASSERT_TRUE(busy.allHeld());
        ASSERT_EQ(0, ca->setHandshakeInfo({1428, cb->getFd(), kSession}));
        ASSERT_EQ(0, cb->setHandshakeInfo({1428, ca->getFd(), kSession}));
        for (P2PChannelPtr* channel : {&ca, &cb}) {
            EXPECT_EQ(ptcpChannelStateConnSuccess, (*channel)->getState());
            (*channel)->heartbeat((*channel)->getStartTime() + linkTimeoutMs.load() + 1);
            EXPECT_EQ(ptcpChannelStateConnSuccess, (*channel)->getState());
        }
    }
    // The late OUT changes nothing.
    EXPECT_TRUE(waitFor([&] { return ca->getState() == ptcpChannelStateConnSuccess; }, 100));
    release(ca);
    release(cb);
}

struct CallCounter {
    std::atomic<int> calls{0};
    void hit() { ++calls; }
};

// Wake-ups (voluntary context switches) of the threads named `name`, summed.
uint64_t threadWakeups(const std::string& name) {
    uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName.compare(0, name.size(), name) != 0) continue;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) total += std::stoull(line.substr(24));
    }
    closedir(tasks);
    return total;
}

// A sender that filled its channel waits without polling: the handler
// threads only wait in the library's rounds (a thread that kept looking at
// the full channel would wake far more often), and the channel's writable
// callback comes by itself, once, when the peer's reads have freed room.
TEST(NoltRealChannelTest, FullChannelWaitsAndIsToldOnceWhenThereIsRoom) {
    SubPair pair;
    ASSERT_TRUE(pair.open());
    // The receiving end is read by the test alone: nothing takes its data
    // until the test does.
    pair.cb->stopRecvTimer();
    CallCounter told;
    pair.ca->setWritable(ChannelWritable::fromMember<&CallCounter::hit>(&told));
    // Fill the receiver's buffer, then the sender's: until the sender has
    // found no room on many looks in a row (late acknowledgements first
    // free room that is filled again).
    uint64_t sent = 0;
    int fullLooks = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            bool moved = false;
            while (pair.ca->getWritableSize() >= 1400) {
                CPacket packet = makePacket(3, sent, 1400);
                if (pair.ca->send(packet) != 1400) break;
                sent += 1400;
                moved = true;
            }
            fullLooks = moved ? 0 : fullLooks + 1;
            return fullLooks >= 100 && sent > (1u << 20);
        },
        60000));
    told.calls = 0;
    EXPECT_LT(pair.ca->getWritableSize(), 1400);  // the look asks to be told
    // While it stays full: the handler threads wait in rounds of 10 ms.
    const uint64_t before = threadWakeups("Nolt Channel Ha");
    const auto start = std::chrono::steady_clock::now();
    waitFor([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); }, 10000);
    const uint64_t wakeups = threadWakeups("Nolt Channel Ha") - before;
    const auto windowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const uint64_t rounds = 2 * (static_cast<uint64_t>(windowMs) / 10 + 2);
    EXPECT_LE(wakeups, 2 * rounds) << "over " << windowMs << " ms";
    EXPECT_EQ(0, told.calls.load());
    // The receiver reads: acknowledgements free the sender's buffer and the
    // sender is told without looking again.
    uint64_t received = 0, mismatches = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            takeStream(*pair.cb, 3, received, mismatches);
            return told.calls.load() > 0;
        },
        30000));
    ASSERT_TRUE(waitFor(
        [&] {
            takeStream(*pair.cb, 3, received, mismatches);
            return received == sent;
        },
        30000));
    EXPECT_EQ(0u, mismatches);
    EXPECT_EQ(1, told.calls.load());
}

// Both ends move to a second pair of UDP sockets half-way, the sending end
// first, as a tunnel switching paths does: each new socket is already read
// by a nolt socket of its own (there, the new path's main channel), and
// each end takes datagrams only from the peer its path names. Every byte
// still arrives once and in order.
TEST(NoltRealChannelTest, LinkMigrationMidTransferStaysByteExact) {
    std::unique_ptr<SubPair> pair(new SubPair);
    ASSERT_TRUE(pair->open());
    const int links[] = {pair->ca->getFd(), pair->cb->getFd()};
    PathEnd movedA, movedB;
    bindPair(movedA, movedB);
    // nolt_bind_udp adopts the socket: the library closes it once the last
    // link on it is released, and its threads may use it until then.
    const ino_t handedOver[] = {nolttest::socketInode(movedA.info.fd), nolttest::socketInode(movedB.info.fd)};
    struct Reader {
        int fd;
        explicit Reader(PathEnd& end) : fd(nolt_socket(2, 2, 0)) {
            EXPECT_EQ(0, nolt_bind_udp(fd, end.info.fd));
            end.socket->setOwnsFd(false);
        }
        ~Reader() { nolt_close(fd); }
    };
    {
        // The readers outlive the channels that move onto their sockets (no
        // early return in here): the sockets close with the readers, and the
        // channels' links send through them until they are released.
        Reader readerA(movedA), readerB(movedB);
        const uint64_t total = 3000 * 1400;
        uint64_t received = 0, mismatches = 0;
        bool migrated = false;
        EXPECT_TRUE(pump(*pair, 9, total, received, mismatches, [&](uint64_t sent) {
            if (migrated || sent < total / 2) return;
            EXPECT_EQ(0, pair->ca->linkMigration(movedA.info));
            EXPECT_EQ(0, pair->cb->linkMigration(movedB.info));
            migrated = true;
        }));
        EXPECT_TRUE(migrated);
        EXPECT_EQ(total, received);
        EXPECT_EQ(0u, mismatches);
        ConnInfo now{};
        pair->ca->getConnInfo(now);
        EXPECT_EQ(movedA.socket->getFd(), now.fd);
        EXPECT_EQ(movedA.port, now.local.port);
        pair.reset();
        for (int link : links)
            EXPECT_TRUE(waitFor([&] { return nolt_getsockstatus(link) == NOLT_STATUS_NONEXIST; },
                                testsupport::kNoProgressMs));
    }
    // The library closes the sockets it was given, and nothing else does.
    for (ino_t socket : handedOver)
        EXPECT_TRUE(waitFor([&] { return !nolttest::processHoldsSocket(socket); }, testsupport::kNoProgressMs));
}

// Path-MTU discovery only on a main channel over a P2P path towards a peer
// that knows it; adaptive discovery on a sub channel towards such a peer.
TEST(NoltRealChannelTest, PathMtuDiscoveryFollowsPathAndPeer) {
    struct Case {
        int linkType, sessionId;
        const char* sVersion;
        int option, enabled;
    } cases[] = {
        {linkThroughP2P, 0, "1.0.0", 12, 1}, {linkThroughRelay, 0, "1.0.0", 12, 0}, {linkThroughP2P, 0, "", 12, 0},
        {linkThroughP2P, 0, "0.9", 12, 0},   {linkThroughP2P, 5, "1.0.0", 13, 1},   {linkThroughP2P, 5, "", 13, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.linkType) + " " + c.sVersion + " option " + std::to_string(c.option));
        PathEnd end = bindLoopback();
        P2PChannelPtr channel = createNolt(end, c.sessionId, c.sVersion, c.linkType);
        ASSERT_TRUE(channel);
        int value[2] = {-1, -1};
        int len = sizeof value;
        ASSERT_EQ(0, nolt_getsockopt(channel->getFd(), 0, c.option, value, &len));
        EXPECT_EQ(c.enabled, value[0]);
        release(channel);
    }
}

// ---- process exit with channels open ----

namespace {

// Opens a pair of main channels on loopback (registered with the manager),
// sends what it can and exits with everything still open. With
// `registryFirst` the channel registry exists before the handler manager, so
// its exit handler runs after the manager's: the channels are then
// destroyed after the library has stopped.
void exitWithOpenNoltChannels(bool registryFirst) {
    if (registryFirst) {
        PathEnd spare = bindLoopback();
        P2PChannelPtr tcp;
        CP2pChannelMng::create(tcp, 0, 4096, 4096, ChannelReadable(), &spare.info, spare.socket, "pid@sn",
                               linkThroughTcpRelay, 0, 0, "pid", "", 0, true, 0);
    }
    PathEnd a, b;
    bindPair(a, b);
    P2PChannelPtr listener, connector;
    CP2pChannelMng::create(listener, 0, 65536, 65536, ChannelReadable(), &a.info, a.socket, "pid@sn", linkThroughP2P,
                           1400, transTypeNolt, "pid", "1.0.0", 0, true, 0);
    CP2pChannelMng::create(connector, 0, 65536, 65536, ChannelReadable(), &b.info, b.socket, "pid@sn",
                           linkThroughP2P, 1400, transTypeNolt, "pid", "1.0.0", 0, true, 0);
    listener->listen();
    connector->connect();
    waitFor([&] { return connector->getState() != ptcpChannelStateConnStart; }, 5000);
    CPacket packet = makePacket(7, 0, 1000);
    connector->send(packet);
    exit(0);
}

TEST(NoltExitDeathTest, ExitWithOpenChannelsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithOpenNoltChannels(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exitWithOpenNoltChannels(true), ::testing::ExitedWithCode(0), "");
}

// The channel code in a shared object of its own, unloaded with connected
// channels open: its exit handlers stop the handler threads and the library
// before the code goes, and the process then exits cleanly.
void unloadWithOpenNoltChannels() {
    void* module = dlopen(CHANNEL_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) exit(3);
    auto open = reinterpret_cast<int (*)()>(dlsym(module, "openNoltChannelPair"));
    if (open == nullptr) exit(4);
    int rc = open();
    dlclose(module);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no thread of the module may still run
    exit(rc);
}

TEST(NoltExitDeathTest, UnloadWithOpenChannelsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWithOpenNoltChannels(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
