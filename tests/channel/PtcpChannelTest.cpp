// PTCP channels over real UDP sockets on 127.0.0.1, driven by the process's
// "Phony Tcp Reactor" and "Phony Tcp Timer" threads: connection, transfer,
// statistics, the connect and silence supervision, and detaching.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ChannelTestSupport.h"
#include "TouLogLines.h"
#include "Infra3/Time.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"
#include "PTCP/P2pChannelMng.h"
#include "PTCP/PhonyTcpTimerThread.h"
#include "PTCP/PtcpChannel.h"
#include "platform/datagram_batch.h"

using namespace ChannelTest;
using namespace Vornex::Tou;
using Vornex::Infra::monotonicMilliseconds;

namespace {

constexpr int kBufferBytes = 256 * 1024;
constexpr int kWaitMs = testsupport::kNoProgressMs;  // what a condition may take: a hang bound

// Counts the readable callbacks of one channel.
struct ReadableCounter {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> lastId{0};
    void onReadable(uint64_t, uint32_t id) {
        lastId.store(id);
        calls.fetch_add(1);
    }
    ChannelReadable delegate() { return ChannelReadable::fromMember<&ReadableCounter::onReadable>(this); }
};

P2PChannelPtr createPtcpChannel(PathEnd& end, ReadableCounter& counter) {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, kBufferBytes, kBufferBytes, counter.delegate(), &end.info, end.socket,
                           "pid@serial", linkThroughP2P, 0, transTypePtcp, "pid", "", 0, true, 0);
    return channel;
}

// Takes every waiting packet off a channel, checking each against the
// sender's byte stream; returns the bytes taken.
uint64_t drain(CP2PChannel& channel, uint32_t seed, uint64_t offset, std::vector<size_t>* sizes = nullptr) {
    uint64_t taken = 0;
    CPacket packet;
    for (int size = channel.recv(packet); size > 0; size = channel.recv(packet)) {
        EXPECT_EQ(static_cast<size_t>(size), packet.size());
        for (size_t i = 0; i < packet.size(); ++i) {
            if (packet.getBuffer()[i] != streamByte(seed, offset + taken + i)) {
                ADD_FAILURE() << "byte " << offset + taken + i << " differs";
                break;
            }
        }
        if (sizes != nullptr) sizes->push_back(packet.size());
        taken += packet.size();
        channel.popRecv();
    }
    return taken;
}

// A listening channel on one end and a connecting one on the other.
struct ConnectedPair : ::testing::Test {
    PathEnd listenEnd, connectEnd;
    ReadableCounter listenReads, connectReads;
    P2PChannelPtr listener, connector;

    void SetUp() override {
        bindPair(listenEnd, connectEnd);
        ASSERT_TRUE(listenEnd.socket && connectEnd.socket);
        listener = createPtcpChannel(listenEnd, listenReads);
        connector = createPtcpChannel(connectEnd, connectReads);
        ASSERT_TRUE(listener && connector);
        ASSERT_TRUE(listener->listen());
        ASSERT_TRUE(connector->connect());
        ASSERT_TRUE(waitFor([&] { return listener->getState() == ptcpChannelStateConnSuccess &&
                                          connector->getState() == ptcpChannelStateConnSuccess; },
                            kWaitMs));
    }

    void TearDown() override {
        for (P2PChannelPtr* channel : {&listener, &connector}) {
            if (!*channel) continue;
            (*channel)->stopRecvTimer();
            CP2pChannelMng::removeChannel(*channel);
            channel->reset();
        }
    }

