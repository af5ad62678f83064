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

// Polls until cond holds, for 30 s at most: a hang check, long enough for
// a loaded machine (an answer may wait behind megabytes of other sessions'
// data on the shared channel).
template <class Cond>
bool eventually(Cond cond)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
    m_subChannelMode = kind == "nolt-sub";
    m_bufferBytes = bufferBytes;
    const std::string deviceKind = m_subChannelMode ? "nolt" : kind;
    m_socket = SocketPtr(new Vornex::DAZEzaruz::Socket(tcp ? 0 : 1));
    Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
    if (!tcp) {
        if (m_socket->bind(local) != 0) return;
        m_path.fd = m_socket->getFd();
        strcpy(m_path.local.ip, "127.0.0.1");
        m_path.local.port = local.getPort();
    }
    device.reset(new DeviceProcess(binary, deviceKind, tcp ? 0 : local.getPort(), deviceOptions));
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
        const bool nolt = deviceKind == "nolt";  // towards a device of version 1.0.0
        CP2pChannelMng::create(main, 0, bufferBytes, bufferBytes, readable, &m_path, m_socket, "sim@device",
                               linkThroughP2P, nolt ? mtu() : 0, nolt ? transTypeNolt : transTypePtcp, "sim",
                               nolt ? "1.0.0" : "", 0, true, 0);
    }
    if (!main) {
        fprintf(stderr, "tunnel end: no %s channel\n", kind.c_str());
        return;
    }
    tunnel.reset(new CProxyChannel());
    tunnel->setMainChannel(main);
    tunnel->setSubChannelMode(m_subChannelMode);
    if (!main->connect()) fprintf(stderr, "tunnel end: the %s channel did not start\n", kind.c_str());
    m_driver = std::thread([this] { drive(); });
}

TunnelEnd::~TunnelEnd()
{
    close();
}

bool TunnelEnd::connected()
{
    return tunnel && eventually([&] { return tunnel->getState() == proxyChannelStateConnSuccess; });
}

std::unique_ptr<LocalTcpPair> TunnelEnd::open(uint16_t port, int* finalState)
{
    std::unique_ptr<LocalTcpPair> pair(new LocalTcpPair());
    const uint32_t id = m_nextId.fetch_add(1);
    ProxySessionPtr s = tunnel->createSession(id, mtu(), "127.0.0.1", port);
    s->setSock(pair->session);
    if (finalState != nullptr) *finalState = -1;
    // In sub-channel mode the session's data goes on a nolt sub channel of
    // its own, opened without handshake: the Syn carries the MTU and the
    // channel's nolt id, the device's "CONN" completes it.
    P2PChannelPtr sub;
    uint8_t handshake[8];
    if (m_subChannelMode) {
        const ChannelReadable readable = ChannelReadable::fromMember<&TunnelEnd::onReadable>(this);
        // A nolt channel marks the path's Socket as not its own: one at a time.
        std::lock_guard<std::mutex> guard(m_createLock);
        CP2pChannelMng::create(sub, 0, m_bufferBytes, m_bufferBytes, readable, &m_path, m_socket, "sim@device",
                               linkThroughP2P, mtu(), transTypeNolt, "sim", "1.0.0", static_cast<int>(id), false, 0);
        if (!sub) return nullptr;
        s->setChannelId(sub->getChannelId());
        s->setDelayRecycle(1);
        const uint32_t words[2] = {static_cast<uint32_t>(mtu()), static_cast<uint32_t>(sub->getFd())};
        for (int i = 0; i < 8; ++i) handshake[i] = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
        tunnel->addSubChannel(id, sub);
    } else {
        s->setChannelId(main->getChannelId());
    }
    tunnel->addSession(s);
    {
        std::lock_guard<std::mutex> guard(m_idsLock);
        m_ids.push_back(id);
        if (sub) m_subs.push_back(sub);
    }
    if (sub) sub->connect();
    // A full send queue refuses the Syn: a nolt main channel whose path-MTU
    // search grows its packets shrinks its queue under the sessions' data
    // for a moment. The channel client would lose that Syn (the session
    // times out after 10 s); this end offers it again until it is taken.
    const auto synDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tunnel->sendSyn(id, "127.0.0.1", port, 0, sub ? handshake : nullptr)) {
        if (std::chrono::steady_clock::now() > synDeadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_synsSent.fetch_add(1);
    eventually([&] { return s->getState() != sessionInit; });
    if (finalState != nullptr) *finalState = s->getState();
    if (s->getState() != sessionConnSuccess) return nullptr;
    return pair;
}

ProxySessionPtr TunnelEnd::session(size_t index)
{
    std::lock_guard<std::mutex> guard(m_idsLock);
    return index < m_ids.size() ? tunnel->findSession(m_ids[index]) : ProxySessionPtr();
}

std::vector<P2PChannelPtr> TunnelEnd::subChannels()
{
    std::lock_guard<std::mutex> guard(m_idsLock);
    return m_subs;
}

void TunnelEnd::close()
{
    m_stop = true;
    if (m_driver.joinable()) m_driver.join();
    for (const P2PChannelPtr& sub : subChannels()) sub->stopRecvTimer();
    if (main) main->stopRecvTimer();
    tunnel.reset();
    main.reset();
}

void TunnelEnd::onReadable(uint64_t, uint32_t channelId)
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
    if (channelId == main->getChannelId())
        readMain();
    else
        readSub(channelId);
}

