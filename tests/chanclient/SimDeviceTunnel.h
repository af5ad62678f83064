// A channel client against the simulated device program over a loopback
// path of the given kind, driven like the proxy client drives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChanClientHarness.h"
#include "DeviceProcess.h"
#include "LocalTcp.h"

namespace ChanClientTest {

struct SimDeviceTunnel {
    SimDeviceTunnel(const Kind& kind, const std::vector<std::string>& deviceOptions = {})
    {
        ClientPath path = bindClientPath(kind);
        device.reset(new tunnelbench::DeviceProcess(SIMDEVICE_BINARY, kind.device, path.localPort, deviceOptions));
        const int port = device->port();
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
    // when the device did not accept it.
    std::unique_ptr<tunnelbench::LocalTcpPair> open(uint16_t port, ProxySessionPtr* session = nullptr)
    {
        std::unique_ptr<tunnelbench::LocalTcpPair> pair(new tunnelbench::LocalTcpPair());
        const size_t before = client->sessions().size();
        if (!client->createTcpSession(pair->session, 0, "127.0.0.1", port)) return nullptr;
        ProxySessionPtr s;
        for (ProxySessionPtr& candidate : client->sessions())
            if (candidate->getSocket().get() == pair->session.get()) s = candidate;
        if (!s || client->sessions().size() != before + 1) return nullptr;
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

    std::unique_ptr<tunnelbench::DeviceProcess> device;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<Driver> driver;
};

}  // namespace ChanClientTest