    // Sends `total` bytes of the seed's stream in packets of `size` and
    // waits until the other side has taken and checked them all; gives up
    // only when no byte has moved for a while (a hang, not a slow machine).
    void transfer(P2PChannelPtr& from, P2PChannelPtr& to, uint32_t seed, uint64_t total, size_t size,
                  std::vector<size_t>* sizes = nullptr) {
        uint64_t sent = 0, received = 0;
        testsupport::ProgressWatch watch;
        for (;;) {
            while (sent < total) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(size, total - sent));
                CPacket packet = makePacket(seed, sent, n);
                if (from->send(packet) != static_cast<int>(n)) break;
                sent += n;
            }
            received += drain(*to, seed, received, sizes);
            if (received == total || watch.stalled(sent + received)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(total, received) << "sent " << sent << " received " << received << " of " << total;
    }

    // The listener's reader pauses: it takes nothing while the connector
    // sends packets of the seed's stream until the listener's receive window
    // has no room for one more. Returns the bytes the connector took.
    uint64_t shutTheListenersWindow(uint32_t seed) {
        constexpr size_t kPacketBytes = 1400;
        uint64_t queued = 0;
        testsupport::ProgressWatch watch;
        for (;;) {
            CPacket packet = makePacket(seed, queued, kPacketBytes);
            if (connector->send(packet) == static_cast<int>(kPacketBytes)) {
                queued += kPacketBytes;
                continue;
            }
            CReportStat report;
            listener->getChannelStat(report);
            if (report.leftCvdBuf < kPacketBytes) return queued;
            if (watch.stalled(queued + kBufferBytes - report.leftCvdBuf)) {
                ADD_FAILURE() << "the window never shut: " << report.leftCvdBuf << " bytes free";
                return queued;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The connector goes (its socket stays bound unless `closeSocket`).
    // Every datagram it sent has been through the listener's reactor when
    // this returns: a malformed one sent after them from its socket was
    // read and dropped.
    void connectorGoes(bool closeSocket) {
        connector->stopRecvTimer();
        auto& channel = static_cast<CPtcpChannel&>(*listener);
        const uint64_t dropsBefore = channel.droppedDatagrams();
        uint8_t marker[25] = {0x50, 0x54, 0x43, 0x50};  // an extension block past the datagram's end
        marker[12] = 1;
        marker[24] = 200;
        ASSERT_EQ(static_cast<int>(sizeof marker),
                  connectEnd.socket->send(reinterpret_cast<char*>(marker), sizeof marker, 0));
        ASSERT_TRUE(waitFor([&] { return channel.droppedDatagrams() > dropsBefore; }, kWaitMs));
        CP2pChannelMng::removeChannel(connector);
        connector.reset();
        if (closeSocket) connectEnd = PathEnd();
    }
};

// Packets well past 2 KB arrive whole and unchanged in both directions; the
// receiver is told through its readable callback, with its channel id.
TEST_F(ConnectedPair, PacketsOfEverySizeArriveWholeInBothDirections) {
    for (size_t size : {size_t(1), size_t(1200), size_t(2049), size_t(16384), size_t(60000)}) {
        SCOPED_TRACE(size);
        std::vector<size_t> sizes;
        transfer(connector, listener, 11, size * 3, size, &sizes);
        EXPECT_EQ(std::vector<size_t>(3, size), sizes);
    }
    transfer(listener, connector, 12, 100000, 4000);
    EXPECT_GT(listenReads.calls.load(), 0);
    EXPECT_EQ(listener->getChannelId(), listenReads.lastId.load());
    EXPECT_EQ(0u, static_cast<CPtcpChannel&>(*listener).droppedDatagrams());
}

// Bulk data in packets of the size the tunnel sends, one way and then the
// other, with segmentation offload and receive coalescing (a run of equal
// segments leaves in one send and arrives in one read) and with the plain
// batched calls the switch forces: every byte arrives, in order.
class OffloadPair : public ConnectedPair, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override {
        m_was = vxplat::udpOffloadAllowed();
        vxplat::setUdpOffloadAllowed(GetParam());
        ConnectedPair::SetUp();
    }
    void TearDown() override {
        ConnectedPair::TearDown();
        vxplat::setUdpOffloadAllowed(m_was);
    }

private:
    bool m_was = true;
};

TEST_P(OffloadPair, BulkTransferStaysByteExact) {
    vxplat::UdpOffloadFigures before = vxplat::udpOffloadFigures();
    transfer(connector, listener, 31, 8 << 20, 1400);
    transfer(listener, connector, 32, 8 << 20, 1400);
    vxplat::UdpOffloadFigures after = vxplat::udpOffloadFigures();
    uint64_t offloaded = after.offloadedRuns - before.offloadedRuns;
    uint64_t coalesced = after.coalescedReads - before.coalescedReads;
    if (!GetParam()) {
        EXPECT_EQ(0u, offloaded + coalesced);
    }
    if (GetParam() && vxplat::udpSegmentationOffered()) {
        EXPECT_GT(offloaded, 0u);
        EXPECT_GT(coalesced, 0u);
    }
    EXPECT_EQ(0u, static_cast<CPtcpChannel&>(*listener).droppedDatagrams());
    EXPECT_EQ(0u, static_cast<CPtcpChannel&>(*connector).droppedDatagrams());
}

INSTANTIATE_TEST_SUITE_P(Offload, OffloadPair, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "on" : "off"; });

// The figures count exactly the bytes moved, keep counting across reads,
// and a report carries them with the PTCP transport type.
TEST_F(ConnectedPair, PerformanceFiguresMatchTheBytesMoved) {
    const uint64_t total = 3 << 20;
    transfer(connector, listener, 21, total, 8192);
    ChannelPerf sender, receiver, again;
    connector->getPerformance(sender);
    listener->getPerformance(receiver);
    EXPECT_EQ(total >> 10, sender.sendKBytes);
    EXPECT_EQ(0u, sender.recvKBytes);
    EXPECT_EQ(total >> 10, receiver.recvKBytes);
    EXPECT_GT(receiver.avgRecvRate, 0);
    EXPECT_GT(sender.sendRate, 0);
    EXPECT_EQ(0u, sender.transport);

    transfer(connector, listener, 22, 1 << 20, 8192);
    connector->getPerformance(again);
    EXPECT_EQ((total + (1 << 20)) >> 10, again.sendKBytes);

    CReportStat report;
    listener->getChannelStat(report);
    EXPECT_EQ(5, report.linkType);  // the caller's field
    EXPECT_EQ(0u, report.transType);
    EXPECT_GT(report.avgRecvRate, 0);
    EXPECT_GE(report.lostRate, 0);
}

TEST_F(ConnectedPair, ChannelThatReceivedNothingReportsZeroAverages) {
    ChannelPerf perf;
    perf.avgRecvRate = perf.avgSendRate = perf.lossRatio = -1;
    listener->getPerformance(perf);
    EXPECT_EQ(0, perf.avgRecvRate);
    EXPECT_EQ(0, perf.avgSendRate);
    EXPECT_EQ(0, perf.lossRatio);
}

// A datagram the engine refuses is dropped and counted; the socket is still
// read and data keeps flowing.
TEST_F(ConnectedPair, MalformedDatagramIsDroppedAndReadingGoesOn) {
    // A PTCP header announcing an extension block longer than the datagram.
    uint8_t bad[25] = {0x50, 0x54, 0x43, 0x50};
    bad[12] = 1;
    bad[24] = 200;
    // From the peer's own socket: the channel's socket takes datagrams of its peer only.
    ASSERT_EQ(static_cast<int>(sizeof bad), connectEnd.socket->send(reinterpret_cast<char*>(bad), sizeof bad, 0));
    auto& channel = static_cast<CPtcpChannel&>(*listener);
    ASSERT_TRUE(waitFor([&] { return channel.droppedDatagrams() == 1; }, kWaitMs));
    transfer(connector, listener, 31, 50000, 5000);
    EXPECT_EQ(ptcpChannelStateConnSuccess, listener->getState());
}

// Silence supervision: at exactly the allowed silence the channel stays up,
// one millisecond later it is lost with reason 6.
TEST_F(ConnectedPair, SilenceBeyondTheLimitDisconnects) {
    uint64_t last = listener->getLastRecvTime();
    ASSERT_NE(0u, last);
    listener->longTimeTaskDeal(last + channelSilenceTimeoutMs.load());
    EXPECT_EQ(ptcpChannelStateConnSuccess, listener->getState());
    listener->longTimeTaskDeal(last + channelSilenceTimeoutMs.load() + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, listener->getState());
    EXPECT_EQ(closeReasonHeartbeatTimeout, listener->getCloseReason());
}

// A peer that goes away: with the silence limit shortened, the survivor is
// declared lost soon after the peer stopped.
TEST_F(ConnectedPair, StoppedPeerLeavesTheOtherSideLostBySilence) {
    struct Restore {
        uint32_t saved = channelSilenceTimeoutMs.load();
        ~Restore() { channelSilenceTimeoutMs.store(saved); }
    } restore;
    channelSilenceTimeoutMs.store(300);
    transfer(connector, listener, 41, 20000, 1000);
    connector->stopRecvTimer();
    CP2pChannelMng::removeChannel(connector);
    connector.reset();
    ASSERT_TRUE(waitFor(
        [&] {
            listener->longTimeTaskDeal(monotonicMilliseconds());
            return listener->getState() == ptcpChannelStateDisconnect;
        },
        kWaitMs));
    EXPECT_EQ(closeReasonHeartbeatTimeout, listener->getCloseReason());
}

// A reader that pauses while its queue is full: the listener's reader takes
// nothing, its receive window is shut, and the link clock steps one
// keep-alive period (5 s) at a time. Each period the listener sends a
// keep-alive as the tunnel does; a live peer takes it and acknowledges it,
// though its own data waits behind the shut window. The silence rule then
// counts silence from the peer's last segment: a peer that answers keeps the
// channel however long the pause, one gone quiet ends it at the limit.
struct PausedReader : ConnectedPair {
    static constexpr uint32_t kSeed = 71;
    static constexpr uint32_t kKeepAliveSeed = 72;
    static constexpr uint64_t kKeepAliveMs = 5000;
    SteppedLinkClock clock{1000000};  // before SetUp: the channels' stamps are on it
    uint64_t queued = 0;
    uint64_t keepAlives = 0, peerTook = 0;

