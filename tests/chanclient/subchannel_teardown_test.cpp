// A nolt tunnel whose sessions have sub channels of their own ends (the
// device's Fin) while the device streams into them, and is dropped right
// after, as the proxy client drops a tunnel its check ended. The sub
// channels are still read after the tunnel's end, so their readers must be
// out before the client goes (ASan and TSan see a late call), and nothing
// hangs: every local connection ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "SimDeviceTunnel.h"
#include "TransferChecks.h"

using namespace ChanClientTest;

namespace {

constexpr int kSessions = 3;
constexpr uint64_t kStreamBytes = 64ull * 1024 * 1024;  // more than a round carries

// Reads the local end until it ends (closed or reset); false when nothing
// comes for kNoProgressMs.
bool readUntilEnded(int fd, std::atomic<uint64_t>& got)
{
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got += static_cast<uint64_t>(n);
    }
}

}  // namespace

TEST(ChanClientSubChannelTeardown, TunnelEndsWhileItsSubChannelsStreamThenGoes10Times)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        SendAndCloseServer server(0x7EA + round, kStreamBytes);
        SimDeviceTunnel t(kNolt);
        ASSERT_TRUE(t.connected());
        ProxyTest::HoldableClock clock;  // each open stands it until its session left Init
        t.linkClockStandingWhileOpening = &clock;
        std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> pairs;
        for (int i = 0; i < kSessions; ++i) {
            ProxySessionPtr session;
            pairs.push_back(t.open(server.port(), &session));
            ASSERT_TRUE(pairs.back()) << "connection " << i;
            ASSERT_NE(session->getChannelId(), t.client->mainChannelId());
            pairs.back()->session.reset();  // the session's end closes the local connection
        }
        std::vector<std::atomic<uint64_t>> got(kSessions);
        std::vector<std::atomic<bool>> ended(kSessions);
        std::vector<std::thread> readers;
        for (int i = 0; i < kSessions; ++i) {
            got[i] = 0;
            ended[i] = false;
            readers.emplace_back([&, i] { ended[i] = readUntilEnded(pairs[i]->peer, got[i]); });
        }
        EXPECT_TRUE(testsupport::eventually([&] {
            for (auto& n : got)
                if (n < 65536) return false;
            return true;
        })) << "the streams did not start";

        bool consumed = true;
        t.client->onTouPacket(touBuildBare(touTypeFin), consumed, false);
        EXPECT_EQ(t.client->getState(), proxyChannelStateDisconnect);
        // Different moments of the sub channels' reads meet the destructor.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        t.close();
        for (std::thread& reader : readers) reader.join();
        for (int i = 0; i < kSessions; ++i) EXPECT_TRUE(ended[i]) << "local connection " << i << " never ended";
    }
}
