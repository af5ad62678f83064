// Transfers through the channel client against the simulated device program
// with real TCP servers behind it, over each link kind's channel. Every
// stream is checked by length and SHA-256.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "SimDeviceTunnel.h"
#include "StreamDrain.h"
#include "TcpServers.h"

using namespace ChanClientTest;
using ProxyTest::EchoServer;
using ProxyTest::FileServer;
using ProxyTest::receiveStream;
using ProxyTest::sendStream;
using ProxyTest::streamHash;
using tunnelbench::LocalTcpPair;

namespace {

constexpr uint32_t kFileSeed = 0xF11E;

// Sends its stream and closes at once: the device must tell the client
// "DISC" after the last byte.
class SendAndCloseServer : public ProxyTest::TcpServer {
public:
    SendAndCloseServer(uint32_t seed, uint64_t size) : m_seed(seed), m_size(size) { start(); }
    ~SendAndCloseServer() override { stop(); }

private:
    void serve(int fd) override { sendStream(fd, m_seed, m_size); }
    uint32_t m_seed;
    uint64_t m_size;
};

}  // namespace

class ChanClientTransfer : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientTransfer, ::testing::Values(kLocal, kP2P, kUdpRelay, kTcpRelay, kNoltMain, kNolt),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientTransfer, EightConnectionsAtOnceStayExact)
{
    const uint64_t total = envNumber("CHANCLIENT_BYTES", 2 * 1024 * 1024);  // bench: more
    EchoServer echo;
    FileServer files(kFileSeed, total);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());

    struct Result {
        std::string hash;
        uint64_t got = 0;
        bool sent = false;
    };
    std::vector<Result> results(8);
    std::vector<std::unique_ptr<LocalTcpPair>> pairs(8);
    std::vector<ProxySessionPtr> sessions(8);
    std::vector<std::thread> threads;
    // Each connection is served from the moment it opens: the file server
    // sends at once, and an unread connection holds up the shared channel.
    for (int i = 0; i < 8; ++i) {
        pairs[i] = t.open(i % 2 == 0 ? echo.port() : files.port(), &sessions[i]);
        if (!pairs[i]) {
            ADD_FAILURE() << "connection " << i;
            break;
        }
        threads.emplace_back([&, i] {
            std::thread writer([&] { results[i].sent = sendStream(pairs[i]->peer, 0x5EED0 + i, total); });
            results[i].hash = receiveStream(pairs[i]->peer, total, &results[i].got);
            writer.join();
        });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(threads.size(), 8u);
    // Sessions share the main channel, or each has a nolt sub channel of its own.
    const bool subChannels = std::string(GetParam().sVersion) == "1.0.0";
    std::set<uint32_t> ids, channels;
    for (ProxySessionPtr& s : sessions) {
        if (subChannels)
            EXPECT_NE(s->getChannelId(), t.client->mainChannelId());
        else
            EXPECT_EQ(s->getChannelId(), t.client->mainChannelId());
        ids.insert(s->getSessionId());
        channels.insert(s->getChannelId());
    }
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(channels.size(), subChannels ? 8u : 1u);
    EXPECT_EQ(t.client->subChannelCount(), subChannels ? 8u : 0u);
    std::vector<std::string> expectedUploads;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].sent);
        EXPECT_EQ(results[i].got, total);
        const std::string sentHash = streamHash(0x5EED0 + i, total);
        EXPECT_EQ(results[i].hash, i % 2 == 0 ? sentHash : streamHash(kFileSeed, total));
        if (i % 2 == 1) expectedUploads.push_back(sentHash);
    }
    // The uploads are in before the local ends close (simdevice drops what it
    // has not yet written to a server when the session's "DISC" comes).
    ASSERT_TRUE(testsupport::eventually([&] { return files.uploads().size() == 4; }));
    std::vector<std::string> uploads = files.uploads();
    std::sort(uploads.begin(), uploads.end());
    std::sort(expectedUploads.begin(), expectedUploads.end());
    EXPECT_EQ(uploads, expectedUploads);
    // The local ends close: each session says "DISC" and goes.
    pairs.clear();
    EXPECT_TRUE(testsupport::eventually([&] { return t.client->sessions().empty(); }));
    for (ProxySessionPtr& s : t.client->sessions())
        ADD_FAILURE() << "session " << s->getSessionId() << " left in state " << s->getState();
}

TEST_P(ChanClientTransfer, DeviceDiscEndsTheLocalConnectionAfterTheLastByte)
{
    constexpr uint64_t kSize = 300000;
    SendAndCloseServer server(0xD15C, kSize);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    ProxySessionPtr session;
    std::unique_ptr<LocalTcpPair> pair = t.open(server.port(), &session);
    ASSERT_TRUE(pair);
    pair->session.reset();  // the session holds the local connection alone
    uint64_t got = 0;
    EXPECT_EQ(drain(pair->peer, kSize, &got), streamHash(0xD15C, kSize));
    EXPECT_EQ(got, kSize);
    if (std::string(GetParam().sVersion) == "1.0.0") {
        // A session with its own sub channel is kept 180 s before it goes.
        EXPECT_TRUE(testsupport::eventually([&] { return session->getState() == sessionDelayDisconnect; }));
        return;
    }
    session.reset();
    char byte;
    pollfd p{pair->peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(pair->peer, &byte, 1, 0), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return t.client->sessions().empty(); }));
}

// The local reader stops for 3 s while the device sends 50 MB: the session
// keeps a payload pending, the device runs out of window and goes quiet; the
// tunnel must read the channel again by itself once the reader drains.
TEST_P(ChanClientTransfer, ReaderThatPausesStillGetsEverything)
{
    constexpr uint64_t kSize = 50ull * 1024 * 1024;
    FileServer files(kFileSeed, kSize);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    ProxySessionPtr session;
    std::unique_ptr<LocalTcpPair> pair = t.open(files.port(), &session);
    ASSERT_TRUE(pair);
    // At least 3 s without reading, and on until the session holds a
    // pending payload (a slow machine takes longer to fill the buffers).
    bool sawPending = false;
    const auto start = std::chrono::steady_clock::now();
    for (auto elapsed = std::chrono::steady_clock::duration();
         (elapsed < std::chrono::seconds(3) || !sawPending) && elapsed < std::chrono::seconds(20);
         elapsed = std::chrono::steady_clock::now() - start) {
        sawPending = sawPending || !session->hasNoPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(sawPending);
    uint64_t got = 0;
    EXPECT_EQ(drain(pair->peer, kSize, &got), streamHash(kFileSeed, kSize));
    EXPECT_EQ(got, kSize);
}