    void SetUp() override {
        ConnectedPair::SetUp();
        if (!HasFatalFailure()) queued = shutTheListenersWindow(kSeed);
    }

    // One keep-alive period; with `answered`, until the peer took the
    // keep-alive and its acknowledgement came back (nothing of the
    // listener's own in flight). Then the silence rule looks.
    void keepAlivePeriod(bool answered) {
        SteppedLinkClock::now() += kKeepAliveMs;
        CPacket packet = makePacket(kKeepAliveSeed, keepAlives, 100);
        ASSERT_EQ(100, listener->send(packet));
        keepAlives += 100;
        if (answered) {
            ASSERT_TRUE(waitFor(
                [&] {
                    peerTook += drain(*connector, kKeepAliveSeed, peerTook);
                    CReportStat report;
                    listener->getChannelStat(report);
                    return peerTook == keepAlives && report.unackSize == 0;
                },
                kWaitMs));
        }
        listener->longTimeTaskDeal(SteppedLinkClock::read());
    }

    // The reader takes what waits until every byte queued has come; the
    // bytes taken.
    uint64_t readOn() {
        uint64_t received = 0;
        testsupport::ProgressWatch watch;
        while (received < queued && !watch.stalled(received)) {
            received += drain(*listener, kSeed, received);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return received;
    }
};

TEST_F(PausedReader, APeerThatAnswersKeepsTheChannelPastTheSilenceLimit) {
    ASSERT_GT(queued, static_cast<uint64_t>(kBufferBytes));
    const uint64_t pausedAt = SteppedLinkClock::read();
    while (SteppedLinkClock::read() - pausedAt < channelSilenceTimeoutMs.load() + 2 * kKeepAliveMs) {
        keepAlivePeriod(true);
        ASSERT_EQ(ptcpChannelStateConnSuccess, listener->getState())
            << (SteppedLinkClock::read() - pausedAt) << " ms into the pause";
    }
    // The reader reads on: every byte queued before and during the pause
    // arrives, in order.
    EXPECT_EQ(queued, readOn());
}

// Acknowledgements alone are no sign of life once the reader took every byte:
// the peer's data could come then, and a peer that answers no keep-alive
// (its application hangs) is silent.
TEST_F(PausedReader, APeerThatOnlyAcknowledgesIsSilentOnceTheReaderTookEverything) {
    ASSERT_EQ(queued, readOn());
    const uint64_t last = listener->getLastRecvTime();
    const uint64_t limit = channelSilenceTimeoutMs.load();
    while (SteppedLinkClock::read() + kKeepAliveMs <= last + limit) {
        keepAlivePeriod(true);
        ASSERT_EQ(ptcpChannelStateConnSuccess, listener->getState());
    }
    listener->longTimeTaskDeal(last + limit + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, listener->getState());
}

TEST_F(PausedReader, APeerGoneQuietEndsTheChannelAtTheSilenceLimit) {
    connectorGoes(false);  // its socket stays: no refusal, only silence
    const uint64_t last = listener->getLastRecvTime();
    const uint64_t limit = channelSilenceTimeoutMs.load();
    while (SteppedLinkClock::read() + kKeepAliveMs <= last + limit) {
        keepAlivePeriod(false);
        ASSERT_EQ(ptcpChannelStateConnSuccess, listener->getState());
    }
    EXPECT_EQ(last, listener->getLastRecvTime());
    listener->longTimeTaskDeal(last + limit);
    EXPECT_EQ(ptcpChannelStateConnSuccess, listener->getState());
    listener->longTimeTaskDeal(last + limit + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, listener->getState());
    EXPECT_EQ(closeReasonHeartbeatTimeout, listener->getCloseReason());
}

// The network's word that the peer is gone: once nothing listens on the
// peer's port, each datagram the channel sends there comes back as a refused
// read (an ICMP port unreachable on its connected socket). Three of them and
// two keep-alive periods (10 s) without a datagram end the channel long
// before the silence limit; refusals followed by a datagram (the port lives
// again, or the refusals were stray) end nothing before the limit. Alike
// whether the listener's reader takes what comes or pauses with its receive
// window shut.
struct RefusedPeer : ConnectedPair, ::testing::WithParamInterface<bool> {
    TouLogLines log;
    int peerPort = 0;