bool TunnelEnd::dispatch(const Vornex::Memory::CPacket& packet)
{
    const TouHeader header = touReadHeader(packet.getBuffer());
    bool taken = true;
    if (header.type == touTypeData || header.type == touTypeAck) {
        ProxySessionPtr s = tunnel->findSession(header.sessionId);
        if (s) s->onData(packet, taken);
    } else if (header.type == touTypeFin) {
        // State and reason in one step, as the channel client does: whoever
        // sees the tunnel ended sees why.
        tunnel->disconnectWithReason(proxyReasonPtcpRemoteClose);
    }
    return taken;
}

void TunnelEnd::readMain()
{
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
        const bool taken = dispatch(packet);
        if (!sessionData) continue;
        if (!taken) return;  // read again once the session has room
        main->popRecv();
    }
}

// A connected sub channel, at most 64 KiB per call; one that reads 0 is
// disconnected (its session only).
void TunnelEnd::readSub(uint32_t channelId)
{
    P2PChannelPtr sub = tunnel->findSubChannel(channelId);
    if (!sub || sub->getState() != ptcpChannelStateConnSuccess) return;
    Vornex::Memory::CPacket packet;
    for (int budget = 65536; budget > 0;) {
        const int rc = sub->recv(packet);
        if (rc < 0) return;
        if (rc == 0) {
            sub->setState(ptcpChannelStateDisconnect);
            return;
        }
        if (!CProxyChannel::checkTouPacket(packet)) {
            sub->popRecv();
            continue;
        }
        if (!dispatch(packet)) return;
        sub->popRecv();
        budget -= rc;
    }
}

void TunnelEnd::drive()
{
    while (!m_stop) {
        const uint64_t now = Vornex::Infra::monotonicMilliseconds();
        main->heartbeat(now);
        const std::vector<P2PChannelPtr> subs = subChannels();
        for (const P2PChannelPtr& sub : subs) sub->heartbeat(now);
        tunnel->transferState();
        // Pending payloads also move without a new readable event. Only a
        // connected channel is read: a nolt channel still in its handshake
        // answers a read with 0, "nothing more to deliver", which would end
        // the tunnel before it began.
        if (main->getState() == ptcpChannelStateConnSuccess) onReadable(0, main->getChannelId());
        for (const P2PChannelPtr& sub : subs) onReadable(0, sub->getChannelId());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tunnelbench
