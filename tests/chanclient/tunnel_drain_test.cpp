// A tunnel the device ended stays while its sessions hand their local ends
// what they hold, under the proxy client's own upkeep (heartbeat every 1 ms,
// checkTunnels once a second, a released tunnel destroyed): a reader that
// keeps reading gets every byte then a FIN; a reader that stops is reset once
// it made no progress for the stall limit, and so is every local connection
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
#include "Infra3/Time.h"
#include "Proxy/TunnelChecks.h"

using namespace ChanClientTest;

namespace {

constexpr uint16_t kLocalPort = 18080;

// How the local connection ended.
enum class End { fin, reset, error, nothingFor60s };
const char* endName(End end)
{
    switch (end) {
    case End::fin: return "FIN";
    case End::reset: return "RST";
    case End::error: return "another error";
    default: return "nothing for 60 s";
    }
}

struct Received {
    std::string bytes;
    End end = End::nothingFor60s;
};

// Reads the local end until it ends, at most `chunk` bytes a read, calling
// `paced` after each read.
Received readToEnd(int fd, size_t chunk, const std::function<void(size_t)>& paced)
{
    Received r;
    std::string buf(chunk, '\0');
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) return r;
        const ssize_t n = ::recv(fd, &buf[0], chunk, 0);
        if (n == 0) {
            r.end = End::fin;
            return r;
        }
        if (n < 0) {
            r.end = errno == ECONNRESET ? End::reset : End::error;
            return r;
        }
        r.bytes.append(buf.data(), static_cast<size_t>(n));
        if (paced) paced(r.bytes.size());
    }
}

// The first `want` bytes of the local end (fewer when it ends or nothing
// comes for kNoProgressMs).
std::string readUpTo(int fd, size_t want)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) break;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The proxy client's upkeep of one tunnel as onDriverTick runs it: the
// heartbeat every 1 ms and, once a second of the monotonic clock, the
// login's tunnel checks (checkTunnels, as longTimeTaskDeal calls it); a
// tunnel they release is destroyed outside the lock, on this thread.
class Upkeep {
public:
    explicit Upkeep(std::unique_ptr<TestClient> client) : m_view(client.get())
    {
        m_tunnels[kLocalPort] = ProxyChannelClientPtr(client.release());
        m_thread = std::thread([this] { run(); });
    }
    ~Upkeep() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        std::map<uint16_t, ProxyChannelClientPtr> left;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            left.swap(m_tunnels);
        }
    }
    // f(client) while the tunnel is mapped; false once it was released.
    bool with(const std::function<void(TestClient&)>& f)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_tunnels.empty()) return false;
        f(*m_view);
        return true;
    }
    bool released()
    {
        return !with([](TestClient&) {});
    }
    // The mapping is removed (deletePort): the tunnel goes at once.
    void unmap()
    {
        ProxyChannelClientPtr gone;
        std::lock_guard<std::mutex> guard(m_lock);
        gone = m_tunnels[kLocalPort];
        m_tunnels.clear();
    }