    // The connector goes with its socket, and the listener sends until its
    // reads were refused three times.
    void refuseThrice() {
        if (GetParam()) {
            ASSERT_GT(shutTheListenersWindow(44), 0u);
        }
        peerPort = connectEnd.port;
        connectorGoes(true);
        ASSERT_FALSE(HasFatalFailure());
        uint64_t offset = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                CPacket packet = makePacket(43, offset, 100);
                if (listener->send(packet) == 100) offset += 100;
                return log.count("error 10061") >= 3;
            },
            kWaitMs))
            << log.text();
    }
};

TEST_P(RefusedPeer, RefusalsAndTwoKeepAlivePeriodsOfSilenceEndTheChannel) {
    ASSERT_NO_FATAL_FAILURE(refuseThrice());
    const uint64_t last = listener->getLastRecvTime();
    listener->longTimeTaskDeal(last + 9999);
    EXPECT_EQ(ptcpChannelStateConnSuccess, listener->getState());
    listener->longTimeTaskDeal(last + 10000);
    EXPECT_EQ(ptcpChannelStateDisconnect, listener->getState());
    EXPECT_EQ(closeReasonHeartbeatTimeout, listener->getCloseReason());
    EXPECT_EQ(1u, log.count("ptcp channel peer unreachable!"));
}

