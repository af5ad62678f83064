// The tunnel over stand-in channels: the gates of its session callbacks, its
// state from the main channel's, the order in which it serves sessions, the
// merged statistics and what its destruction sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "FakeChannel.h"
#include "ProxyTestSupport.h"
#include "Proxy/ProxyChannel.h"
#include "Proxy/TouFrame.h"
#include "TouLogLines.h"
#include "eventually.h"

using namespace Vornex::Tou;
using ProxyTest::FakeChannel;
using Vornex::Memory::CPacket;

namespace {

constexpr uint32_t kMainId = 100;

struct TunnelFixture : ::testing::Test {
    FakeChannel* main = new FakeChannel(kMainId);
    std::unique_ptr<CProxyChannel> tunnel{new CProxyChannel()};

    TunnelFixture()
    {
        tunnel->removePoolTask();  // the test runs the read passes itself
        tunnel->setMainChannel(P2PChannelPtr(main));
    }
    void connect()
    {
        main->setState(ptcpChannelStateConnSuccess);
        tunnel->transferState();
        ASSERT_EQ(tunnel->getState(), proxyChannelStateConnSuccess);
    }
    // A session over the channel `channelId` reading the session end of `pair`.
    ProxySessionPtr addLocalSession(uint32_t id, uint32_t channelId, int state, ProxyTest::LocalTcpPair& pair)
    {
        ProxySessionPtr session = tunnel->createSession(id, 1200, "127.0.0.1", 80);
        session->setChannelId(channelId);
        session->setSock(pair.session);
        session->setState(state);
        session->setSendDiscOnClose(false);
        tunnel->addSession(session);
        return session;
    }
    FakeChannel* addSub(uint32_t id, uint32_t sessionId, int state)
    {
        FakeChannel* sub = new FakeChannel(id, state);
        tunnel->addSubChannel(sessionId, P2PChannelPtr(sub));
        return sub;
    }
};

}  // namespace

TEST_F(TunnelFixture, FreeSpaceKeepsAReserve)
{
    connect();
    main->writable = 200;
    EXPECT_EQ(tunnel->queryBuf(kMainId), 0u);
    main->writable = 1256;
    EXPECT_EQ(tunnel->queryBuf(kMainId), 1000u);

    FakeChannel* up = addSub(7, 70, ptcpChannelStateConnSuccess);
    FakeChannel* starting = addSub(8, 80, ptcpChannelStateConnStart);
    up->writable = 5256;
    starting->writable = 5256;
    EXPECT_EQ(tunnel->queryBuf(7), 5000u);
    EXPECT_EQ(tunnel->queryBuf(8), 0u);
}

// A nolt main channel counts its room in packets of its MSS: the sessions
// leave one whole packet free, so a Syn still finds room when they flood it.
TEST_F(TunnelFixture, NoltMainChannelKeepsOnePacketForTheTunnelsOwnMessages)
{
    connect();
    main->mss = 1456;
    main->writable = 10 * 1456;
    EXPECT_EQ(tunnel->queryBuf(kMainId), 9u * 1456u);
    main->writable = 1456;
    EXPECT_EQ(tunnel->queryBuf(kMainId), 0u);
    // A small MSS keeps the usual reserve; a sub channel carries no control
    // messages and keeps it too.
    main->mss = 100;
    main->writable = 1256;
    EXPECT_EQ(tunnel->queryBuf(kMainId), 1000u);
    FakeChannel* sub = addSub(7, 70, ptcpChannelStateConnSuccess);
    sub->mss = 1456;
    sub->writable = 5256;
    EXPECT_EQ(tunnel->queryBuf(7), 5000u);
}

TEST_F(TunnelFixture, SessionCallbacksAreClosedUnlessConnected)
{
    main->writable = 100000;
    main->mss = 1400;
    for (int state : {proxyChannelStateInit, proxyChannelStateDisconnect}) {
        SCOPED_TRACE(state);
        tunnel->setState(state);
        CPacket packets[1] = {touBuildData(1, "x", 1)};
        int sent = -1;
        EXPECT_EQ(tunnel->queryBuf(kMainId), 0u);
        EXPECT_EQ(tunnel->getMss(), 0u);
        EXPECT_FALSE(tunnel->judgeChannelConnected(kMainId));
        EXPECT_EQ(tunnel->writev(kMainId, packets, 1, &sent), 0);
        EXPECT_EQ(sent, -1);
        EXPECT_TRUE(main->writevCounts().empty());
    }
    tunnel->setState(proxyChannelStateConnSuccess);
    EXPECT_EQ(tunnel->getMss(), 1400u);
    EXPECT_TRUE(tunnel->judgeChannelConnected(kMainId));
}

