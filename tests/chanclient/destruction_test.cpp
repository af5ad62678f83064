// Destroying a tunnel while the device floods it: the channel threads must
// be out of the client before it goes (ASan and TSan see any late call).
#include <gtest/gtest.h>

#include "ChanClientHarness.h"
#include "LocalTcp.h"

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
