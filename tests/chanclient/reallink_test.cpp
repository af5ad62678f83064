// Transfers through tunnels built from real links: for each kind a kind-0
// link client with only that kind enabled races against the simulated
// platform and device, and its winning result builds the channel client
// (RealLinkTunnel.h). Eight local connections at once, 2 MiB each way
// (`CHANCLIENT_BYTES` for more), SHA-256 checked, the sessions' channel ids,
// then "DISC" from the client as the local ends close and from the device
// after a closing server's last byte; over P2P (PTCP) and nolt sub channels
// also a local reader that pauses while the device sends 50 MB. Root only:
// everything runs in a network namespace of the test process's own.
#include <gtest/gtest.h>

#include "RealLinkTunnel.h"
#include "TransferChecks.h"

using namespace ChanClientTest;

class ChanClientRealLink : public ::testing::TestWithParam<RealKind> {
protected:
    void SetUp() override
    {
        const std::string reason = realLinkUnsupportedReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(enterRealLinkNamespace());
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientRealLink,
                         ::testing::Values(kRealP2P, kRealLocal, kRealUdpRelay, kRealTcpRelay, kRealNoltSub),
                         [](const ::testing::TestParamInfo<RealKind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientRealLink, EightConnectionsAtOnceStayExactThenDiscBothWays)
{
    const RealKind& kind = GetParam();
    const uint64_t total = envNumber("CHANCLIENT_BYTES", 2 * 1024 * 1024);  // bench: more
    TransferServers servers(total);
    RealLinkTunnel t(kind);
    ASSERT_TRUE(t.error().empty()) << t.error();
    ASSERT_TRUE(t.connected()) << "tunnel over kind " << t.tunnelKind() << ", clock step " << t.clockStep() << "\n"
                               << t.deviceLog();
    // The proxy client tells the tunnel that the first P2P try is over when
    // a direct kind wins; a relay won under a Policy without "p2p" never hears of it.
    const bool direct = kind.linkType == linkThroughP2P || kind.linkType == linkThroughLocal;
    EXPECT_EQ(t.firstP2PFinishNotified(), direct);
    EXPECT_NE(t.client->mainChannelId(), 0u);
    // The device says it in its own time: the tunnel may be up first.
    EXPECT_TRUE(testsupport::eventually([&] { return t.deviceLog().find(kind.deviceLine) != std::string::npos; }))
        << t.deviceLog();

    LocalEnds pairs = transferEightAtOnce(t, kind.subChannels, total, servers);
    ASSERT_EQ(pairs.size(), 8u) << t.deviceLog();
    expectClosingLocalEndsSayDisc(t, pairs, servers);
    expectDeviceDiscEndsTheLocalConnection(t);
    EXPECT_TRUE(t.lastCheck());
    EXPECT_EQ(t.client->getState(), proxyChannelStateConnSuccess);
}

// The stall mend over a real link, PTCP and nolt sub channels.
class ChanClientRealLinkStall : public ChanClientRealLink {};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientRealLinkStall, ::testing::Values(kRealP2P, kRealNoltSub),
                         [](const ::testing::TestParamInfo<RealKind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientRealLinkStall, ReaderThatPausesStillGetsEverything)
{
    ProxyTest::FileServer files(kFileSeed, kPausedReaderBytes);
    RealLinkTunnel t(GetParam());
    ASSERT_TRUE(t.error().empty()) << t.error();
    ASSERT_TRUE(t.connected()) << "clock step " << t.clockStep() << "\n" << t.deviceLog();
    expectPausedReaderGetsEverything(t, files);
}
