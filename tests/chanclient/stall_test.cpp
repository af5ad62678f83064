// What a session queued for a local socket that was full goes out on the
// driver's tick once the socket takes it, even when the device has nothing
// more to send (no readable event ever comes again).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "TcpServers.h"

using namespace ChanClientTest;
using tunnelbench::LocalTcpPair;

TEST(ChanClientStall, TickReadsTheChannelAgainOnceTheLocalReaderDrains)
{
    constexpr uint32_t kSeed = 0x57A1;
    constexpr size_t kPayload = 1000;
    constexpr int kMessages = 250;
    // A receive window far larger than what the device sends: the device's
    // last message arrives at once and nothing follows it.
    Vornex::Memory::SharedPtr<CProxyClientConfig> config(
        new CProxyClientConfig({{configRecvBuffer, 4 << 20}, {configSendBuffer, 1 << 20}}));
    DeviceEnd::Options options;
    options.echo = false;
    ScriptedTunnel t(kP2P, options, config);
    ASSERT_TRUE(t.client && t.device.connected());
    Driver driver(*t.client);
    ASSERT_TRUE(testsupport::eventually([&] { return t.client->getState() == proxyChannelStateConnSuccess; }));

    LocalTcpPair pair;
    ASSERT_TRUE(t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7));
    // Small local buffers, so the reader that does not read stops the session.
    const int small = 4096;
    setsockopt(pair.session->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<ProxySessionPtr> s = t.client->sessions();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(testsupport::eventually([&] { return s[0]->getState() == sessionConnSuccess; }));

    char payload[kPayload];
    for (int i = 0; i < kMessages; ++i) {
        ProxyTest::streamChunk(kSeed, uint64_t(i) * kPayload, payload, kPayload);
        t.device.send(touBuildData(s[0]->getSessionId(), payload, kPayload));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return t.device.queued() == 0 && !s[0]->hasNoPending(); }));
    testsupport::settle();

    uint64_t got = 0;
    EXPECT_EQ(ProxyTest::receiveStream(pair.peer, uint64_t(kMessages) * kPayload, &got),
              ProxyTest::streamHash(kSeed, uint64_t(kMessages) * kPayload));
    EXPECT_EQ(got, uint64_t(kMessages) * kPayload);
}
