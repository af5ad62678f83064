// A local reader that stops reading costs only its own connection: against
// the simulated device with real TCP servers, connections read 1 KiB of a
// large stream and hold while eight others fetch byte-exact. The session of
// a held connection queues what its socket cannot take; once the queue is
// full and its socket has taken nothing for 5 s on the link clock, or when
// the tunnel's queues reach their bound and it stalled longest, it is closed
// with a log line naming the reason and its local connection is reset. The
// tunnel stays connected throughout and carries one more fetch afterwards.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "SimDeviceTunnel.h"
#include "TouLogLines.h"
#include "progress.h"
#include "TransferChecks.h"
#include "ProxyTestSupport.h"

using namespace ChanClientTest;

namespace {

constexpr uint32_t kBigSeed = 0xB16;
constexpr uint64_t kBigBytes = 256ull * 1024 * 1024;  // never read to its end

// The server behind the held connections: it sends for as long as the
// connection takes its stream, however long the reader holds. Its reader
// holds by design, so a wait for room is no hang here. A server that gave
// up would end its session with the device's "DISC" after its last byte;
// a session ended that way with its queue unwritten (Delay DisConnect) is
// closed neither by the tunnel's bound (no more data comes to be refused)
// nor after its 180 s or 5 s, on a link clock that stands in this case.
// The device's close of the connection, or the test's end, stops it.
class HeldStreamServer : public ProxyTest::TcpServer {
public:
    explicit HeldStreamServer(uint32_t seed) : m_seed(seed) { start(); }
    ~HeldStreamServer() override { stop(); }

private:
    void serve(int fd) override { ProxyTest::sendStream(fd, m_seed, kBigBytes, nullptr, &m_stop); }
    uint32_t m_seed;
};

// Small local buffers on both ends of a held connection (the application's
// receive buffer before it connects, the session's send buffer before data
// comes), so that it holds its session after a few KiB instead of megabytes.
constexpr int kSmallBuffer = 4096;

// `count` connections to `server` that each read 1 KiB and then hold.
std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> openStalled(SimDeviceTunnel& t, uint16_t port, int count,
                                                                   std::vector<ProxySessionPtr>& sessions)
{
    std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> pairs;
    for (int i = 0; i < count; ++i) {
        ProxySessionPtr s;
        std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(port, &s, kSmallBuffer);
        if (!pair) {
            std::string states;
            for (ProxySessionPtr& x : t.client->sessions())
                states += " " + std::to_string(x->getState()) + "/" + std::to_string(x->queuedBytes()) + "/" +
                          std::to_string(x->queueRefused());
            ADD_FAILURE() << "stalled connection " << i << states << " used " << t.client->queueBudget()->used();
            break;
        }
        char head[1024];
        size_t got = 0;
        while (got < sizeof head) {
            pollfd p{pair->peer, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) break;
            const ssize_t k = ::recv(pair->peer, head + got, sizeof head - got, 0);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        EXPECT_EQ(got, sizeof head);
        sessions.push_back(s);
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// Eight connections fetching `bytes` each from `port`, read on threads of
// their own once start() is called; check() waits for them and compares.
class EightFetches {
public:
    EightFetches(SimDeviceTunnel& t, uint16_t port, uint64_t bytes) : m_bytes(bytes), m_hashes(8), m_got(8)
    {
        for (int i = 0; i < 8; ++i) {
            m_pairs.push_back(t.open(port));
            if (!m_pairs.back()) {
                std::string states;
                for (ProxySessionPtr& x : t.client->sessions())
                    states += " " + std::to_string(x->getState()) + "/" + std::to_string(x->queuedBytes()) + "/" +
                              std::to_string(x->queueRefused());
                ADD_FAILURE() << "connection " << i << states << " used " << t.client->queueBudget()->used();
                m_pairs.pop_back();
                return;
            }
        }
    }
    ~EightFetches() { join(); }
    bool opened() const { return m_pairs.size() == 8u; }
    void start()
    {
        for (size_t i = 0; i < m_pairs.size(); ++i)
            m_readers.emplace_back(
                [this, i] { m_hashes[i] = ProxyTest::receiveStream(m_pairs[i]->peer, m_bytes, &m_got[i]); });
    }
    void check(uint32_t seed)
    {
        join();
        const std::string expected = ProxyTest::streamHash(seed, m_bytes);
        for (size_t i = 0; i < m_pairs.size(); ++i) {
            EXPECT_EQ(m_got[i], m_bytes) << "connection " << i;
            EXPECT_EQ(m_hashes[i], expected) << "connection " << i;
        }
    }

private:
    void join()
    {
        for (std::thread& r : m_readers) r.join();
        m_readers.clear();
    }
    uint64_t m_bytes;
    std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> m_pairs;
    std::vector<std::string> m_hashes;
    std::vector<uint64_t> m_got;
    std::vector<std::thread> m_readers;
};

// The local application's end of a closed session sees a reset (or at
// least the end), never more bytes after a hole.
bool endsWithReset(int fd)
{
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return false;
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k < 0) return errno == ECONNRESET;
        if (k == 0) return false;
    }
}

bool listed(const std::vector<ProxySessionPtr>& live, const ProxySessionPtr& s)
{
    for (const ProxySessionPtr& l : live)
        if (l.get() == s.get()) return true;
    return false;
}

size_t stillOpen(SimDeviceTunnel& t, const std::vector<ProxySessionPtr>& sessions)
{
    std::vector<ProxySessionPtr> live = t.client->sessions();
    size_t open = 0;
    for (const ProxySessionPtr& s : sessions)
        if (listed(live, s)) ++open;
    return open;
}

// Each held session still in the tunnel's list (its index, id, state,
// queue, refusal, whether bytes wait, whether it ends once written), the
// tunnel's queue budget, the channel reads stopped on a full queue and the
// main channel's state: what a close that never came was waiting for.
std::string heldStanding(SimDeviceTunnel& t, const std::vector<ProxySessionPtr>& sessions)
{
    std::ostringstream out;
    std::vector<ProxySessionPtr> live = t.client->sessions();
    for (size_t i = 0; i < sessions.size(); ++i) {
        const ProxySessionPtr& s = sessions[i];
        if (!listed(live, s)) continue;
        out << "\n  held " << i << " id " << s->getSessionId() << " state " << s->getState() << " queued "
            << s->queuedBytes() << " refused " << s->queueRefused() << " pending " << !s->hasNoPending()
            << " endsWhenWritten " << s->endsWhenWritten() << " progress " << s->lastProgress() << " order "
            << s->progressOrder();
    }
    const std::shared_ptr<SessionQueueBudget>& budget = t.client->queueBudget();
    out << "\n  budget used " << budget->used() << " of " << budget->tunnelLimit() << " refusal pending "
        << budget->refusalPending() << "; stalled reads";
    for (auto& entry : t.client->stalledReads()) out << " channel " << entry.first << "/session " << entry.second;
    out << "; " << live.size() << " sessions listed; tunnel state " << t.client->getState() << " main channel state "
        << t.client->mainChannelState();
    return out.str();
}

// Until every held session has left the tunnel. The bound closes them one at
// a time, each after the tunnel has carried its share of the big stream
// again, so a loaded machine may take minutes: only a close that does not
// come for kNoProgressMs is a hang.
bool allClose(SimDeviceTunnel& t, const std::vector<ProxySessionPtr>& sessions)
{
    testsupport::ProgressWatch watch;
    for (size_t open = stillOpen(t, sessions); open != 0; open = stillOpen(t, sessions)) {
        if (watch.stalled(open)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Session and tunnel bounds of a case; 0: the defaults (1 MiB, 64 MiB).
struct StalledCase {
    const char* name;
    Kind kind;
    int stalled;
    uint32_t sessionLimit;
    uint64_t tunnelLimit;
};
void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class ChanClientStalledReader : public ::testing::TestWithParam<StalledCase> {};

}  // namespace

TEST_P(ChanClientStalledReader, OthersFetchWhileReadersHoldThenTheHeldAreClosed)
{
    const StalledCase& c = GetParam();
    ProxyTest::SteppedClock clock;
    ChannelTest::TouLogLines log;
    const uint64_t bytes = envNumber("CHANCLIENT_BYTES", 1024 * 1024);
    HeldStreamServer big(kBigSeed);
    ProxyTest::FileServer files(kFileSeed, bytes);  // open until the client closes
    SimDeviceTunnel t(c.kind);
    ASSERT_TRUE(t.connected());
    if (c.sessionLimit != 0) t.client->setQueueLimits(c.sessionLimit, c.tunnelLimit);
    const uint32_t sessionLimit = t.client->queueBudget()->sessionLimit();

    // One held connection whose full queue makes the channel wait: the
    // fetches connect before it (their data waits in their sockets) and read
    // once it holds. Many held ones against a bound no single queue reaches
    // first: they hold, then the fetches connect and read.
    std::unique_ptr<EightFetches> fetches;
    if (c.stalled == 1) fetches.reset(new EightFetches(t, files.port(), bytes));
    std::vector<ProxySessionPtr> held;
    auto stalled = openStalled(t, big.port(), c.stalled, held);
    ASSERT_EQ(static_cast<int>(stalled.size()), c.stalled);
    for (auto& pair : stalled) pair->session.reset();  // the sessions hold the local connections alone
    if (!fetches) fetches.reset(new EightFetches(t, files.port(), bytes));
    ASSERT_TRUE(fetches->opened());
    fetches->start();

    // On a sub channel of its own a held reader holds no one back: it is
    // never closed for its pace, and the fetches go on beside it.
    const bool ownSubChannel = std::string(c.kind.name) == kNolt.name && c.stalled == 1;
    if (c.stalled == 1) {
        // Its queue fills and the channel waits for it, but it stays open
        // until the 5 s a queue that begins gives it ran out (it took
        // nothing meanwhile) while the fetches wait behind it.
        ASSERT_TRUE(testsupport::eventually([&] { return held[0]->queueRefused(); }));
        EXPECT_GT(held[0]->queuedBytes() + 65536u, sessionLimit);
        clock.advance(CProxySession::kStallLimitMs - 1);
        testsupport::settle();
        EXPECT_EQ(held[0]->getState(), sessionConnSuccess);
        EXPECT_EQ(log.count("fell behind the pace"), 0u);
        clock.advance(1);
        // Every byte the reader took after its queue began (the 1 KiB it
        // read, what TCP's window probes let through) earns it time: at
        // most a few hundred ms more.
        for (int step = 0; step < 10 && !ownSubChannel && held[0]->getState() == sessionConnSuccess; ++step) {
            testsupport::settle();
            clock.advance(100);
        }
    }
    if (ownSubChannel) {
        fetches->check(kFileSeed);
        clock.advance(20000);  // below the tunnel's 30 s silence limit, stepped at once
        testsupport::settle();
        EXPECT_EQ(held[0]->getState(), sessionConnSuccess);
        EXPECT_EQ(log.count("fell behind the pace"), 0u);
        EXPECT_EQ(t.client->getState(), proxyChannelStateConnSuccess);
        return;
    }
    ASSERT_TRUE(allClose(t, held))
        << stillOpen(t, held) << " of " << held.size() << " held still open; the first: state " << held[0]->getState()
        << " queued " << held[0]->queuedBytes() << " refused " << held[0]->queueRefused() << " progress "
        << held[0]->lastProgress() << " now " << clock.get() << heldStanding(t, held) << "\n  the device's DISCs heard "
        << log.count("recv dissconn tou message");
    held.clear();  // the last references: the local connections close
    fetches->check(kFileSeed);
    const size_t fiveSecondCloses = log.count("fell behind the pace");
    const size_t boundCloses = log.count("the tunnel's queues reached their limit");
    if (c.stalled == 1) {
        EXPECT_EQ(fiveSecondCloses, 1u);
        EXPECT_EQ(boundCloses, 0u);
    } else {
        EXPECT_GE(boundCloses, 1u);
    }
    for (size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(endsWithReset(stalled[i]->peer)) << "held " << i;
    EXPECT_EQ(t.client->queueBudget()->used(), 0u);

    // The tunnel never dropped: connected throughout, and it carries more.
    EXPECT_EQ(t.client->getState(), proxyChannelStateConnSuccess);
    EXPECT_EQ(log.count("heartbeat timeout"), 0u);
    EightFetches more(t, files.port(), bytes);
    more.start();
    more.check(kFileSeed);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChanClientStalledReader,
    ::testing::Values(StalledCase{"p2p_one", kP2P, 1, 0, 0}, StalledCase{"tcprelay_one", kTcpRelay, 1, 0, 0},
                      StalledCase{"noltmain_one", kNoltMain, 1, 0, 0}, StalledCase{"noltsub_one", kNolt, 1, 0, 0},
                      // 64 held connections against a tunnel bound that one queue
                      // could fill: the bound closes the longest stalled.
                      StalledCase{"p2p_64", kP2P, 64, 8u * 1024 * 1024, 4ull * 1024 * 1024}),
    [](const ::testing::TestParamInfo<StalledCase>& info) { return std::string(info.param.name); });

namespace {

// Accepts and never reads: a server behind the device that stalls.
class NonReadingServer : public ProxyTest::TcpServer {
public:
    NonReadingServer() { start(); }
    ~NonReadingServer() override { stop(); }

private:
    void serve(int) override
    {
        while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

// The device's end queues per session too: a server behind it that stops
// reading costs only its own session. Once an upload to a server that never
// reads has filled every buffer on its way, eight connections echo 1 MiB
// each way byte-exact; the device
// closes that session ("DISC") once its queue is full and the server has
// taken nothing for 5 s (the device's clock), and its local connection ends.
TEST(ChanClientDeviceStall, ServerThatStopsReadingCostsOnlyItsOwnSession)
{
    constexpr uint64_t kEchoBytes = 1024 * 1024;
    NonReadingServer sink;
    ProxyTest::EchoServer echo;
    SimDeviceTunnel t(kP2P);
    ASSERT_TRUE(t.connected());
    std::unique_ptr<tunnelbench::LocalTcpPair> stalled = t.open(sink.port());
    ASSERT_TRUE(stalled);
    std::atomic<uint64_t> uploaded{0};
    std::thread upload([&] { ProxyTest::sendStream(stalled->peer, 0x5E1D, kBigBytes, &uploaded); });
    // Until every buffer on its way is full: the upload stops moving.
    for (uint64_t seen = ~0ull; seen != uploaded.load();) {
        seen = uploaded.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> pairs;
    for (int i = 0; i < 8; ++i) {
        pairs.push_back(t.open(echo.port()));
        ASSERT_TRUE(pairs.back()) << "connection " << i;
    }
    std::vector<std::string> hashes(8);
    std::vector<uint64_t> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            std::thread writer([&] { ProxyTest::sendStream(pairs[i]->peer, 0xEC0 + i, kEchoBytes); });
            hashes[i] = ProxyTest::receiveStream(pairs[i]->peer, kEchoBytes, &got[i]);
            writer.join();
        });
    for (std::thread& th : threads) th.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i], kEchoBytes) << "connection " << i;
        EXPECT_EQ(hashes[i], ProxyTest::streamHash(0xEC0 + i, kEchoBytes)) << "connection " << i;
    }

    std::string line;
    EXPECT_TRUE(t.device->waitLine("session ", 30000, &line));
    EXPECT_NE(line.find("closed: its server took nothing for"), std::string::npos) << line;
    stalled->session.reset();  // the tunnel holds the local connection alone
    uint64_t rest = 0;
    ProxyTest::receiveStream(stalled->peer, 1, &rest);  // the local connection ends (hang bound)
    EXPECT_EQ(rest, 0u);
    ::shutdown(stalled->peer, SHUT_RDWR);  // the upload ends
    upload.join();
    EXPECT_EQ(t.client->getState(), proxyChannelStateConnSuccess);
}
