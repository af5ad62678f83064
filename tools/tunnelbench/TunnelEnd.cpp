#include "TunnelEnd.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Infra3/Time.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "Proxy/TouHeader.h"

namespace tunnelbench {

using namespace Vornex::Tou;

namespace {

// Polls for up to 10 s.
template <class Cond>
bool within10s(Cond cond)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TunnelEnd::TunnelEnd(const std::string& binary, const std::string& kind, const std::vector<std::string>& deviceOptions,
                     int bufferBytes)
{
    const bool tcp = kind == "tcp";
    m_socket = SocketPtr(new Vornex::DAZEzaruz::Socket(tcp ? 0 : 1));
    Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
    if (!tcp) {
        if (m_socket->bind(local) != 0) return;
        m_path.fd = m_socket->getFd();
        strcpy(m_path.local.ip, "127.0.0.1");
        m_path.local.port = local.getPort();
    }
    device.reset(new DeviceProcess(binary, kind, tcp ? 0 : local.getPort(), deviceOptions));
    const int devicePort = device->port();
    if (devicePort <= 0) return;
    strcpy(m_path.remote.ip, "127.0.0.1");
    m_path.remote.port = devicePort;
    const ChannelReadable readable = ChannelReadable::fromMember<&TunnelEnd::onReadable>(this);
    if (tcp) {
        // The TCP-relay kind: a stream connection that the device accepts.
        Vornex::DAZEzaruz::Address peer("127.0.0.1", static_cast<unsigned short>(devicePort));
        if (m_socket->connect(peer, 5000) != 0) return;
        m_path.fd = m_socket->getFd();
        CP2pChannelMng::create(main, 0, bufferBytes, bufferBytes, readable, &m_path, m_socket, "sim@device",
                               linkThroughTcpRelay, 0, transTypePtcp, "sim", "", 0, true, 0);
    } else {
        const bool nolt = kind == "nolt";  // towards a device of version 1.0.0
        CP2pChannelMng::create(main, 0, bufferBytes, bufferBytes, readable, &m_path, m_socket, "sim@device",
                               linkThroughP2P, nolt ? kMtu : 0, nolt ? transTypeNolt : transTypePtcp, "sim",
                               nolt ? "1.0.0" : "", 0, true, 0);
    }
    if (!main) {
        fprintf(stderr, "tunnel end: no %s channel\n", kind.c_str());
        return;
    }
    tunnel.reset(new CProxyChannel());
    tunnel->setMainChannel(main);
    if (!main->connect()) fprintf(stderr, "tunnel end: the %s channel did not start\n", kind.c_str());
    m_driver = std::thread([this] { drive(); });
}

TunnelEnd::~TunnelEnd()
{
    close();
}

bool TunnelEnd::connected()
{
    return tunnel && within10s([&] { return tunnel->getState() == proxyChannelStateConnSuccess; });
}

std::unique_ptr<LocalTcpPair> TunnelEnd::open(uint16_t port, int* finalState)
{
    std::unique_ptr<LocalTcpPair> pair(new LocalTcpPair());
    const uint32_t id = m_nextId.fetch_add(1);
    ProxySessionPtr s = tunnel->createSession(id, kMtu, "127.0.0.1", port);
    s->setSock(pair->session);
    s->setChannelId(main->getChannelId());
    tunnel->addSession(s);
    {
        std::lock_guard<std::mutex> guard(m_idsLock);
        m_ids.push_back(id);
    }
    if (finalState != nullptr) *finalState = -1;
    if (!tunnel->sendSyn(id, "127.0.0.1", port, 0, nullptr)) return nullptr;
    within10s([&] { return s->getState() != sessionInit; });
    if (finalState != nullptr) *finalState = s->getState();
    if (s->getState() != sessionConnSuccess) return nullptr;
    return pair;
}

ProxySessionPtr TunnelEnd::session(size_t index)
{
    std::lock_guard<std::mutex> guard(m_idsLock);
    return index < m_ids.size() ? tunnel->findSession(m_ids[index]) : ProxySessionPtr();
}

void TunnelEnd::close()
{
    m_stop = true;
    if (m_driver.joinable()) m_driver.join();
    if (main) main->stopRecvTimer();
    tunnel.reset();
    main.reset();
}

void TunnelEnd::onReadable(uint64_t, uint32_t)
{
    std::lock_guard<std::mutex> guard(m_readLock);
    if (tunnel->getState() == proxyChannelStateDisconnect) return;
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
        if (!taken) return;  // read again once the session has room
        main->popRecv();
    }
}

void TunnelEnd::drive()
{
    while (!m_stop) {
        main->heartbeat(Vornex::Infra::monotonicMilliseconds());
        tunnel->transferState();
        // Pending payloads also move without a new readable event. Only a
        // connected channel is read: a nolt channel still in its handshake
        // answers a read with 0, "nothing more to deliver", which would end
        // the tunnel before it began.
        if (main->getState() == ptcpChannelStateConnSuccess) onReadable(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tunnelbench