private:
    void run()
    {
        // The first check comes at once: the device's Fin may come just
        // before one.
        uint64_t lastCheck = 0;
        while (!m_stop) {
            std::vector<ReleasedTunnel> released;  // destroyed outside the lock
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (auto& entry : m_tunnels) entry.second->heartbeat();
                const uint64_t now = Vornex::Infra::monotonicMilliseconds();
                if (lastCheck == 0 || now >= lastCheck + 1000) {
                    lastCheck = now;
                    released = checkTunnels(m_tunnels, now);
                }
            }
            released.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    TestClient* m_view;
    std::mutex m_lock;
    std::map<uint16_t, ProxyChannelClientPtr> m_tunnels;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The session's queue as the test sees it (not present once its tunnel went).
struct SessionView {
    bool present = false;
    bool refused = false;
    bool holds = false;  // bytes queued for its socket
    uint64_t lastProgress = 0;
};
SessionView viewOf(Upkeep& upkeep)
{
    SessionView v;
    upkeep.with([&](TestClient& c) {
        std::vector<ProxySessionPtr> s = c.sessions();
        if (s.empty()) return;
        v.present = true;
        v.refused = s[0]->queueRefused();
        v.holds = !s[0]->hasNoPending();
        v.lastProgress = s[0]->lastProgress();
    });
    return v;
}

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
        // Reads 30 KB and stops: reset once the limit ran out without progress.
        DrainCase{"stops", 20000, Reader::stops, End::reset}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

// An ended sub channel holds the session's last messages, then the device's
// Fin ends the whole tunnel; the proxy client's upkeep runs from then on.
TEST_P(ChanClientTunnelDrain, TheLocalEndGetsEveryByteThenFinOrIsResetWhenItStopsReading)
{
    const DrainCase& c = GetParam();
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    QueueChannel* sub = new QueueChannel(kSubId, ptcpChannelStateDisconnect, true);
    for (int n = 0; n < c.messages; ++n) sub->push(numberedMessage(s.id, n));
    const P2PChannelPtr held(sub);
    s.t.client->addSubChannel(kSubId, s.id, held);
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
        // the limit runs out.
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

// The mapping is removed (deletePort, Pellix_Disconnect; the login's end does
// the same) while bytes for the local end are still held: in the session's
// queue, with the tunnel up or ended, or only in its sub channel, unread.
// The local connection is reset, never ended as if whole.
struct UnmapCase {
    const char* name;
    bool tunnelEnded;
    bool subChannelRead;  // its messages go to the session (else they wait in the sub channel)
};
void PrintTo(const UnmapCase& c, std::ostream* os) { *os << c.name; }

class ChanClientUnmap : public ::testing::TestWithParam<UnmapCase> {};
INSTANTIATE_TEST_SUITE_P(
    BytesHeld, ChanClientUnmap,
    ::testing::Values(UnmapCase{"queued_tunnel_up", false, true}, UnmapCase{"queued_tunnel_ended", true, true},
                      UnmapCase{"only_in_the_sub_channel", false, false}),
    [](const ::testing::TestParamInfo<UnmapCase>& info) { return std::string(info.param.name); });

TEST_P(ChanClientUnmap, TheLocalConnectionIsReset)
{
    constexpr int kMessages = 20000;
    const UnmapCase& c = GetParam();
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    // Ended once empty when it is read (the session's last data); still
    // connected and never read otherwise (nothing reads a connected sub
    // channel but its own callback, which no one calls here).
    QueueChannel* sub = new QueueChannel(kSubId, c.subChannelRead ? ptcpChannelStateDisconnect : ptcpChannelStateConnSuccess,
                                         c.subChannelRead);
    for (int n = 0; n < kMessages; ++n) sub->push(numberedMessage(s.id, n));
    const P2PChannelPtr held(sub);
    s.t.client->addSubChannel(kSubId, s.id, held);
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
    const Received got = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_STREQ(endName(got.end), endName(End::reset)) << got.bytes.size() << " bytes arrived";
}

// The session shares the main channel, whose read stopped on its data (its
// queue is full, the local reader reads nothing); then the main channel ends
// and with it the tunnel. The main channel is read no more, so what it still
// holds never reaches the local end: once the reader reads again it gets
// what was queued, then a reset, never a FIN.
TEST(ChanClientTunnelDrainMain, DataLeftInTheMainChannelResetsTheLocalConnection)
{
    constexpr int kMessages = 20000;
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    const uint32_t mainId = s.t.client->mainChannelId();
    QueueChannel* main = new QueueChannel(mainId, ptcpChannelStateConnSuccess);
    for (int n = 0; n < kMessages; ++n) main->push(numberedMessage(s.id, n));
    s.t.client->setMainChannel(P2PChannelPtr(main));
    // Read as its readable callback reads it, until a message waits for room.
    ASSERT_TRUE(testsupport::eventually([&] {
        s.t.client->mainChannelRead(linkNowMs(), mainId);
        return s.t.client->stalledReads().count(mainId) != 0;
    }));
    main->setState(ptcpChannelStateDisconnect);
    Upkeep upkeep(std::move(s.t.client));
    const Received got = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_STREQ(endName(got.end), endName(End::reset))
        << got.bytes.size() << " of " << kMessages * kSize << " bytes arrived; " << main->left()
        << " messages left in the main channel";
    EXPECT_TRUE(testsupport::eventually([&] { return upkeep.released(); }));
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
    QueueChannel* sub = new QueueChannel(kSubId, ptcpChannelStateConnSuccess);
    for (int n = 0; n < 20; ++n) sub->push(numberedMessage(s.id, n));
    const P2PChannelPtr held(sub);
    s.t.client->addSubChannel(kSubId, s.id, held);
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

}  // namespace
