// The heartbeat reads a sub channel that ended with messages unread, beside
// the channel's own reader: each message reaches the local end exactly once
// and in order, also when the whole tunnel ended meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "ProxyTestSupport.h"
#include "StandInMainTunnel.h"

using namespace ChanClientTest;
using ProxyTest::SteppedClock;
using tunnelbench::LocalTcpPair;

namespace {

constexpr uint32_t kSubId = 200;
constexpr uint16_t kSize = 1000;

// A session's sub channel with messages queued. Peeking the front message
// (recv) and dropping it (popRecv) are each safe on their own, as on a real
// channel; a reader that peeks and drops must keep other readers out between
// the two. Once empty it reads its end (0 bytes) when told to, else nothing
// yet.
class QueueChannel : public ProxyTest::FakeChannel {
public:
    QueueChannel(uint32_t id, int state, bool endsWhenEmpty = false)
        : FakeChannel(id, state), m_endsWhenEmpty(endsWhenEmpty)
    {
    }
    bool heartbeatDue() override { return false; }
    void push(const CPacket& message)
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back(message);
    }
    size_t left()
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        return m_queue.size();
    }
    int recv(CPacket& packet) override
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty()) return m_endsWhenEmpty ? 0 : -1;
        packet = m_queue.front();
        return static_cast<int>(packet.size());
    }
    void popRecv() override
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty()) m_queue.pop_front();
    }

private:
    const bool m_endsWhenEmpty;
    std::mutex m_queueLock;
    std::deque<CPacket> m_queue;
};

// Message n of a session: its number in 4 bytes (network order), then its
// low byte.
CPacket numberedMessage(uint32_t sessionId, int n)
{
    uint8_t payload[kSize];
    const uint32_t be = htonl(static_cast<uint32_t>(n));
    std::memcpy(payload, &be, sizeof be);
    std::memset(payload + sizeof be, n & 0xFF, kSize - sizeof be);
    return touBuildData(sessionId, payload, kSize);
}

// Empty when `got` is messages 0..count-1, each whole, once and in order;
// else what is wrong.
std::string orderFault(const std::string& got, int count)
{
    if (got.size() % kSize != 0) return std::to_string(got.size()) + " bytes: not whole messages";
    std::vector<int> order;
    int broken = 0;
    for (size_t at = 0; at < got.size(); at += kSize) {
        uint32_t be = 0;
        std::memcpy(&be, got.data() + at, sizeof be);
        const int n = static_cast<int>(ntohl(be));
        if (got.compare(at + sizeof be, kSize - sizeof be, std::string(kSize - sizeof be, char(n & 0xFF))) != 0)
            ++broken;
        order.push_back(n);
    }
    std::vector<int> expected(count);
    for (int n = 0; n < count; ++n) expected[n] = n;
    if (order == expected && broken == 0) return "";
    std::map<int, int> seen;
    for (int n : order) ++seen[n];
    int twice = 0, missing = 0;
    for (int n = 0; n < count; ++n) {
        if (seen[n] > 1) twice += seen[n] - 1;
        if (seen[n] == 0) ++missing;
    }
    return std::to_string(order.size()) + " messages arrived, " + std::to_string(twice) + " more than once, " +
           std::to_string(missing) + " missing, " + std::to_string(broken) + " not whole";
}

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

// A connected tunnel over the stand-in main channel with one connected
// session; the test holds the local end (pair.peer), the session the only
// other reference to its socket, so the session's end closes it.
struct OneSessionTunnel {
    SteppedClock clock;  // the link clock stands: no stall limit runs out
    RefusingTunnel t;
    LocalTcpPair pair;
    uint32_t id = 0;

    bool open()
    {
        if (!t.ready() || !t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7)) return false;
        pair.session.reset();
        if (t.client->sessions().size() != 1) return false;
        id = t.client->sessions()[0]->getSessionId();
        bool consumed = true;
        t.client->onTouPacket(touBuildAck(id, touAckConn), consumed, false);
        return t.client->sessions()[0]->getState() == sessionConnSuccess;
    }
    int sessionState()
    {
        std::vector<ProxySessionPtr> s = t.client->sessions();
        return s.empty() ? -1 : s[0]->getState();
    }
};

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
    QueueChannel* sub = new QueueChannel(kSubId, ptcpChannelStateDisconnect);
    for (int n = 0; n < kMessages; ++n) sub->push(numberedMessage(s.id, n));
    const P2PChannelPtr held(sub);  // the session's end drops the client's reference
    s.t.client->addSubChannel(kSubId, s.id, held);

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
// ends after the last byte.
struct TunnelDownCase {
    const char* name;
    int subChannelState;  // when the tunnel ends
    bool ownReaderRuns;   // the sub channel's readable callback, once the tunnel has ended
};
void PrintTo(const TunnelDownCase& c, std::ostream* os) { *os << c.name; }

class ChanClientTunnelDown : public ::testing::TestWithParam<TunnelDownCase> {};
INSTANTIATE_TEST_SUITE_P(
    SubChannel, ChanClientTunnelDown,
    ::testing::Values(
        // It ended before the tunnel, its messages unread: only the heartbeat reads it.
        TunnelDownCase{"ended_first", ptcpChannelStateDisconnect, false},
        // Still connected with its messages and its end queued: its own reader
        // reads them and finds the end, the heartbeat then ends the session.
        TunnelDownCase{"ends_after_the_tunnel", ptcpChannelStateConnSuccess, true}),
    [](const ::testing::TestParamInfo<TunnelDownCase>& info) { return std::string(info.param.name); });

TEST_P(ChanClientTunnelDown, TheSubChannelsLastDataReachesTheLocalEndThenTheSessionEnds)
{
    constexpr int kMessages = 20;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    QueueChannel* sub = new QueueChannel(kSubId, GetParam().subChannelState, true);
    for (int n = 0; n < kMessages; ++n) sub->push(numberedMessage(s.id, n));
    const P2PChannelPtr held(sub);
    s.t.client->addSubChannel(kSubId, s.id, held);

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
    const bool ended = all && testsupport::eventually([&] { return s.sessionState() == sessionDisconnect; });
    done = true;
    driver.join();
    ASSERT_TRUE(all) << "nothing arrived for " << testsupport::kNoProgressMs << " ms after " << got.size() << " of "
                     << kMessages * kSize << " bytes; " << sub->left() << " messages left in the sub channel";
    EXPECT_EQ(orderFault(got, kMessages), "");
    EXPECT_TRUE(ended) << "session state " << s.sessionState();
    EXPECT_EQ(sub->left(), 0u);

    EXPECT_FALSE(s.t.client->check(linkNowMs()));
    s.t.client.reset();  // as the proxy client drops a tunnel its check ended
    std::string after;
    EXPECT_TRUE(readLocalEnd(s.pair.peer, 0, after)) << "the local connection did not end";
    EXPECT_EQ(after.size(), 0u);
}
