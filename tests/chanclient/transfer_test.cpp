// Transfers through the channel client against the simulated device program
// with real TCP servers behind it, over each link kind's channel (the checks
// are in TransferChecks.h). Every stream is checked by length and SHA-256.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "SimDeviceTunnel.h"
#include "TouLogLines.h"
#include "TransferChecks.h"

using namespace ChanClientTest;

// A failed case prints the library's log (nothing else prints it while it
// is collected).
class ChanClientTransfer : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "library log:\n%s", libraryLog.text().c_str());
    }
    // The device's lines, while its tunnel lives.
    void printDeviceLinesOnFailure(SimDeviceTunnel& t)
    {
        if (!HasFailure() || !t.device) return;
        std::fprintf(stderr, "device %s, its lines:\n", t.device->status().c_str());
        for (const std::string& line : t.device->lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    ChannelTest::TouLogLines libraryLog;
};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientTransfer, ::testing::Values(kLocal, kP2P, kUdpRelay, kTcpRelay, kNoltMain, kNolt),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientTransfer, EightConnectionsAtOnceStayExact)
{
    const uint64_t total = envNumber("CHANCLIENT_BYTES", 2 * 1024 * 1024);  // bench: more
    TransferServers servers(total);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    // The eight opens meet a device that carries the transfers of the ones
    // before: on a busy machine an answer can take longer than the limit.
    ProxyTest::HoldableClock clock;
    t.linkClockStandingWhileOpening = &clock;
    const bool subChannels = std::string(GetParam().sVersion) == "1.0.0";
    LocalEnds pairs = transferEightAtOnce(t, subChannels, total, servers);
    ASSERT_EQ(pairs.size(), 8u);
    expectClosingLocalEndsSayDisc(t, pairs, servers);
}

TEST_P(ChanClientTransfer, DeviceDiscEndsTheLocalConnectionAfterTheLastByte)
{
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    expectDeviceDiscEndsTheLocalConnection(t);
    printDeviceLinesOnFailure(t);
}

TEST_P(ChanClientTransfer, HalfClosedClientGetsTheWholeReplyThenFin)
{
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    expectHalfClosedClientGetsTheWholeReply(t);
    printDeviceLinesOnFailure(t);
}

// Over nolt sub channels the device ends a session's sub channel once its
// last byte is sent, after the session's "DISC" (Delay DisConnect) or
// without one: the local application, reading only then, gets every byte
// and then the end.
class ChanClientSubChannelEnd : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "library log:\n%s", libraryLog.text().c_str());
    }
    ChannelTest::TouLogLines libraryLog;
};
INSTANTIATE_TEST_SUITE_P(Device, ChanClientSubChannelEnd,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--no-disc-with-sub"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                             return std::string(info.param.empty() ? "afterDisc" : "withoutDisc");
                         });

TEST_P(ChanClientSubChannelEnd, EveryByteReachesTheLocalApplicationBeforeItsEnd)
{
    SimDeviceTunnel t(kNolt, GetParam());
    ASSERT_TRUE(t.connected());
    expectSubChannelEndWritesEverythingFirst(t);
    if (HasFailure() && t.device)
        for (const std::string& line : t.device->lines()) std::fprintf(stderr, "device: %s\n", line.c_str());
}

// The stall mend (see TransferChecks.h).
TEST_P(ChanClientTransfer, ReaderThatPausesStillGetsEverything)
{
    ProxyTest::FileServer files(kFileSeed, kPausedReaderBytes);
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    expectPausedReaderGetsEverything(t, files);
}

