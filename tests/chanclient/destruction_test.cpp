// Destroying a tunnel while the device floods it: the channel threads must
// be out of the client before it goes (ASan and TSan see any late call).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "TcpServers.h"

using namespace ChanClientTest;
using tunnelbench::LocalTcpPair;

namespace {

std::string dataMessage(uint32_t id, size_t payload)
{
    std::string out(kTouHeaderSize + payload, 'x');
    touWriteHeader(reinterpret_cast<uint8_t*>(&out[0]), touTypeData, static_cast<uint16_t>(payload), id);
    return out;
}

}  // namespace

class ChanClientDestruction : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientDestruction, ::testing::Values(kP2P, kTcpRelay, kNoltMain),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientDestruction, WhileTheDeviceFloods50Times)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ScriptedTunnel t(GetParam());
        ASSERT_TRUE(t.client && t.device.connected());
        Driver driver(*t.client);
        ASSERT_TRUE(testsupport::eventually([&] { return t.client->getState() == proxyChannelStateConnSuccess; }));
        // A session whose local reader never reads (its payloads end up
        // pending and the channel stalls), and data for nobody.
        LocalTcpPair pair;
        ASSERT_TRUE(t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7));
        std::vector<ProxySessionPtr> s = t.client->sessions();
        ASSERT_EQ(s.size(), 1u);
        ASSERT_TRUE(testsupport::eventually([&] { return s[0]->getState() == sessionConnSuccess; }));
        const uint32_t id = s[0]->getSessionId();
        s.clear();
        for (int i = 0; i < 400; ++i) {
            t.device.send(dataMessage(i % 2 == 0 ? id : 0xBADu, 1200));
            t.device.send(touBuildBare(touTypeKeepAlive));
        }
        ASSERT_TRUE(testsupport::eventually([&] { return t.device.queued() < 700; }));
        driver.stop();
        t.client.reset();
    }
}

// The worker pool hands sessions whose local socket drained over to the
// client after its pass; the client goes right after such hand-overs, on the
// test's thread, with nothing that orders the pool's last pass before the
// destructor but the destructor itself taking the tunnel off the pool.
// ThreadSanitizer sees any read of the client's dynamic type (a virtual
// call) or of its members by a pass that the destructor does not wait for.
TEST(ChanClientPoolTeardown, RightAfterThePoolHandedDrainedSessionsOver)
{
    constexpr size_t kPayload = 1000;
    constexpr int kMessages = 64;
    constexpr uint64_t kTotal = uint64_t(kMessages) * kPayload;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        DeviceEnd::Options options;
        options.echo = false;
        ScriptedTunnel t(kP2P, options);
        ASSERT_TRUE(t.client && t.device.connected());
        Driver driver(*t.client);
        ASSERT_TRUE(testsupport::eventually([&] { return t.client->getState() == proxyChannelStateConnSuccess; }));
        LocalTcpPair pair(4096);
        ASSERT_TRUE(t.client->createTcpSession(pair.session, 0, "127.0.0.1", 7));
        const int small = 4096;
        setsockopt(pair.session->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::vector<ProxySessionPtr> s = t.client->sessions();
        ASSERT_EQ(s.size(), 1u);
        ASSERT_TRUE(testsupport::eventually([&] { return s[0]->getState() == sessionConnSuccess; }));
        // More than the local socket holds: the rest waits in the session's
        // queue for the pool to hand the session over as the reader drains
        // the socket.
        char payload[kPayload];
        for (int i = 0; i < kMessages; ++i) {
            ProxyTest::streamChunk(uint32_t(round), uint64_t(i) * kPayload, payload, kPayload);
            t.device.send(touBuildData(s[0]->getSessionId(), payload, kPayload));
        }
        ASSERT_TRUE(testsupport::eventually([&] { return t.device.queued() == 0 && !s[0]->hasNoPending(); }));
        s.clear();
        // From here only the pool's hand-overs move the bytes on, and the
        // test's thread takes no lock the pool's thread takes.
        driver.stop();
        uint64_t got = 0;
        EXPECT_EQ(ProxyTest::receiveStream(pair.peer, kTotal, &got), ProxyTest::streamHash(uint32_t(round), kTotal));
        ASSERT_EQ(got, kTotal);
        t.client.reset();
    }
}