TEST_F(TunnelFixture, UnknownChannelIdsAreClosedChannels)
{
    connect();
    ChannelTest::TouLogLines log;
    CPacket packets[1] = {touBuildData(1, "x", 1)};
    int sent = -1;
    EXPECT_EQ(tunnel->queryBuf(999), 0u);
    EXPECT_FALSE(tunnel->judgeChannelConnected(999));
    EXPECT_EQ(tunnel->writev(999, packets, 1, &sent), 0);
    EXPECT_EQ(log.count("channelId:[999] channel has closed!"), 3u);
    EXPECT_EQ(tunnel->setHandshakeInfo(999, ChannelHandshakeInfo{1144, 5, 6}), -1);
    EXPECT_EQ(log.count("setNoltHandshakeInfo failed, sessionId[6] chanId[999] not exit"), 1u);
}

TEST_F(TunnelFixture, SubChannelsCarryTheirSessions)
{
    connect();
    FakeChannel* up = addSub(7, 70, ptcpChannelStateConnSuccess);
    FakeChannel* starting = addSub(8, 80, ptcpChannelStateConnStart);
    CPacket packets[2] = {touBuildData(70, "ab", 2), touBuildData(70, "c", 1)};
    int sent = -1;
    EXPECT_EQ(tunnel->writev(7, packets, 2, &sent), 27);
    EXPECT_EQ(sent, 2);
    sent = -1;
    EXPECT_EQ(tunnel->writev(8, packets, 2, &sent), 0);
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(tunnel->judgeChannelConnected(7));
    EXPECT_FALSE(tunnel->judgeChannelConnected(8));
    EXPECT_TRUE(main->writevCounts().empty());

    up->handshakeResult = 0;
    EXPECT_EQ(tunnel->setHandshakeInfo(7, ChannelHandshakeInfo{1144, 9, 70}), 0);
    EXPECT_EQ(up->lastHandshake.connId, 9);
    starting->handshakeResult = -3;
    EXPECT_EQ(tunnel->setHandshakeInfo(8, ChannelHandshakeInfo{1144, 9, 80}), -1);
    EXPECT_EQ(starting->getState(), ptcpChannelStateDisconnect);

    tunnel->removeSubChannel(70);
    EXPECT_FALSE(tunnel->findSubChannel(7));
    EXPECT_TRUE(tunnel->findSubChannel(8));
    tunnel->removeSubChannel(12345);  // none: nothing happens
    EXPECT_TRUE(tunnel->findSubChannel(8));
}

TEST_F(TunnelFixture, StateFollowsTheMainChannel)
{
    struct Case {
        int channelState, closeReason;
        int state, reason;
    };
    const Case cases[] = {
        {ptcpChannelStateInit, 0, proxyChannelStateInit, 0},
        {ptcpChannelStateConnStart, 0, proxyChannelStateInit, 0},
        {ptcpChannelStateConnSuccess, 0, proxyChannelStateConnSuccess, 0},
        {ptcpChannelStateConnFail, 5, proxyChannelStateDisconnect, 9},
        {ptcpChannelStateDisconnect, 6, proxyChannelStateDisconnect, 10},
        {ptcpChannelStateDisconnect, 7, proxyChannelStateDisconnect, 11},
        {ptcpChannelStateDisconnect, 0, proxyChannelStateDisconnect, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channelState << "/" << c.closeReason);
        tunnel->setState(proxyChannelStateInit);
        tunnel->setReason(0);
        main->setState(c.channelState);
        main->setCloseReason(c.closeReason);
        tunnel->transferState();
        EXPECT_EQ(tunnel->getState(), c.state);
        EXPECT_EQ(tunnel->getReason(), c.reason);
    }
    EXPECT_STREQ(CProxyChannel::reasonText(10), "channel heartbeat timeout");
    EXPECT_STREQ(CProxyChannel::reasonText(-1), "unknown");
}

TEST_F(TunnelFixture, OddChannelStateIsLoggedAndDisconnectIsFinal)
{
    ChannelTest::TouLogLines log;
    connect();
    main->setState(9);
    tunnel->transferState();
    EXPECT_EQ(tunnel->getState(), proxyChannelStateConnSuccess);
    EXPECT_EQ(log.count("error state[9]"), 1u);

    main->setState(ptcpChannelStateDisconnect);
    main->setCloseReason(6);
    tunnel->transferState();
    main->setState(ptcpChannelStateConnSuccess);
    tunnel->transferState();
    EXPECT_EQ(tunnel->getState(), proxyChannelStateDisconnect);
    EXPECT_EQ(tunnel->getReason(), 10);
}

