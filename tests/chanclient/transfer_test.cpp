// Transfers through the channel client against the simulated device program
// with real TCP servers behind it, over each link kind's channel. Every
// stream is checked by length and SHA-256.
#include <gtest/gtest.h>

#include "SimDeviceTunnel.h"
#include "TransferChecks.h"

using namespace ChanClientTest;
using ProxyTest::FileServer;
using ProxyTest::streamHash;
using tunnelbench::LocalTcpPair;

class ChanClientTransfer : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientTransfer, ::testing::Values(kLocal, kP2P, kUdpRelay, kTcpRelay, kNoltMain, kNolt),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientTransfer, EightConnectionsAtOnceStayExact)
{
    const uint64_t total = envNumber("CHANCLIENT_BYTES", 2 * 1024 * 1024);  // bench: more
    TransferServers servers(total);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    const bool subChannels = std::string(GetParam().sVersion) == "1.0.0";
    LocalEnds pairs = transferEightAtOnce(t, subChannels, total, servers);
    ASSERT_EQ(pairs.size(), 8u);
    expectClosingLocalEndsSayDisc(t, pairs, servers);
}

TEST_P(ChanClientTransfer, DeviceDiscEndsTheLocalConnectionAfterTheLastByte)
{
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    expectDeviceDiscEndsTheLocalConnection(t, std::string(GetParam().sVersion) == "1.0.0");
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
