// An idle tunnel on the link clock: ten minutes without a session, in steps
// of one second, against the simulated device's tunnel end in this process
// (so both ends read the same clock). The client drops a channel that has
// heard nothing for 30 s; the device's KeepAlive every 5 s keeps it, and a
// fetch afterwards is byte-exact.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "ProxyTestSupport.h"
#include "SimTunnelDevice.h"
#include "TcpServers.h"

using namespace ChanClientTest;

namespace {

// simdevice's tunnel end on a thread of its own, towards the client's port.
class InProcessDevice {
public:
    InProcessDevice(const Kind& kind, int clientPort)
    {
        sim::SimTunnelConfig config;
        config.transport = kind.device;
        config.peerPort = clientPort;
        std::string error;
        m_bound = m_device.bind(config, error);
        if (m_bound) m_thread = std::thread([this] { m_device.run([](const std::string&) {}); });
    }
    ~InProcessDevice()
    {
        m_device.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    int port() const { return m_bound ? m_device.port() : 0; }

private:
    sim::SimTunnelDevice m_device;
    bool m_bound = false;
    std::thread m_thread;
};

class ChanClientIdle : public ::testing::TestWithParam<Kind> {};

}  // namespace

TEST_P(ChanClientIdle, TenIdleMinutesOnTheLinkClockThenAFetch)
{
    constexpr uint64_t kIdleMs = 10 * 60 * 1000;
    constexpr uint64_t kStepMs = 1000;
    constexpr uint64_t kKeepAliveMs = 5000;
    constexpr uint64_t kBytes = 1024 * 1024;
    ProxyTest::SteppedClock clock;
    ProxyTest::FileServer files(0x1D1E, kBytes);
    ClientPath path = bindClientPath(GetParam());
    InProcessDevice device(GetParam(), path.localPort);
    ASSERT_GT(device.port(), 0);
    LinkThroughResult result;
    ASSERT_TRUE(completeResult(GetParam(), path, device.port(), result));
    std::unique_ptr<TestClient> client = makeClient(result, GetParam());
    Driver driver(*client);
    ASSERT_TRUE(testsupport::eventually([&] { return client->getState() == proxyChannelStateConnSuccess; }));
    P2PChannelPtr main = client->getMainChannel();
    ASSERT_TRUE(main);

    for (uint64_t idle = kStepMs; idle <= kIdleMs; idle += kStepMs) {
        clock.advance(kStepMs);
        // The client checks (and sends its own KeepAlive every fifth time)
        // once for every second of link time, as it does in real time.
        ASSERT_TRUE(testsupport::eventually([&] { return driver.checkedAt() >= clock.get(); }))
            << "the client's check did not run after " << idle << " ms idle";
        // The device owes a KeepAlive once the client has heard nothing for
        // its period (whatever the phase its first one set); it reaches the
        // client before time moves on.
        if (clock.get() - main->getLastRecvTime() >= kKeepAliveMs) {
            ASSERT_TRUE(testsupport::eventually([&] { return main->getLastRecvTime() >= clock.get(); }))
                << "no KeepAlive from the device after " << idle << " ms idle (last heard at "
                << main->getLastRecvTime() - (clock.get() - idle) << " ms)";
        }
        ASSERT_EQ(client->getState(), proxyChannelStateConnSuccess) << "after " << idle << " ms idle";
    }
    EXPECT_EQ(main->getState(), ptcpChannelStateConnSuccess);

    tunnelbench::LocalTcpPair pair;
    ASSERT_TRUE(client->createTcpSession(pair.session, 0, "127.0.0.1", files.port()));
    uint64_t got = 0;
    EXPECT_EQ(ProxyTest::receiveStream(pair.peer, kBytes, &got), ProxyTest::streamHash(0x1D1E, kBytes));
    EXPECT_EQ(got, kBytes);
    EXPECT_EQ(client->getState(), proxyChannelStateConnSuccess);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientIdle, ::testing::Values(kP2P, kTcpRelay, kNoltMain),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
