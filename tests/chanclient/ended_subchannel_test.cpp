// The heartbeat reads a sub channel that ended with messages unread, beside
// the channel's own reader: each message reaches the local end exactly once
// and in order.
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

// A sub channel that has ended with messages still queued. Peeking the front
// message (recv) and dropping it (popRecv) are each safe on their own, as on
// a real channel; a reader that peeks and drops must keep other readers out
// between the two.
class EndedQueueChannel : public ProxyTest::FakeChannel {
public:
    explicit EndedQueueChannel(uint32_t id) : FakeChannel(id, ptcpChannelStateDisconnect) {}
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
        if (m_queue.empty()) return -1;
        packet = m_queue.front();
        return static_cast<int>(packet.size());
    }
    void popRecv() override
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty()) m_queue.pop_front();
    }

private:
    std::mutex m_queueLock;
    std::deque<CPacket> m_queue;
};

// Everything the local end reads until the session closes it; false when
// nothing arrives for kNoProgressMs.
bool readUntilClosed(int fd, std::string& out)
{
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return n == 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// The sub channel of a session ended with 3000 messages unread. Its own
// reader (the readable callback) and the heartbeat, every 1 ms, both read
// it: each message reaches the local end exactly once and in order, then
// the session ends.
TEST(ChanClientEndedSubChannel, ItsReaderAndTheHeartbeatTogetherDeliverEachMessageOnceInOrder)
{
    constexpr uint32_t kSubId = 200;
    constexpr int kMessages = 3000;
    constexpr uint16_t kSize = 1000;
    SteppedClock clock;  // the link clock stands: no stall limit runs out
    RefusingTunnel t;
    ASSERT_TRUE(t.ready());
    LocalTcpPair pair;
    ASSERT_TRUE(t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7));
    pair.session.reset();  // the session's end closes the local connection
    ASSERT_EQ(t.client->sessions().size(), 1u);
    const uint32_t id = t.client->sessions()[0]->getSessionId();
    bool consumed = true;
    t.client->onTouPacket(touBuildAck(id, touAckConn), consumed, false);
    ASSERT_EQ(t.client->sessions()[0]->getState(), sessionConnSuccess);

    // Message n: its number in 4 bytes (network order), then its low byte.
    EndedQueueChannel* sub = new EndedQueueChannel(kSubId);
    for (int n = 0; n < kMessages; ++n) {
        uint8_t payload[kSize];
        const uint32_t be = htonl(static_cast<uint32_t>(n));
        std::memcpy(payload, &be, sizeof be);
        std::memset(payload + sizeof be, n & 0xFF, kSize - sizeof be);
        sub->push(touBuildData(id, payload, kSize));
    }
    const P2PChannelPtr held(sub);  // the session's end drops the client's reference
    t.client->addSubChannel(kSubId, id, held);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done && sub->left() > 0) {
            t.client->mainChannelRead(linkNowMs(), kSubId);
            std::this_thread::yield();  // a full queue reads again once written
        }
    });
    std::thread driver([&] {
        while (!done) {
            t.client->heartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string got;
    const bool closed = readUntilClosed(pair.peer, got);
    done = true;
    reader.join();
    driver.join();
    EXPECT_TRUE(closed) << "nothing arrived for " << testsupport::kNoProgressMs << " ms after " << got.size()
                        << " bytes";

    ASSERT_EQ(got.size() % kSize, 0u);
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
    EXPECT_EQ(broken, 0) << "messages not whole";
    std::vector<int> expected(kMessages);
    for (int n = 0; n < kMessages; ++n) expected[n] = n;
    if (order != expected) {
        std::map<int, int> seen;
        for (int n : order) ++seen[n];
        int twice = 0, missing = 0;
        for (int n = 0; n < kMessages; ++n) {
            if (seen[n] > 1) twice += seen[n] - 1;
            if (seen[n] == 0) ++missing;
        }
        ADD_FAILURE() << order.size() << " messages arrived, " << twice << " more than once, " << missing
                      << " missing";
    }
    EXPECT_TRUE(t.client->sessions().empty());
}
