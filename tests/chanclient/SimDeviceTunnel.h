// A channel client against the simulated device program over a loopback
// path of the given kind, driven like the proxy client drives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChanClientHarness.h"
#include "DeviceProcess.h"
#include "LocalTcp.h"
#include "ProxyTestSupport.h"

namespace ChanClientTest {

// What lies between the client's end of a UDP path and the device's: by
// default nothing (each sends straight to the other's port); a test may put
// a relay of its own there.
struct PathBetween {
    virtual ~PathBetween() = default;
    // The port the device sends to, given the client's.
    virtual int towardsClient(int clientPort) { return clientPort; }
    // The port the client sends to, given the device's.
    virtual int towardsDevice(int devicePort) { return devicePort; }
};

struct SimDeviceTunnel {
    SimDeviceTunnel(const Kind& kind, const std::vector<std::string>& deviceOptions = {},
                    std::unique_ptr<PathBetween> between = nullptr)
        : between(between ? std::move(between) : std::unique_ptr<PathBetween>(new PathBetween))
    {
        ClientPath path = bindClientPath(kind);
        const int peer = path.localPort > 0 ? this->between->towardsClient(path.localPort) : 0;
        device.reset(new tunnelbench::DeviceProcess(SIMDEVICE_BINARY, kind.device, peer, deviceOptions));
        int port = device->port();
        if (port > 0 && path.localPort > 0) port = this->between->towardsDevice(port);
        LinkThroughResult result;
        if (port <= 0 || !completeResult(kind, path, port, result)) return;
        client = makeClient(result, kind);
        driver.reset(new Driver(*client));
    }
    ~SimDeviceTunnel() { close(); }
    bool connected()
    {
        return client &&
               testsupport::eventually([&] { return client->getState() == proxyChannelStateConnSuccess; });
    }
    // One local connection towards 127.0.0.1:port behind the device; null
    // when the device did not accept it. peerReceiveBuffer > 0: the local
    // application's receive buffer (see LocalTcpPair) and the session's send
    // buffer.
    std::unique_ptr<tunnelbench::LocalTcpPair> open(uint16_t port, ProxySessionPtr* session = nullptr,
                                                    int peerReceiveBuffer = 0)
    {
        std::unique_ptr<tunnelbench::LocalTcpPair> pair(new tunnelbench::LocalTcpPair(peerReceiveBuffer));
        // The session's 10 s connect limit runs on the link clock: a case
        // that stands it while the device answers the Syn never races that
        // limit against a loaded machine (the device is another process).
        struct StandWhileOpening {
            ProxyTest::HoldableClock* clock;
            explicit StandWhileOpening(ProxyTest::HoldableClock* c) : clock(c) { if (clock) clock->hold(); }
            ~StandWhileOpening() { if (clock) clock->release(); }
        } standing(linkClockStandingWhileOpening);
        if (!client->createTcpSession(pair->session, 0, "127.0.0.1", port)) return nullptr;
        // The session's send buffer as small, before the device's answer
        // lets data come (the session set its own size).
        if (peerReceiveBuffer > 0)
            setsockopt(pair->session->getFd(), SOL_SOCKET, SO_SNDBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
        ProxySessionPtr s;
        for (ProxySessionPtr& candidate : client->sessions())
            if (candidate->getSocket().get() == pair->session.get()) s = candidate;
        if (!s) return nullptr;
        if (!testsupport::eventually([&] { return s->getState() != sessionInit; })) return nullptr;
        if (s->getState() != sessionConnSuccess) return nullptr;
        if (session != nullptr) *session = s;
        return pair;
    }
    void close()
    {
        if (driver) driver->stop();
        client.reset();
        driver.reset();
    }

    std::unique_ptr<PathBetween> between;  // outlives the device and the client
    std::unique_ptr<tunnelbench::DeviceProcess> device;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<Driver> driver;
    // Set by a case that opens sessions while the device is busy: the clock
    // stands from each open until its session has left Init.
    ProxyTest::HoldableClock* linkClockStandingWhileOpening = nullptr;
};

}  // namespace ChanClientTest
