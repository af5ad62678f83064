// How a tunnel ends against each session's stream and how its local end
// reads, under the proxy client's own upkeep (TunnelUpkeep.h: heartbeat
// every 1 ms, checkTunnels once a second) on the link clock. Every row is
// held to the same properties:
// - a reader that ended its sending side first is held to the same;
// - the local end gets the session's messages in order, never a byte out of
//   place, and ends with a FIN or a reset, nothing else;
// - every message that reached the session reaches the reader before its
//   end, unless the reader stalled (stops reading) or the login ended (it
//   resets at once those still draining);
// - the end is a FIN only when the device ended the stream (its "DISC" on
//   the shared main channel was read, or its own close of the session's sub
//   channel before the tunnel's end, or after its "DISC" on the main
//   channel) and every message arrived; else a reset. A sub channel the
//   device closes only as the tunnel ends (it closes every session then)
//   was cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EndedSubChannel.h"
#include "TunnelUpkeep.h"

using namespace ChanClientTest;

namespace {

enum class Ending { fin, silence, mainLost, unmap, loginEnd };
enum class Stream { disc, notEnded, subEnded, subConnected, subClosedAtEnd, subDiscClosedAtEnd };
// halfCloses: ends its sending side first (shutdown(SHUT_WR), as `nc -N`
// or socat with its input at end), then reads at once.
enum class Reader { atOnce, late, slowly, stops, halfCloses };

const char* const kEndingNames[] = {"Fin", "Silence", "MainLost", "Unmap", "LoginEnd"};
const char* const kStreamNames[] = {"Disc",
                                    "NotEnded",
                                    "SubEndedByDevice",
                                    "SubStillConnected",
                                    "SubClosedAsTheTunnelEnds",
                                    "SubDiscThenClosedAsTheTunnelEnds"};
const char* const kReaderNames[] = {"AtOnce", "Late", "Slowly", "Stops", "HalfCloses"};

// The stand-in main channel: queued messages as QueueChannel, and the
// silence rule's verdict once told the device went silent (its 30 s are the
// channel's own rule; here the next check finds them run out).
class MainStandIn : public QueueChannel {
public:
    explicit MainStandIn(uint32_t id) : QueueChannel(id, ptcpChannelStateConnSuccess) {}
    std::atomic<bool> silent{false};
    void longTimeTaskDeal(uint64_t) override
    {
        if (silent) setState(ptcpChannelStateDisconnect);
    }
};

bool shared(Stream s) { return s == Stream::disc || s == Stream::notEnded; }
// The device closes the session's sub channel only once the tunnel ended.
bool closesAtEnd(Stream s) { return s == Stream::subClosedAtEnd || s == Stream::subDiscClosedAtEnd; }

// Empty when `got` is the start of messages 0, 1, 2 ... (its last one may be
// cut short), else what is wrong.
std::string prefixFault(const std::string& got)
{
    const size_t whole = got.size() / kSize;
    const std::string fault = orderFault(got.substr(0, whole * kSize), static_cast<int>(whole));
    if (!fault.empty() || got.size() == whole * kSize) return fault;
    const CPacket next = numberedMessage(0, static_cast<int>(whole));
    const std::string payload(reinterpret_cast<const char*>(next.getBuffer()) + kTouHeaderSize, kSize);
    return got.compare(whole * kSize, std::string::npos, payload, 0, got.size() - whole * kSize) == 0
               ? ""
               : "the last message, cut short, is not message " + std::to_string(whole);
}

using Row = std::tuple<Ending, Stream, Reader>;

class ChanClientTunnelEnd : public ::testing::TestWithParam<Row> {};

TEST_P(ChanClientTunnelEnd, EveryByteThatArrivedThenFinOnlyForAStreamTheDeviceEnded)
{
    const Ending ending = std::get<0>(GetParam());
    const Stream stream = std::get<1>(GetParam());
    const Reader reader = std::get<2>(GetParam());
    // More than the session's queue and the sockets' buffers hold while the
    // reader waits: 3 MB, or 20 MB against a reader that stops.
    const int messages = reader == Reader::stops ? 20000 : 3000;
    const size_t total = size_t(messages) * kSize;

    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    const uint32_t mainId = s.t.client->mainChannelId();
    MainStandIn* main = new MainStandIn(mainId);
    main->writable = 1 << 20;  // room for what the session reads from its socket
    const P2PChannelPtr mainHeld(main);  // looked at after the tunnel went
    s.t.client->setMainChannel(mainHeld);
    QueueChannel* sub = nullptr;
    P2PChannelPtr subHeld;
    int extras = 0;  // messages behind the data in the main channel
    if (shared(stream)) {
        for (int n = 0; n < messages; ++n) main->push(numberedMessage(s.id, n));
        if (stream == Stream::disc) {
            main->push(touBuildAck(s.id, touAckDisc));
            ++extras;
        }
        if (ending == Ending::fin) {
            main->push(touBuildBare(touTypeFin));  // in order, behind the data
            ++extras;
        }
    } else {
        sub = stream == Stream::subEnded ? new QueueChannel(kSubId, ptcpChannelStateDisconnect, true)
                                         : new QueueChannel(kSubId, ptcpChannelStateConnSuccess);
        for (int n = 0; n < messages; ++n) sub->push(numberedMessage(s.id, n));
        sub->writable = 1 << 20;
        subHeld = P2PChannelPtr(sub);
        s.t.client->addSubChannel(kSubId, s.id, subHeld);
        if (stream == Stream::subDiscClosedAtEnd) {
            // The device ended the stream before the tunnel's end: its
            // "DISC" on the main channel, its sub channel's close later (a
            // session with a sub channel waits for it: delay recycle).
            s.t.client->sessions()[0]->setDelayRecycle(true);
            main->push(touBuildAck(s.id, touAckDisc));
            s.t.client->mainChannelRead(linkNowMs(), mainId);
        }
    }
    QueueChannel& carrier = sub ? *sub : *main;
    Upkeep upkeep(std::move(s.t.client));

    // The reader, on a thread of its own.
    std::atomic<bool> arrived{false};  // the channel was read as far as it goes
    std::atomic<bool> stopped{false};  // the stopping reader read its 30 KB
    Received got;
    std::thread local([&] {
        // No request before: in the rows where the device ended the
        // session first, the session reads no more, and a socket closed
        // with bytes unread sends a reset (the request is covered in
        // upkeep_test.cpp and transfer_test.cpp).
        if (reader == Reader::halfCloses) ::shutdown(s.pair.peer, SHUT_WR);
        if (reader == Reader::stops) {
            got.bytes = readUpTo(s.pair.peer, 30000);
            stopped = true;
            return;
        }
        if (reader == Reader::late) {
            while (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            s.clock.advance(1500);
        }
        size_t paced = 0;
        got = readToEnd(s.pair.peer, 65536, [&](size_t sofar) {
            if (reader != Reader::slowly || sofar - paced < 65536) return;
            paced = sofar;
            // 64 KiB each 250 ms of the link clock; it runs on only once the
            // session has taken up what was read (a starved driver thread on
            // a busy machine is no stalled reader).
            testsupport::eventually([&] {
                SessionView v = viewOf(upkeep);
                return !v.present || !v.holds || v.lastProgress + 2000 > s.clock.get();
            });
            s.clock.advance(250);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    });
    // A failed assertion leaves with the reader still on its thread: the
    // login's end ends its connection, then it is joined.
    struct Joiner {
        Upkeep& upkeep;
        std::thread& thread;
        ~Joiner()
        {
            upkeep.stop();
            if (thread.joinable()) thread.join();
        }
    } joiner{upkeep, local};

    // The messages reach the session as its channel's readable callback
    // reads them, every 1 ms while the channel holds any (a sub channel that
    // ended is read by the tick); until the channel is empty, or its read
    // waits for a reader that is not reading.
    const uint32_t carrierId = sub ? kSubId : mainId;
    std::atomic<bool> testEnds{false};
    std::thread readable([&] {
        while (!testEnds && stream != Stream::subEnded) {
            if (carrier.left() > 0) upkeep.with([&](TestClient& c) { c.mainChannelRead(linkNowMs(), carrierId); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct Stopper {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stopper()
        {
            flag = true;
            thread.join();
        }
    } stopper{testEnds, readable};
    const bool waitsForNobody = reader == Reader::late || reader == Reader::stops;
    ASSERT_TRUE(testsupport::eventually([&] {
        bool stalled = false;
        upkeep.with([&](TestClient& c) { stalled = c.stalledReads().count(carrierId) != 0; });
        if (reader == Reader::stops && !stopped) return false;
        return carrier.left() == 0 || (waitsForNobody && stalled);
    })) << carrier.left() << " messages left";
    arrived = true;

    switch (ending) {
    case Ending::fin:
        if (sub) {
            main->push(touBuildBare(touTypeFin));
            upkeep.with([&](TestClient& c) { c.mainChannelRead(linkNowMs(), mainId); });
        }
        break;  // else read in order behind the data
    case Ending::silence: main->silent = true; break;
    case Ending::mainLost: main->setState(ptcpChannelStateDisconnect); break;
    case Ending::unmap: upkeep.unmap(); break;
    case Ending::loginEnd: upkeep.stop(); break;
    }
    if (closesAtEnd(stream)) {
        // Once the tunnel ended, before anything else of the tunnel runs.
        bool closed = false;
        ASSERT_TRUE(testsupport::eventually([&] {
            upkeep.with([&](TestClient& c) {
                if (c.getState() != proxyChannelStateDisconnect) return;
                sub->closeByDevice();
                closed = true;
            });
            return closed || upkeep.released();
        }));
    }
    if (reader == Reader::stops) {
        // Nothing more is read: the link clock runs fast until the tunnel
        // was let go (the drain's bound ran out), then the reader reads on.
        // A reader alone on its tunnel is never reset for its pace: where
        // the tunnel's end waits behind its data (the device's Fin in the
        // main channel), the tunnel stays while 60 s of the clock run.
        if (ending == Ending::fin && shared(stream)) {
            for (int step = 0; step < 600; ++step) {
                s.clock.advance(100);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_FALSE(upkeep.released());
        } else {
            ASSERT_TRUE(testsupport::eventually([&] {
                s.clock.advance(100);
                return upkeep.released();
            }));
        }
        local.join();
        const Received rest = readToEnd(s.pair.peer, 65536, nullptr);
        got.bytes += rest.bytes;
        got.end = rest.end;
    } else {
        local.join();
    }
    EXPECT_TRUE(testsupport::eventually([&] { return upkeep.released(); }));

    const size_t left = carrier.left();
    const size_t arrivedBytes = (size_t(messages) - (left > size_t(extras) ? left - extras : 0)) * kSize;
    // The device ended the stream: its "DISC" was read (behind every data
    // message), or the sub channel it closed was read to its end (closed
    // before the tunnel's end, or after the session's "DISC").
    const bool endedWhole = stream == Stream::disc
                                ? left <= size_t(ending == Ending::fin ? 1 : 0)
                                : (stream == Stream::subEnded || stream == Stream::subDiscClosedAtEnd) && left == 0;
    const std::string seen = std::to_string(got.bytes.size()) + " of " + std::to_string(total) + " bytes, " +
                             std::to_string(arrivedBytes) + " reached the session, " + std::to_string(left) +
                             " messages left in its channel, stream " + (endedWhole ? "whole" : "cut");
    EXPECT_TRUE(got.end == End::fin || got.end == End::reset) << endName(got.end) << "; " << seen;
    EXPECT_EQ(prefixFault(got.bytes), "") << seen;
    if (got.end == End::fin) {
        EXPECT_TRUE(endedWhole && got.bytes.size() == total) << "FIN; " << seen;
    }
    if (!endedWhole) {
        EXPECT_STREQ(endName(got.end), endName(End::reset)) << seen;
    }
    if (reader != Reader::stops && ending != Ending::loginEnd) {
        EXPECT_EQ(got.bytes.size(), arrivedBytes) << seen;
        if (endedWhole) {
            EXPECT_STREQ(endName(got.end), endName(End::fin)) << seen;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ChanClientTunnelEnd,
    ::testing::Combine(::testing::Values(Ending::fin, Ending::silence, Ending::mainLost, Ending::unmap, Ending::loginEnd),
                       ::testing::Values(Stream::disc, Stream::notEnded, Stream::subEnded, Stream::subConnected,
                                         Stream::subClosedAtEnd, Stream::subDiscClosedAtEnd),
                       ::testing::Values(Reader::atOnce, Reader::late, Reader::slowly, Reader::stops,
                                         Reader::halfCloses)),
    [](const ::testing::TestParamInfo<Row>& info) {
        return std::string(kEndingNames[int(std::get<0>(info.param))]) + "_" +
               kStreamNames[int(std::get<1>(info.param))] + "_" + kReaderNames[int(std::get<2>(info.param))];
    });

}  // namespace
