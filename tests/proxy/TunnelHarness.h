// The client side of a real tunnel for the tests: a PTCP main channel over
// loopback UDP to the simulated device, a CProxyChannel on it, and what the
// channel client would add: a read loop (peek, dispatch by session id, pop
// when taken), a 10 ms driver and session opening.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "DeviceProcess.h"
#include "Infra3/Time.h"
#include "ProxyTestSupport.h"
#include "Proxy/ProxyChannel.h"
#include "Proxy/TouHeader.h"
#include "eventually.h"

namespace ProxyTest {

using namespace Vornex::Tou;

class TunnelHarness {
public:
    static constexpr int kMtu = 1200;

    explicit TunnelHarness(const std::vector<std::string>& deviceOptions = {})
    {
        end = ChannelTest::bindLoopback();
        device.reset(new DeviceProcess(end.port, deviceOptions));
        const int devicePort = device->port();
        if (devicePort <= 0) return;
        strcpy(end.info.remote.ip, "127.0.0.1");
        end.info.remote.port = devicePort;
        CP2pChannelMng::create(main, 0, 0x40000, 0x40000,
                               ChannelReadable::fromMember<&TunnelHarness::onReadable>(this), &end.info, end.socket,
                               "sim@device", 1, 0, transTypePtcp, "sim", "", 0, true, 0);
        if (!main) return;
        tunnel.reset(new CProxyChannel());
        tunnel->setMainChannel(main);
        main->connect();
        m_driver = std::thread([this] { drive(); });
    }
    ~TunnelHarness() { close(); }

    bool connected()
    {
        return tunnel && testsupport::eventually([&] { return tunnel->getState() == proxyChannelStateConnSuccess; });
    }

    // A local connection carried to 127.0.0.1:port on the device's side;
    // null when the device did not accept it.
    std::unique_ptr<LocalTcpPair> open(uint16_t port, int* finalState = nullptr)
    {
        std::unique_ptr<LocalTcpPair> pair(new LocalTcpPair());
        const uint32_t id = m_nextId.fetch_add(1);
        ProxySessionPtr session = tunnel->createSession(id, kMtu, "127.0.0.1", port);
        session->setSock(pair->session);
        session->setChannelId(main->getChannelId());
        tunnel->addSession(session);
        {
            std::lock_guard<std::mutex> guard(m_idsLock);
            m_ids.push_back(id);
        }
        if (!tunnel->sendSyn(id, "127.0.0.1", port, 0, nullptr)) {
            ADD_FAILURE() << "the session request did not go out";
            return nullptr;
        }
        testsupport::eventually([&] { return session->getState() != sessionInit; });
        if (finalState != nullptr) *finalState = session->getState();
        if (session->getState() != sessionConnSuccess) return nullptr;
        return pair;
    }
    ProxySessionPtr session(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_idsLock);
        return index < m_ids.size() ? tunnel->findSession(m_ids[index]) : ProxySessionPtr();
    }

    // Stops the read loop and the driver, then destroys the tunnel.
    void close()
    {
        m_stop = true;
        if (m_driver.joinable()) m_driver.join();
        if (main) main->stopRecvTimer();
        tunnel.reset();
        main.reset();
    }

    ChannelTest::PathEnd end;
    std::unique_ptr<DeviceProcess> device;
    P2PChannelPtr main;
    std::unique_ptr<CProxyChannel> tunnel;

private:
    // The channel client's read loop, reduced to what the sessions need.
    void onReadable(uint64_t, uint32_t)
    {
        std::lock_guard<std::mutex> guard(m_readLock);
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::mutex> idGuard(m_idsLock);
            ids = m_ids;
        }
        for (uint32_t id : ids) {
            ProxySessionPtr s = tunnel->findSession(id);
            if (s && !s->hasNoPending()) s->flushPending();
        }
        Vornex::Memory::CPacket packet;
        for (;;) {
            const int rc = main->recv(packet);
            if (rc < 0) return;
            if (rc == 0) {
                tunnel->setState(proxyChannelStateDisconnect);
                return;
            }
            const bool sessionData = CProxyChannel::isSessionData(packet);
            if (!sessionData) main->popRecv();
            if (!CProxyChannel::checkTouPacket(packet)) {
                if (sessionData) main->popRecv();
                continue;
            }
            const TouHeader header = touReadHeader(packet.getBuffer());
            bool taken = true;
            if (header.type == touTypeData || header.type == touTypeAck) {
                ProxySessionPtr s = tunnel->findSession(header.sessionId);
                if (s) s->onData(packet, taken);
            } else if (header.type == touTypeFin) {
                tunnel->setState(proxyChannelStateDisconnect);
                tunnel->setReason(proxyReasonPtcpRemoteClose);
            }
            if (!sessionData) continue;
            if (!taken) return;
            main->popRecv();
        }
    }

    void drive()
    {
        while (!m_stop) {
            main->heartbeat(Vornex::Infra::monotonicMilliseconds());
            tunnel->transferState();
            onReadable(0, 0);  // pending payloads also move without a new readable event
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_driver;
    std::mutex m_readLock;
    std::mutex m_idsLock;
    std::vector<uint32_t> m_ids;
    std::atomic<uint32_t> m_nextId{0x01020304};
};

}  // namespace ProxyTest
