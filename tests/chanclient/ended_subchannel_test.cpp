// The heartbeat reads a sub channel that ended with messages unread, beside
// the channel's own reader: each message reaches the local end exactly once
// and in order, also when the whole tunnel ended meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EndedSubChannel.h"
#include "TunnelUpkeep.h"

using namespace ChanClientTest;
using ProxyTest::SteppedClock;
using tunnelbench::LocalTcpPair;

namespace {

// Reads until `out` holds `want` bytes (0: until the local connection is
// closed); false when nothing arrives for kNoProgressMs or it closes first.
bool readLocalEnd(int fd, size_t want, std::string& out)
{
    char buf[65536];
    while (want == 0 || out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return n == 0 && want == 0;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// The sub channel of a session ended with 3000 messages unread. Its own
// reader (the readable callback) and the heartbeat, every 1 ms, both read
// it: each message reaches the local end exactly once and in order, then
// the session ends.
TEST(ChanClientEndedSubChannel, ItsReaderAndTheHeartbeatTogetherDeliverEachMessageOnceInOrder)
{
    constexpr int kMessages = 3000;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    // Ended by the device's close: its end of stream is read once it is empty.
    QueueChannel* sub = s.addSubChannel(ptcpChannelStateDisconnect, kMessages, true);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done && sub->left() > 0) {
            s.t.client->mainChannelRead(linkNowMs(), kSubId);
            std::this_thread::yield();  // a full queue reads again once written
        }
    });
    std::thread driver([&] {
        while (!done) {
            s.t.client->heartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string got;
    const bool closed = readLocalEnd(s.pair.peer, 0, got);
    done = true;
    reader.join();
    driver.join();
    EXPECT_TRUE(closed) << "nothing arrived for " << testsupport::kNoProgressMs << " ms after " << got.size()
                        << " bytes";
    EXPECT_EQ(orderFault(got, kMessages), "");
    EXPECT_TRUE(s.t.client->sessions().empty());
}

// The device sent its last reply on a session's sub channel and then dropped
// the whole tunnel (its Fin on the main channel, reason 4). What the sub
// channel brought before its own end still reaches the local end, whole and
// in order (as a TCP peer's data before its FIN), and the session ends; the
// proxy client then drops the tunnel at its check, and the local connection
// ends after the last byte: with a FIN when the sub channel ended before the
// tunnel (the device ended that stream), else with a reset (the device
// closes every session as the tunnel ends: those streams were cut).
struct TunnelDownCase {
    const char* name;
    int subChannelState;  // when the tunnel ends
    bool ownReaderRuns;   // the sub channel's readable callback, once the tunnel has ended
    bool whole;           // its end was seen while the tunnel was up
};
void PrintTo(const TunnelDownCase& c, std::ostream* os) { *os << c.name; }

class ChanClientTunnelDown : public ::testing::TestWithParam<TunnelDownCase> {};
INSTANTIATE_TEST_SUITE_P(
    SubChannel, ChanClientTunnelDown,
    ::testing::Values(
        // It ended before the tunnel, its messages unread: only the heartbeat reads it.
        TunnelDownCase{"ended_first", ptcpChannelStateDisconnect, false, true},
        // Still connected with its messages and its end queued: its own reader
        // reads them and finds the end, the heartbeat then ends the session.
        TunnelDownCase{"ends_after_the_tunnel", ptcpChannelStateConnSuccess, true, false}),
    [](const ::testing::TestParamInfo<TunnelDownCase>& info) { return std::string(info.param.name); });

TEST_P(ChanClientTunnelDown, TheSubChannelsLastDataReachesTheLocalEndThenTheSessionEnds)
{
    constexpr int kMessages = 20;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    QueueChannel* sub = s.addSubChannel(GetParam().subChannelState, kMessages, true);
    // The tick sees an ended sub channel while the tunnel is up.
    s.t.client->heartbeat();

    bool consumed = true;
    s.t.client->onTouPacket(touBuildBare(touTypeFin), consumed, false);
    ASSERT_EQ(s.t.client->getState(), proxyChannelStateDisconnect);
    ASSERT_EQ(s.t.client->getReason(), proxyReasonPtcpRemoteClose);

    std::atomic<bool> done{false};
    std::thread driver([&] {
        while (!done) {
            s.t.client->heartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (GetParam().ownReaderRuns) s.t.client->mainChannelRead(linkNowMs(), kSubId);
    std::string got;
    const bool all = readLocalEnd(s.pair.peer, size_t(kMessages) * kSize, got);
    // Ended, or ended and already removed (by the tick before the Fin).
    const bool ended = all && testsupport::eventually([&] {
        const int state = s.sessionState();
        return state == sessionDisconnect || state == -1;
    });
    done = true;
    driver.join();
    ASSERT_TRUE(all) << "nothing arrived for " << testsupport::kNoProgressMs << " ms after " << got.size() << " of "
                     << kMessages * kSize << " bytes; " << sub->left() << " messages left in the sub channel";
    EXPECT_EQ(orderFault(got, kMessages), "");
    EXPECT_TRUE(ended) << "session state " << s.sessionState();
    EXPECT_EQ(sub->left(), 0u);

    EXPECT_FALSE(s.t.client->check(linkNowMs()));
    s.t.client.reset();  // as the proxy client drops a tunnel its check ended
    const Received after = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_EQ(after.bytes.size(), 0u);
    EXPECT_STREQ(endName(after.end), endName(GetParam().whole ? End::fin : End::reset));
}
