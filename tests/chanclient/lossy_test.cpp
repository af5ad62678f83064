// Eight transfers share one tunnel over a lossy, delayed UDP path (a relay
// of the test's between the client and the simulated device program): each
// must keep moving, both ways, while the others move. A device or a client
// that serves one session until its server runs dry starves the rest.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimDeviceTunnel.h"
#include "TcpServers.h"
#include "UdpRelay.h"
#include "progress.h"

using namespace ChanClientTest;

namespace {

constexpr int kConnections = 8;
// A transfer that has not moved for this long while the others moved has
// been starved of its share of the tunnel.
constexpr int kStarvedMs = 10000;

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// 1% loss each way and 20 ms each way between the two ends.
struct LossyRelay : PathBetween {
    int towardsClient(int clientPort) override
    {
        noltpeer::Impairment imp;
        imp.loss = 0.01;
        imp.delayUs = 20000;
        imp.seed = 43;
        relay.reset(new noltpeer::UdpRelay(loopback(clientPort), loopback(0), imp));
        return ntohs(relay->sideB().sin_port);
    }
    int towardsDevice(int devicePort) override
    {
        relay->setEnd(false, loopback(devicePort));
        return ntohs(relay->sideA().sin_port);
    }
    std::unique_ptr<noltpeer::UdpRelay> relay;
};

// One connection's server behind the device: sends `total` bytes of its
// stream and counts what it is sent.
class CountingServer : public ProxyTest::TcpServer {
public:
    CountingServer(uint32_t seed, uint64_t total) : m_seed(seed), m_total(total) { start(); }
    ~CountingServer() override { stop(); }
    std::atomic<uint64_t> received{0};
    std::string uploadHash() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_hash;
    }

private:
    void serve(int fd) override
    {
        std::thread sender([this, fd] { ProxyTest::sendStream(fd, m_seed, m_total); });
        ProxyTest::StreamHash hash;
        char buf[65536];
        while (hash.size() < m_total && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0) break;
            hash.update(buf, static_cast<size_t>(k));
            received += static_cast<uint64_t>(k);
        }
        sender.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_hash = hash.hex();
        }
        char byte;
        while (!m_stop) {  // the client closes first
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && ::recv(fd, &byte, 1, 0) <= 0) return;
        }
    }
    uint32_t m_seed;
    uint64_t m_total;
    mutable std::mutex m_lock;
    std::string m_hash;
};

// Per direction: each connection's bytes, watched for a connection that
// stands still while the others move.
class StarvationWatch {
public:
    explicit StarvationWatch(const char* direction) : m_direction(direction) {}
    // Samples the counters; a note for each connection starved since the
    // last call.
    void sample(const std::vector<uint64_t>& bytes, uint64_t total, std::vector<std::string>& notes)
    {
        const auto now = std::chrono::steady_clock::now();
        if (m_last.empty()) {
            m_last = bytes;
            m_since.assign(bytes.size(), now);
            m_othersAtSince.assign(bytes.size(), sum(bytes));
            return;
        }
        const uint64_t all = sum(bytes);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != m_last[i] || bytes[i] >= total) {
                m_last[i] = bytes[i];
                m_since[i] = now;
                m_othersAtSince[i] = all;
                continue;
            }
            const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since[i]).count();
            // Starved: others carried bytes meanwhile; a tunnel that stands
            // still as a whole is a hang, bounded elsewhere.
            if (still >= kStarvedMs && all > m_othersAtSince[i]) {
                std::ostringstream note;
                note << m_direction << " of connection " << i << " stood still for " << still << " ms at " << bytes[i]
                     << " of " << total << " bytes while the others carried " << (all - m_othersAtSince[i]);
                notes.push_back(note.str());
                m_since[i] = now;
                m_othersAtSince[i] = all;
            }
        }
    }

private:
    static uint64_t sum(const std::vector<uint64_t>& v)
    {
        uint64_t s = 0;
        for (uint64_t x : v) s += x;
        return s;
    }
    const char* m_direction;
    std::vector<uint64_t> m_last, m_othersAtSince;
    std::vector<std::chrono::steady_clock::time_point> m_since;
};

}  // namespace

// Bytes per transfer. Over PTCP, enough that serving the sessions one after
// the other leaves the last waiting well past kStarvedMs (the channel's
// window over the path's round trip bounds its rate). The nolt main channel
// carries more than the local servers feed it here, so sessions take turns
// anyway; it checks that nothing starves on that channel kind.
struct LossyCase {
    Kind kind;
    uint64_t bytes;
};
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.kind.name; }

class ChanClientLossy : public ::testing::TestWithParam<LossyCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientLossy,
                         ::testing::Values(LossyCase{kP2P, 3u << 20}, LossyCase{kNoltMain, 4u << 20}),
                         [](const ::testing::TestParamInfo<LossyCase>& info) {
                             return std::string(info.param.kind.name);
                         });

TEST_P(ChanClientLossy, EveryTransferKeepsMovingBothWays)
{
    const uint64_t total = envNumber("CHANCLIENT_LOSSY_BYTES", GetParam().bytes);
    std::vector<std::unique_ptr<CountingServer>> servers;
    for (int i = 0; i < kConnections; ++i) servers.emplace_back(new CountingServer(0xD0 + i, total));
    SimDeviceTunnel t(GetParam().kind, {}, std::unique_ptr<PathBetween>(new LossyRelay));
    ASSERT_TRUE(t.connected());

    std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> pairs;
    for (int i = 0; i < kConnections; ++i) {
        pairs.push_back(t.open(servers[i]->port()));
        ASSERT_TRUE(pairs.back()) << "connection " << i << " did not open";
    }
    std::vector<std::atomic<uint64_t>> downloaded(kConnections);
    std::vector<std::string> downloadHash(kConnections);
    std::vector<int> uploaded(kConnections, 0);
    std::atomic<int> running{kConnections};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            const int fd = pairs[i]->peer;
            std::thread writer([&, fd] { uploaded[i] = ProxyTest::sendStream(fd, 0x5EED0 + i, total); });
            ProxyTest::StreamHash hash;
            char buf[65536];
            while (hash.size() < total) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) break;
                const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
                if (k <= 0) break;
                hash.update(buf, static_cast<size_t>(k));
                downloaded[i] += static_cast<uint64_t>(k);
            }
            downloadHash[i] = hash.hex();
            writer.join();
            --running;
        });
    }
    StarvationWatch down("download"), up("upload");
    std::vector<std::string> starved;
    testsupport::ProgressWatch hang;
    while (running > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<uint64_t> got(kConnections), sent(kConnections);
        uint64_t all = 0;
        for (int i = 0; i < kConnections; ++i) {
            got[i] = downloaded[i];
            sent[i] = servers[i]->received;
            all += got[i] + sent[i];
        }
        down.sample(got, total, starved);
        up.sample(sent, total, starved);
        if (hang.stalled(all)) break;  // the threads end on their own bound
    }
    for (std::thread& th : threads) th.join();
    for (const std::string& note : starved) ADD_FAILURE() << note;
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(downloaded[i].load(), total);
        EXPECT_EQ(downloadHash[i], ProxyTest::streamHash(0xD0 + i, total));
        EXPECT_TRUE(uploaded[i]);
        EXPECT_TRUE(testsupport::eventually([&] { return !servers[i]->uploadHash().empty(); }));
        EXPECT_EQ(servers[i]->uploadHash(), ProxyTest::streamHash(0x5EED0 + i, total));
    }
}