TEST(ProxyChannelWithoutMain, LeavesRecordsAndEndsTheTunnel)
{
    CProxyChannel tunnel;
    CReportStat stat;
    stat.rtt = 42;
    tunnel.getStat(stat);
    EXPECT_EQ(stat.rtt, 42u);
    EXPECT_EQ(stat.linkType, 5);
    ChannelLinkDesc desc{};
    desc.remotePort = 9;
    tunnel.getLinkInfo(desc);
    EXPECT_EQ(desc.remotePort, 9);
    tunnel.transferState();
    EXPECT_EQ(tunnel.getState(), proxyChannelStateDisconnect);
    EXPECT_EQ(tunnel.getReason(), 11);
}

TEST_F(TunnelFixture, StatisticsMergeTheSubChannels)
{
    main->stat.rtt = 50;
    main->stat.bandWidth = 900;
    main->stat.leftCvdBuf = 10;
    main->stat.sendLoss = 3;
    main->stat.retransTotal = 77;
    main->stat.transType = 1;
    main->stat.avgSendRate = 1.5;
    FakeChannel* a = addSub(7, 70, ptcpChannelStateConnSuccess);
    FakeChannel* b = addSub(8, 80, ptcpChannelStateConnSuccess);
    a->stat.rtt = 80;
    a->stat.bandWidth = 100;
    a->stat.leftCvdBuf = 20;
    a->stat.sendLoss = 4;
    a->stat.retransTotal = 1000;
    a->stat.avgSendRate = 9.25;
    a->stat.unackSize = 5;
    b->stat.rtt = 60;
    b->stat.flightData = 0xF0000000u;  // compared unsigned
    b->stat.leftCvdBuf = 30;
    b->stat.transType = 0;
    tunnel->setLinkType(2);

    CReportStat alone;
    tunnel->getStat(alone);  // sub-channel mode off: the main channel only
    EXPECT_EQ(alone.rtt, 50u);
    EXPECT_EQ(alone.leftCvdBuf, 10u);
    EXPECT_EQ(alone.linkType, 2);

    tunnel->setSubChannelMode(true);
    CReportStat merged;
    tunnel->getStat(merged);
    EXPECT_EQ(merged.linkType, 2);
    EXPECT_EQ(merged.rtt, 80u);
    EXPECT_EQ(merged.bandWidth, 900u);
    EXPECT_EQ(merged.flightData, 0xF0000000u);
    EXPECT_DOUBLE_EQ(merged.avgSendRate, 9.25);
    EXPECT_EQ(merged.leftCvdBuf, 60u);
    EXPECT_EQ(merged.unackSize, 5u);
    EXPECT_EQ(merged.sendLoss, 7u);
    EXPECT_EQ(merged.retransTotal, 77u);
    EXPECT_EQ(merged.transType, 1u);
}

// Three sessions on one channel; the middle one meets the full channel, so
// the next pass starts with it.
TEST_F(TunnelFixture, SessionThatMetTheFullChannelIsServedFirst)
{
    connect();
    main->writevConsumesRoom = true;
    ProxyTest::LocalTcpPair pairs[3];
    for (uint32_t id = 1; id <= 3; ++id) {
        addLocalSession(id, kMainId, sessionConnSuccess, pairs[id - 1]);
        pairs[id - 1].writeAll(std::string(1000, static_cast<char>('0' + id)));
    }
    for (auto& pair : pairs)
        ASSERT_TRUE(testsupport::eventually([&] { return pair.waitingAtSession() == 1000; }));

    auto servedOrder = [&] {
        std::vector<uint32_t> order;
        for (const auto& bytes : main->sentBytes()) order.push_back(touReadHeader(bytes.data()).sessionId);
        return order;
    };
    main->writable = 256 + 1012 + 500;  // session 1 takes 1012, then less than half a payload
    tunnel->readSessions();
    EXPECT_EQ(servedOrder(), std::vector<uint32_t>({1}));
    main->writable = 100000;
    tunnel->readSessions();
    EXPECT_EQ(servedOrder(), std::vector<uint32_t>({1, 2, 3}));
    // Sub-channel mode serves by priority: 1 before 0.
    for (uint32_t id = 1; id <= 3; ++id) pairs[id - 1].writeAll("z");
    for (auto& pair : pairs)
        ASSERT_TRUE(testsupport::eventually([&] { return pair.waitingAtSession() == 1; }));
    tunnel->findSession(3)->setPriority(1);
    tunnel->setSubChannelMode(true);
    tunnel->readSessions();
    EXPECT_EQ(servedOrder(), std::vector<uint32_t>({1, 2, 3, 3, 1, 2}));
}

