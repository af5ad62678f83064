// Transfers through the channel client against the simulated device program
// with real TCP servers behind it, over each link kind's channel (the checks
// are in TransferChecks.h). Every stream is checked by length and SHA-256.
#include <gtest/gtest.h>

#include "SimDeviceTunnel.h"
#include "TransferChecks.h"

using namespace ChanClientTest;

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

// The stall mend (see TransferChecks.h).
TEST_P(ChanClientTransfer, ReaderThatPausesStillGetsEverything)
{
    ProxyTest::FileServer files(kFileSeed, kPausedReaderBytes);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    expectPausedReaderGetsEverything(t, files);
}
