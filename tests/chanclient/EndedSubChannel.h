// A tunnel over the stand-in main channel with one connected session, and a
// sub channel of the test's that holds numbered messages for it: what the
// session hands its local end is checked message by message.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "ProxyTestSupport.h"
#include "StandInMainTunnel.h"

namespace ChanClientTest {

inline constexpr uint32_t kSubId = 200;
inline constexpr uint16_t kSize = 1000;

// A session's sub channel with messages queued. Peeking the front message
// (recv) and dropping it (popRecv) are each safe on their own, as on a real
// channel; a reader that peeks and drops must keep other readers out between
// the two. Once empty it reads its end (0 bytes) when told to (at
// construction or by closeByDevice), else nothing yet.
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
        if (m_queue.empty()) return m_endsWhenEmpty.load() ? 0 : -1;
        packet = m_queue.front();
        return static_cast<int>(packet.size());
    }
    void popRecv() override
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty()) m_queue.pop_front();
    }
    // The device closes it: what it holds, then its end.
    void closeByDevice()
    {
        m_endsWhenEmpty = true;
        setState(ptcpChannelStateDisconnect);
    }

private:
    std::atomic<bool> m_endsWhenEmpty;
    std::mutex m_queueLock;
    std::deque<CPacket> m_queue;
};

// Message n of a session: its number in 4 bytes (network order), then its
// low byte.
inline CPacket numberedMessage(uint32_t sessionId, int n)
{
    uint8_t payload[kSize];
    const uint32_t be = htonl(static_cast<uint32_t>(n));
    std::memcpy(payload, &be, sizeof be);
    std::memset(payload + sizeof be, n & 0xFF, kSize - sizeof be);
    return touBuildData(sessionId, payload, kSize);
}

// Empty when `got` is messages 0..count-1, each whole, once and in order;
// else what is wrong.
inline std::string orderFault(const std::string& got, int count)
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

// A connected tunnel over the stand-in main channel with one connected
// session; the test holds the local end (pair.peer), the session the only
// other reference to its socket, so the session's end closes it.
struct OneSessionTunnel {
    ProxyTest::SteppedClock clock;  // the link clock stands: no stall limit runs out
    RefusingTunnel t;
    tunnelbench::LocalTcpPair pair;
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
    // Enters a sub channel of the test's (kSubId) as the session's, in
    // `state` and holding its messages 0..messages-1; `endsWhenEmpty` as
    // QueueChannel's. `subHeld` keeps it while the test lives: the session's
    // end drops the client's reference.
    QueueChannel* addSubChannel(int state, int messages, bool endsWhenEmpty = false)
    {
        QueueChannel* sub = new QueueChannel(kSubId, state, endsWhenEmpty);
        for (int n = 0; n < messages; ++n) sub->push(numberedMessage(id, n));
        subHeld = P2PChannelPtr(sub);
        t.client->addSubChannel(kSubId, id, subHeld);
        return sub;
    }

    P2PChannelPtr subHeld;  // declared last: let go before the tunnel's client
};

}  // namespace ChanClientTest