TEST_F(TunnelFixture, DestructionSendsOneFinAndNoDisc)
{
    connect();
    for (uint32_t id = 1; id <= 2; ++id) {
        ProxySessionPtr session = tunnel->createSession(id, 1200, "127.0.0.1", 80);
        session->setChannelId(kMainId);
        tunnel->addSession(session);
    }
    addSub(7, 1, ptcpChannelStateConnSuccess);
    P2PChannelPtr keep = tunnel->getMainChannel();
    tunnel.reset();
    const auto sent = main->sentBytes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::vector<uint8_t>({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// More sessions readable at once than the ready set hands out in one look:
// a pass still ends (a look for every batch, what is left is read next
// pass) and every session's bytes leave.
TEST_F(TunnelFixture, PassEndsWithMoreReadySessionsThanOneBatch)
{
    connect();
    constexpr uint32_t kSessions = 150;
    std::vector<std::unique_ptr<ProxyTest::LocalTcpPair>> pairs;
    for (uint32_t id = 1; id <= kSessions; ++id) {
        pairs.emplace_back(new ProxyTest::LocalTcpPair);
        addLocalSession(id, kMainId, sessionConnSuccess, *pairs.back());
    }
    main->writable = 100000000;
    auto sentBytes = [&] {
        size_t total = 0;
        for (const auto& bytes : main->sentBytes()) total += bytes.size() - 12;
        return total;
    };
    // Two rounds: the first pass reads what waits and watches every socket
    // for reading; in the second all of them are ready at once.
    for (int round = 1; round <= 2; ++round) {
        for (auto& pair : pairs) pair->writeAll(std::string(100, 'x'));
        for (auto& pair : pairs)
            ASSERT_TRUE(testsupport::eventually([&] { return pair->waitingAtSession() == 100; }));
        auto pass = std::async(std::launch::async, [&] {
            while (sentBytes() < round * kSessions * 100u) tunnel->readSessions();
        });
        if (pass.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // The pass holds the tunnel: nothing can end the test but ending the process.
            std::fprintf(stderr, "round %d: the read passes never ended\n", round);
            std::abort();
        }
    }
}

// The worker sleeps between announced events only while every connected
// session's socket is watched for reading: a session waiting for its channel
// (full, or a sub channel still connecting) needs the pass of each period,
// and a session that has ended needs none.
TEST_F(TunnelFixture, TimedPassesOnlyWhileASessionWaitsForItsChannel)
{
    connect();
    ProxyTest::LocalTcpPair pairs[3];
    main->writable = 100000;
    addLocalSession(1, kMainId, sessionConnSuccess, pairs[0]);
    addLocalSession(2, kMainId, sessionDelayDisconnect, pairs[1]);
    tunnel->readSessions();
    EXPECT_FALSE(tunnel->needsTimedPass()) << "an idle connected session and an ended one";

    // The channel is full when bytes wait: only the period brings the session back.
    main->writable = 0;
    pairs[0].writeAll(std::string(1000, 'a'));
    ASSERT_TRUE(testsupport::eventually([&] { return pairs[0].waitingAtSession() == 1000; }));
    ASSERT_TRUE(testsupport::eventually([&] {
        tunnel->readSessions();
        return tunnel->findSession(1)->waitsForRoom();
    }));
    EXPECT_TRUE(tunnel->needsTimedPass()) << "a session waiting for room";
    main->writable = 100000;
    tunnel->readSessions();
    tunnel->readSessions();
    EXPECT_FALSE(tunnel->needsTimedPass()) << "the session got its room and is watched again";
    EXPECT_EQ(main->sentBytes().size(), 1u);

    // A session whose own channel still connects.
    addSub(8, 3, ptcpChannelStateConnStart);
    addLocalSession(3, 8, sessionConnSuccess, pairs[2]);
    tunnel->readSessions();
    EXPECT_TRUE(tunnel->needsTimedPass()) << "a sub channel still connecting";
}