TEST_P(RefusedPeer, ADatagramAfterTheRefusalsLeavesOnlyTheSilenceLimit) {
    ASSERT_NO_FATAL_FAILURE(refuseThrice());
    SocketPtr again(new Socket(1));
    Address local("127.0.0.1", peerPort);
    ASSERT_EQ(0, again->bind(local));
    // A datagram the channel drops as no segment: it came from the peer's
    // port all the same.
    auto& channel = static_cast<CPtcpChannel&>(*listener);
    const uint64_t dropsBefore = channel.droppedDatagrams();
    uint8_t bad[25] = {0x50, 0x54, 0x43, 0x50};
    bad[12] = 1;
    bad[24] = 200;
    Address to("127.0.0.1", listenEnd.port);
    ASSERT_EQ(static_cast<int>(sizeof bad), again->sendTo(reinterpret_cast<char*>(bad), sizeof bad, to));
    ASSERT_TRUE(waitFor([&] { return channel.droppedDatagrams() > dropsBefore; }, kWaitMs)) << log.text();
    const uint64_t last = listener->getLastRecvTime();
    listener->longTimeTaskDeal(last + channelSilenceTimeoutMs.load());
    EXPECT_EQ(ptcpChannelStateConnSuccess, listener->getState());
    listener->longTimeTaskDeal(last + channelSilenceTimeoutMs.load() + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, listener->getState());
    EXPECT_EQ(0u, log.count("ptcp channel peer unreachable!"));
}

