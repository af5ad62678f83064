// A tunnel the device ended stays while its sessions hand their local ends
// what they hold, under the proxy client's own upkeep (heartbeat every 1 ms,
// checkTunnels once a second, a released tunnel destroyed): a reader that
// keeps reading gets every byte then a FIN; a reader that stops is reset once
// the drain's bound ran out (no one waits behind a drain: its pace is free),
// and so is every local connection
// whose tunnel goes while bytes for it are still held.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EndedSubChannel.h"
#include "TunnelUpkeep.h"

using namespace ChanClientTest;

namespace {

enum class Reader { atOnce, late, slowSteady, stops };

struct DrainCase {
    const char* name;
    int messages;
    Reader reader;
    End end;
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class ChanClientTunnelDrain : public ::testing::TestWithParam<DrainCase> {};
INSTANTIATE_TEST_SUITE_P(
    Reader, ChanClientTunnelDrain,
    ::testing::Values(
        // 20 MB, also through a session queue bounded at 1 MiB.
        DrainCase{"at_once", 20000, Reader::atOnce, End::fin},
        // Starts 1.5 s late (link clock and real time): the first check has come.
        DrainCase{"late_1500ms", 3000, Reader::late, End::fin},
        // 64 KiB each 250 ms of the link clock: 11.5 s in all, beyond the stall
        // limit, but never that long without progress.
        DrainCase{"slow_steady", 3000, Reader::slowSteady, End::fin},
        // Reads 30 KB and stops: reset once the drain's bound ran out.
        DrainCase{"stops", 20000, Reader::stops, End::reset}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

// An ended sub channel holds the session's last messages, then the device's
// Fin ends the whole tunnel; the proxy client's upkeep runs from then on.
TEST_P(ChanClientTunnelDrain, TheLocalEndGetsEveryByteThenFinOrIsResetWhenItStopsReading)
{
    const DrainCase& c = GetParam();
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    QueueChannel* sub = s.addSubChannel(ptcpChannelStateDisconnect, c.messages, true);
    s.t.client->heartbeat();  // the sub channel's end is seen before the Fin
    bool consumed = true;
    s.t.client->onTouPacket(touBuildBare(touTypeFin), consumed, false);
    ASSERT_EQ(s.t.client->getState(), proxyChannelStateDisconnect);

    Upkeep upkeep(std::move(s.t.client));
    const size_t total = size_t(c.messages) * kSize;
    Received got;
    if (c.reader == Reader::late) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        s.clock.advance(1500);
    }
    if (c.reader == Reader::stops) {
        // 30 KB, then nothing: the buffers and the session's queue fill, and
        // the drain's bound runs out.
        ASSERT_EQ(readUpTo(s.pair.peer, 30000).size(), 30000u);
        // The link clock runs fast (100 ms each ms) while the reader waits.
        ASSERT_TRUE(testsupport::eventually([&] {
            s.clock.advance(100);
            return upkeep.released();
        }));
        got = readToEnd(s.pair.peer, 65536, nullptr);
    } else if (c.reader == Reader::slowSteady) {
        size_t paced = 0;
        got = readToEnd(s.pair.peer, 65536, [&](size_t sofar) {
            if (sofar - paced < 65536) return;
            paced = sofar;
            // The pace is the reader's: the link clock runs on only once the
            // session has taken up what was read (a starved driver thread on a
            // busy machine is no stalled reader).
            testsupport::eventually([&] {
                SessionView v = viewOf(upkeep);
                return !v.present || !v.holds || v.lastProgress + 2000 > s.clock.get();
            });
            s.clock.advance(250);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    } else {
        got = readToEnd(s.pair.peer, 65536, nullptr);
    }
    EXPECT_STREQ(endName(got.end), endName(c.end)) << got.bytes.size() << " of " << total << " bytes arrived; "
                                                << sub->left() << " messages left in the sub channel";
    if (c.end == End::fin) {
        EXPECT_EQ(got.bytes.size(), total);
        EXPECT_EQ(orderFault(got.bytes, c.messages), "");
    } else {
        EXPECT_LT(got.bytes.size(), total);
    }
    EXPECT_TRUE(testsupport::eventually([&] { return upkeep.released(); }));
}

// The mapping is removed (deletePort, Pellix_Disconnect) while bytes for the
// local end are still held: in the session's queue, with the tunnel up or
// ended, or only in its sub channel, unread. The tunnel leaves the port and
// drains: a reader that reads gets every byte its sub channel brought, then
// a FIN, since the device ended that stream (its sub channel's end); bytes
// nobody reads end in a reset once the drain's bound ran out, never as if
// whole.
struct UnmapCase {
    const char* name;
    bool tunnelEnded;
    bool subChannelRead;  // its messages go to the session (else they wait in the sub channel)
    End end;
};
void PrintTo(const UnmapCase& c, std::ostream* os) { *os << c.name; }

class ChanClientUnmap : public ::testing::TestWithParam<UnmapCase> {};
INSTANTIATE_TEST_SUITE_P(
    BytesHeld, ChanClientUnmap,
    ::testing::Values(UnmapCase{"queued_tunnel_up", false, true, End::fin},
                      UnmapCase{"queued_tunnel_ended", true, true, End::fin},
                      UnmapCase{"only_in_the_sub_channel", false, false, End::reset}),
    [](const ::testing::TestParamInfo<UnmapCase>& info) { return std::string(info.param.name); });

TEST_P(ChanClientUnmap, TheTunnelDrainsAndEndsAStreamOnlyAsTheDeviceEndedIt)
{
    constexpr int kMessages = 20000;
    const UnmapCase& c = GetParam();
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    // Ended once empty when it is read (the session's last data); still
    // connected and never read otherwise (nothing reads a connected sub
    // channel but its own callback, which no one calls here).
    QueueChannel* sub = s.addSubChannel(c.subChannelRead ? ptcpChannelStateDisconnect : ptcpChannelStateConnSuccess,
                                        kMessages, c.subChannelRead);
    s.t.client->heartbeat();  // an ended sub channel's end is seen before the Fin
    if (c.tunnelEnded) {
        bool consumed = true;
        s.t.client->onTouPacket(touBuildBare(touTypeFin), consumed, false);
    }
    Upkeep upkeep(std::move(s.t.client));
    if (c.subChannelRead) {
        // The reader reads nothing: the session's queue fills.
        ASSERT_TRUE(testsupport::eventually([&] {
            SessionView v = viewOf(upkeep);
            return !v.present || v.refused;
        }));
    } else {
        testsupport::settle();
        ASSERT_EQ(sub->left(), size_t(kMessages));
    }
    upkeep.unmap();
    EXPECT_FALSE(upkeep.mapped());
    Received got;
    if (c.end == End::reset) {
        // Nothing reads those bytes: the link clock runs fast until the
        // drain's bound let the tunnel go.
        ASSERT_TRUE(testsupport::eventually([&] {
            s.clock.advance(100);
            return upkeep.released();
        }));
        got = readToEnd(s.pair.peer, 65536, nullptr);
    } else {
        got = readToEnd(s.pair.peer, 65536, nullptr);
        EXPECT_EQ(got.bytes.size(), size_t(kMessages) * kSize);
        EXPECT_EQ(orderFault(got.bytes, kMessages), "");
    }
    EXPECT_STREQ(endName(got.end), endName(c.end)) << got.bytes.size() << " bytes arrived";
    EXPECT_TRUE(testsupport::eventually([&] { return upkeep.released(); }));
}

// The session shares the main channel, whose read stopped on its data (its
// queue is full, the local reader has not read yet), and the channel has
// received 100 more messages for it when its transport ends (the relay's
// connection closed, the silence rule) and with it the tunnel. What the
// channel received needs no network: the reader, at once or at a steady
// 64 KiB per 250 ms of link time, gets every message that reached the
// client, in order, then a reset (the device never ended the stream).
enum class MainReader { atOnce, steady };
class ChanClientTunnelDrainMain : public ::testing::TestWithParam<MainReader> {};
INSTANTIATE_TEST_SUITE_P(Reader, ChanClientTunnelDrainMain, ::testing::Values(MainReader::atOnce, MainReader::steady),
                         [](const ::testing::TestParamInfo<MainReader>& info) {
                             return std::string(info.param == MainReader::atOnce ? "at_once" : "steady_64k");
                         });

TEST_P(ChanClientTunnelDrainMain, WhatTheEndedMainChannelReceivedReachesTheReaderThenAReset)
{
    constexpr int kReceivedBehind = 100;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    const uint32_t mainId = s.t.client->mainChannelId();
    QueueChannel* main = new QueueChannel(mainId, ptcpChannelStateConnSuccess);
    const P2PChannelPtr held(main);  // looked at after the tunnel went
    s.t.client->setMainChannel(held);
    // Message by message, read as its readable callback reads it, until one
    // waits for room in the session's queue; then more arrive behind it.
    int messages = 0;
    while (messages < 200000 && s.t.client->stalledReads().count(mainId) == 0) {
        main->push(numberedMessage(s.id, messages++));
        s.t.client->mainChannelRead(linkNowMs(), mainId);
    }
    ASSERT_EQ(s.t.client->stalledReads().count(mainId), 1u);
    for (int n = 0; n < kReceivedBehind; ++n) main->push(numberedMessage(s.id, messages++));
    const size_t leftAtTheEnd = main->left();
    main->setState(ptcpChannelStateDisconnect);
    Upkeep upkeep(std::move(s.t.client));

    size_t paced = 0;
    const Received got = readToEnd(s.pair.peer, 65536, [&](size_t sofar) {
        if (GetParam() != MainReader::steady || sofar - paced < 65536) return;
        paced = sofar;
        // The link clock runs on only once the session has taken up what
        // was read (a starved driver thread is no stalled reader).
        testsupport::eventually([&] {
            SessionView v = viewOf(upkeep);
            return !v.present || !v.holds || v.lastProgress + 2000 > s.clock.get();
        });
        s.clock.advance(250);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const std::string seen = std::to_string(got.bytes.size()) + " of " + std::to_string(size_t(messages) * kSize) +
                             " bytes arrived; " + std::to_string(leftAtTheEnd) +
                             " messages were in the main channel at its end, " + std::to_string(main->left()) +
                             " are left";
    EXPECT_STREQ(endName(got.end), endName(End::reset)) << seen;
    EXPECT_EQ(orderFault(got.bytes, messages), "") << seen;
    EXPECT_TRUE(testsupport::eventually([&] { return upkeep.released(); }));
}

// Over nolt every session has a sub channel of its own. The tunnel ends
// (its main channel lost) while one reader is slow: it has not read, its
// queue is full and its sub channel still holds messages, so the tunnel
// drains for it. Beside it, a session whose reader took everything its
// still connected sub channel brought, and a connection made as the tunnel
// ended whose request no one answered (its sub channel still connecting):
// each holds nothing more and is reset at the next check, after every byte
// it got, not with the slow reader (the link clock stands, so the slow one
// never stalls and the tunnel drains until the test ends).
TEST(ChanClientEndedTunnelSessions, ThoseHoldingNothingAreResetAtTheNextCheckNotWithTheSlowest)
{
    constexpr int kIdleMessages = 10;
    ProxyTest::SteppedClock clock;
    RefusingTunnel t;
    ASSERT_TRUE(t.ready());
    tunnelbench::LocalTcpPair slowPair, idlePair, unansweredPair;
    uint32_t ids[3] = {};
    tunnelbench::LocalTcpPair* pairs[3] = {&slowPair, &idlePair, &unansweredPair};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.client->createTcpSession(pairs[i]->session, 0, "127.0.0.1", 7));
        pairs[i]->session.reset();
        for (const ProxySessionPtr& session : t.client->sessions()) {
            const uint32_t id = session->getSessionId();
            if (id != ids[0] && id != ids[1] && id != ids[2]) ids[i] = id;
        }
    }
    QueueChannel* subs[3] = {new QueueChannel(kSubId, ptcpChannelStateConnSuccess),
                             new QueueChannel(kSubId + 1, ptcpChannelStateConnSuccess),
                             new QueueChannel(kSubId + 2, ptcpChannelStateConnStart)};
    P2PChannelPtr held[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = P2PChannelPtr(subs[i]);
        t.client->addSubChannel(kSubId + i, ids[i], held[i]);
    }
    for (int i = 0; i < 2; ++i) {
        bool consumed = true;
        t.client->onTouPacket(touBuildAck(ids[i], touAckConn), consumed, false);
    }
    for (int n = 0; n < 3000; ++n) subs[0]->push(numberedMessage(ids[0], n));
    for (int n = 0; n < kIdleMessages; ++n) subs[1]->push(numberedMessage(ids[1], n));
    // Read as their readable callbacks read them: the slow one until its
    // queue is full, the other to its last message, which its reader takes.
    ASSERT_TRUE(testsupport::eventually([&] {
        t.client->mainChannelRead(linkNowMs(), kSubId);
        t.client->mainChannelRead(linkNowMs(), kSubId + 1);
        return t.client->stalledReads().count(kSubId) != 0 && subs[1]->left() == 0;
    }));
    const std::string idleBytes = readUpTo(idlePair.peer, size_t(kIdleMessages) * kSize);
    ASSERT_EQ(orderFault(idleBytes, kIdleMessages), "");

    t.main->setState(ptcpChannelStateDisconnect);  // the main channel lost
    Upkeep upkeep(std::move(t.client));
    // The checks come once a second; the slow reader still holds its bytes.
    const Received idle = readToEnd(idlePair.peer, 65536, nullptr);
    const Received unanswered = readToEnd(unansweredPair.peer, 65536, nullptr);
    EXPECT_STREQ(endName(idle.end), endName(End::reset)) << idle.bytes.size() << " more bytes";
    EXPECT_TRUE(idle.bytes.empty());
    EXPECT_STREQ(endName(unanswered.end), endName(End::reset)) << unanswered.bytes.size() << " bytes";
    EXPECT_FALSE(upkeep.released()) << "the slow reader's session went too";
    bool slowStays = false;
    upkeep.with([&](TestClient& c) {
        for (const ProxySessionPtr& session : c.sessions()) slowStays |= session->getSessionId() == ids[0];
        EXPECT_EQ(c.subChannelCount(), 1u) << "the sub channels of the sessions that went stay";
    });
    EXPECT_TRUE(slowStays);
}

// Over nolt the device's "DISC" for a session comes on the main channel, its
// close on the session's own sub channel, and its Fin may follow at once:
// all of it before the client's next tick (the lab's step64k_udprelay_nolt_fin
// failed so 1 run of 5: a whole 1 MiB reply, then a reset). The drain's check
// (deletePort's, or the once-a-second one) is then the first to look at the
// session, whose reader already took the whole reply: a stream the device
// ended whole (its close seen while the tunnel was up, or after its "DISC")
// ends with a FIN; one whose sub channel broke, or that the device closed
// only as the tunnel ended without a "DISC" before, is reset.
enum class SubEnd { closes, breaks, closesAfterFin };
struct EndBeforeTickCase {
    const char* name;
    bool disc;  // the device's "DISC" for the session, before its sub channel ends
    SubEnd sub;
    End end;
};
void PrintTo(const EndBeforeTickCase& c, std::ostream* os) { *os << c.name; }

class ChanClientEndBeforeTick : public ::testing::TestWithParam<EndBeforeTickCase> {};
INSTANTIATE_TEST_SUITE_P(
    SubChannel, ChanClientEndBeforeTick,
    ::testing::Values(EndBeforeTickCase{"disc_close_fin", true, SubEnd::closes, End::fin},
                      EndBeforeTickCase{"close_fin", false, SubEnd::closes, End::fin},
                      EndBeforeTickCase{"disc_fin_close", true, SubEnd::closesAfterFin, End::fin},
                      EndBeforeTickCase{"break_fin", false, SubEnd::breaks, End::reset},
                      EndBeforeTickCase{"disc_break_fin", true, SubEnd::breaks, End::reset},
                      EndBeforeTickCase{"fin_close", false, SubEnd::closesAfterFin, End::reset}),
    [](const ::testing::TestParamInfo<EndBeforeTickCase>& info) { return std::string(info.param.name); });

TEST_P(ChanClientEndBeforeTick, TheDrainsCheckEndsAWholeStreamWithAFinACutOneWithAReset)
{
    constexpr int kMessages = 300;
    const EndBeforeTickCase& c = GetParam();
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    s.t.client->sessions()[0]->setDelayRecycle(true);  // a sub channel of its own: "DISC" on the main channel
    QueueChannel* sub = s.addSubChannel(ptcpChannelStateConnSuccess, kMessages);
    // Its readable callback reads the whole reply, and the reader takes it.
    ASSERT_TRUE(testsupport::eventually([&] {
        s.t.client->mainChannelRead(linkNowMs(), kSubId);
        return sub->left() == 0;
    }));
    ASSERT_EQ(orderFault(readUpTo(s.pair.peer, size_t(kMessages) * kSize), kMessages), "");

    bool consumed = true;
    if (c.disc) s.t.client->onTouPacket(touBuildAck(s.id, touAckDisc), consumed, false);
    auto subChannelEnds = [&] {
        if (c.sub == SubEnd::breaks)
            sub->setState(ptcpChannelStateDisconnect);  // no end of stream
        else
            sub->closeByDevice();
        s.t.client->mainChannelRead(linkNowMs(), kSubId);  // its readable callback
    };
    if (c.sub != SubEnd::closesAfterFin) subChannelEnds();
    s.t.client->onTouPacket(touBuildBare(touTypeFin), consumed, false);
    ASSERT_EQ(s.t.client->getState(), proxyChannelStateDisconnect);
    if (c.sub == SubEnd::closesAfterFin) subChannelEnds();

    // No tick ran since: the drain's check holds nothing, the tunnel goes.
    EXPECT_FALSE(s.t.client->check(linkNowMs()));
    const Received got = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_TRUE(got.bytes.empty()) << got.bytes.size() << " bytes more";
    EXPECT_STREQ(endName(got.end), endName(c.end));
}

// A session whose sub channel broke while the tunnel is up (a cut: its
// stream did not end) has handed what the channel brought to its local
// socket and queue; its reader has not read yet and starts 1.5 s after the
// break. The reset would drop what the socket still holds: the session
// waits until the local end took it (the drain's wait), so every byte
// reaches the reader, then the reset.
TEST(ChanClientCutShort, ASessionCutInALiveTunnelHandsOverWhatItsSocketHoldsBeforeItsReset)
{
    constexpr int kMessages = 3000;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    QueueChannel* sub = s.addSubChannel(ptcpChannelStateConnSuccess, kMessages);
    ASSERT_TRUE(testsupport::eventually([&] {
        s.t.client->mainChannelRead(linkNowMs(), kSubId);
        return s.t.client->stalledReads().count(kSubId) != 0;
    }));
    sub->setState(ptcpChannelStateDisconnect);  // broken: its messages, then nothing (no end of stream)
    Upkeep upkeep(std::move(s.t.client));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(upkeep.portTunnelState(), proxyChannelStateConnSuccess);
    const Received got = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_STREQ(endName(got.end), endName(End::reset)) << got.bytes.size() << " bytes arrived";
    EXPECT_EQ(orderFault(got.bytes, kMessages), "") << sub->left() << " messages left in the sub channel";
    EXPECT_EQ(upkeep.portTunnelState(), proxyChannelStateConnSuccess);
}

// A session with a sub channel of its own heard the device's "DISC" (Delay
// DisConnect: data sent before it may still come on the sub channel), but
// what came there was never read when its 180 s run out: the session goes
// and its local connection is reset, not ended as if whole.
TEST(ChanClientDelayDisconnectEnd, BytesStillInTheSubChannelResetTheLocalConnection)
{
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    ProxySessionPtr session = s.t.client->sessions()[0];
    session->setDelayRecycle(true);
    // Connected, so only its own readable callback would read it; none comes.
    s.addSubChannel(ptcpChannelStateConnSuccess, 20);
    bool consumed = true;
    s.t.client->onTouPacket(touBuildAck(s.id, touAckDisc), consumed, false);
    ASSERT_EQ(session->getState(), sessionDelayDisconnect);
    session.reset();

    s.clock.advance(CProxyChannelClient::kDelayDisconnectMs + 1);
    s.t.client->heartbeat();
    ASSERT_EQ(s.sessionState(), -1) << "the session was not removed";
    const Received got = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_STREQ(endName(got.end), endName(End::reset)) << got.bytes.size() << " bytes arrived";
}

// The device's Fin ends the tunnel while its session still holds 3 MB for
// a reader that has not read yet. The first check takes the tunnel off its
// port at once (the port reads as ended and is mapped again to a new tunnel)
// while the old one drains apart; unmapping the port then lets the new
// tunnel go and leaves the draining session alone: its reader gets every
// byte, then a FIN (the device ended that stream by closing its sub channel).
TEST(ChanClientPortFree, TheEndedTunnelLeavesItsPortAtOnceAndDrainsApartFromIt)
{
    constexpr int kMessages = 3000;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    s.addSubChannel(ptcpChannelStateDisconnect, kMessages, true);
    s.t.client->heartbeat();  // the sub channel's end is seen before the Fin
    bool consumed = true;
    s.t.client->onTouPacket(touBuildBare(touTypeFin), consumed, false);

    Upkeep upkeep(std::move(s.t.client));
    // The first check comes at once.
    ASSERT_TRUE(testsupport::eventually([&] { return !upkeep.mapped(); }));
    EXPECT_FALSE(upkeep.released()) << "the tunnel went without its session's bytes";
    EXPECT_EQ(upkeep.portTunnelState(), -1);

    RefusingTunnel again;
    ASSERT_TRUE(again.ready());
    ASSERT_TRUE(upkeep.mapAgain(std::move(again.client)));
    EXPECT_EQ(upkeep.portTunnelState(), proxyChannelStateConnSuccess);
    EXPECT_FALSE(upkeep.released());

    upkeep.unmap();
    EXPECT_EQ(upkeep.portTunnelState(), -1);
    const Received got = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_STREQ(endName(got.end), endName(End::fin)) << got.bytes.size() << " bytes arrived";
    EXPECT_EQ(got.bytes.size(), size_t(kMessages) * kSize);
    EXPECT_EQ(orderFault(got.bytes, kMessages), "");
    EXPECT_TRUE(testsupport::eventually([&] { return upkeep.released(); }));
}

}  // namespace