INSTANTIATE_TEST_SUITE_P(Reader, RefusedPeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "paused" : "reading"; });

// After stopRecvTimer returns, data sent to the channel raises no callback.
TEST_F(ConnectedPair, NoCallbackAfterStopRecvTimer) {
    listener->stopRecvTimer();
    int before = listenReads.calls.load();
    for (int i = 0; i < 20; ++i) {
        CPacket packet = makePacket(51, i * 100, 100);
        connector->send(packet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(before, listenReads.calls.load());
}

// Connect supervision of a channel whose peer never answers.
struct UnansweredConnect : ::testing::Test {
    PathEnd end, silentPeer;
    ReadableCounter reads;
    P2PChannelPtr channel;

    void SetUp() override {
        bindPair(end, silentPeer);
        channel = createPtcpChannel(end, reads);
        ASSERT_TRUE(channel);
    }
    void TearDown() override {
        channel->stopRecvTimer();
        CP2pChannelMng::removeChannel(channel);
    }
};

TEST_F(UnansweredConnect, TimeOutFailsThenDisconnectsAndStaysFailed) {
    ASSERT_TRUE(channel->connect());
    ASSERT_EQ(ptcpChannelStateConnStart, channel->getState());
    const uint64_t deadline = channel->getStartTime() + linkTimeoutMs.load();
    struct Step {
        uint64_t now;
        int state;
        int reason;
    } steps[] = {
        {deadline - 1, ptcpChannelStateConnStart, closeReasonNone},
        {deadline, ptcpChannelStateConnStart, closeReasonNone},
        {deadline + 1, ptcpChannelStateConnFail, closeReasonConnTimeout},
        {deadline + 2, ptcpChannelStateDisconnect, closeReasonConnTimeout},
        {deadline + 3, ptcpChannelStateDisconnect, closeReasonConnTimeout},
    };
    for (const Step& step : steps) {
        channel->heartbeat(step.now);
        EXPECT_EQ(step.state, channel->getState()) << "at deadline + " << int64_t(step.now - deadline);
        EXPECT_EQ(step.reason, channel->getCloseReason());
    }
    // A handshake completing this late does not revive the channel.
    channel->onConnect(0);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
}

TEST_F(UnansweredConnect, LateHandshakeDoesNotReviveAChannelThatTimedOut) {
    ASSERT_TRUE(channel->listen());
    channel->heartbeat(channel->getStartTime() + linkTimeoutMs.load() + 1);
    ASSERT_EQ(ptcpChannelStateConnFail, channel->getState());
    channel->onConnect(0);
    EXPECT_EQ(ptcpChannelStateConnFail, channel->getState());
    channel->heartbeat(0);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
}

// A start that fails locally leaves state 2 with fresh times, so the next
// heartbeat disconnects it.
TEST(PtcpChannelStartTest, StartOnAHandleThatIsNoSocketFails) {
    ReadableCounter reads;
    PathEnd end = bindLoopback();
    end.info.remote = end.info.local;
    SocketPtr unopened(new Socket(1));  // no handle yet
    P2PChannelPtr channel;
    ASSERT_TRUE(CP2pChannelMng::create(channel, 0, kBufferBytes, kBufferBytes, reads.delegate(), &end.info,
                                       unopened, "serial", linkThroughLocal, 0, transTypePtcp, "", "", 0, true, 0));
    uint64_t before = monotonicMilliseconds();
    EXPECT_FALSE(channel->connect());
    EXPECT_EQ(ptcpChannelStateConnFail, channel->getState());
    EXPECT_GE(channel->getStartTime(), before);
    EXPECT_GE(channel->getLastRecvTime(), before);
    channel->heartbeat(monotonicMilliseconds());
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
    CP2pChannelMng::removeChannel(channel);
}

// With every timer slot taken, a start is refused instead of running a
// connection that would never retransmit.
TEST(PtcpChannelStartTest, StartWithoutAFreeTimerSlotFails) {
    struct Idle {
        void tick(uint64_t) {}
    };
    std::vector<Idle> idle(CPhonyTcpTimer::kTimerSlots);
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    int attached = 0;
    for (Idle& target : idle) attached += timer->attach(CPhonyTcpTimer::TimerProc::fromMember<&Idle::tick>(&target));
    ASSERT_EQ(CPhonyTcpTimer::kTimerSlots, attached);

    PathEnd a, b;
    bindPair(a, b);
    ReadableCounter reads;
    P2PChannelPtr channel = createPtcpChannel(a, reads);
    EXPECT_FALSE(channel->connect());
    EXPECT_EQ(ptcpChannelStateConnFail, channel->getState());
    for (Idle& target : idle) timer->detach(CPhonyTcpTimer::TimerProc::fromMember<&Idle::tick>(&target));

    // Nothing stayed registered: a freed slot lets the next channel start.
    P2PChannelPtr next = createPtcpChannel(b, reads);
    EXPECT_TRUE(next->listen());
    next->stopRecvTimer();
    channel->stopRecvTimer();
    CP2pChannelMng::removeChannel(channel);
    CP2pChannelMng::removeChannel(next);
}

}  // namespace

namespace {

// Builds a connected pair with data in flight, then exits with everything
// still registered and both PTCP threads running.
void exitWithLiveChannels() {
    PathEnd a, b;
    bindPair(a, b);
    static ReadableCounter reads;
    P2PChannelPtr listener = createPtcpChannel(a, reads);
    P2PChannelPtr connector = createPtcpChannel(b, reads);
    bool up = listener->listen() && connector->connect() &&
              waitFor([&] { return listener->getState() == ptcpChannelStateConnSuccess; }, kWaitMs);
    CPacket packet = makePacket(61, 0, 30000);
    connector->send(packet);
    exit(up ? 0 : 3);
}

// The exit handlers stop the threads before the registry releases the
// channels, and nothing is used after it is freed.
TEST(PtcpExitDeathTest, ExitWithLiveChannelsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithLiveChannels(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
