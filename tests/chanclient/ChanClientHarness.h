// The channel client tests' pieces: the client end of a loopback path (the
// link result a link kind would hand over), the client with its sessions in
// view, a driver that plays the proxy client's tick and check, and an
// in-process device end that the test scripts frame by frame.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "PTCP/P2pChannelMng.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/TouFrame.h"
#include "Proxy/TouHeader.h"
#include "eventually.h"

namespace ChanClientTest {

using namespace Vornex::Tou;
using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::Socket;
using Vornex::Memory::CPacket;

// The channel client with its session table in view.
class TestClient : public CProxyChannelClient {
public:
    using CProxyChannelClient::CProxyChannelClient;
    using CProxyChannelClient::drainLimitMs;
    std::vector<ProxySessionPtr> sessions()
    {
        std::vector<ProxySessionPtr> out;
        Vornex::Infra::CMutexGuard guard(m_sessionLock);
        for (auto& entry : m_sessions) out.push_back(entry.second);
        return out;
    }
    // The state of the session's sub channel; -1 when it has none (any more).
    int subChannelStateOf(uint32_t sessionId)
    {
        Vornex::Infra::CReadWriteMutexGuard guard(m_subLock, true);
        for (auto& entry : m_subChannels)
            if (entry.second.sessionId == sessionId) return entry.second.channel->getState();
        return -1;
    }
    // Enters a channel of the test's own as the session's sub channel.
    void addSubChannel(uint32_t channelId, uint32_t sessionId, const P2PChannelPtr& channel)
    {
        Vornex::Infra::CReadWriteMutexGuard guard(m_subLock, false);
        m_subChannels[channelId] = SubChannelEntry{sessionId, channel};
    }
    size_t subChannelCount()
    {
        Vornex::Infra::CReadWriteMutexGuard guard(m_subLock, true);
        return m_subChannels.size();
    }
    uint32_t mainChannelId()
    {
        P2PChannelPtr main = getMainChannel();
        return main ? main->getChannelId() : 0;
    }
    // The channel reads stopped on a session's full queue: channel id to
    // the session id.
    std::map<uint32_t, uint32_t> stalledReads()
    {
        Vornex::Infra::CMutexGuard guard(m_stalledLock);
        return m_stalled;
    }
    int mainChannelState()
    {
        P2PChannelPtr main = getMainChannel();
        return main ? main->getState() : -1;
    }
};

// The link kinds a tunnel is built over here: local, P2P and UDP relay are
// PTCP channels (link types 0, 1 and 2), TCP relay a TCP channel; over nolt the
// sessions share the main channel towards a device without a signalling
// version, and get sub channels of their own towards one of 1.0.0.
struct Kind {
    const char* name;
    int linkType;
    int transType;
    const char* device;    // simdevice's --tunnel value
    const char* sVersion;  // the device's signalling version
};
const Kind kLocal{"local", linkThroughLocal, transTypePtcp, "ptcp", ""};
const Kind kP2P{"p2p", linkThroughP2P, transTypePtcp, "ptcp", ""};
const Kind kUdpRelay{"udprelay", linkThroughRelay, transTypePtcp, "ptcp", ""};
const Kind kTcpRelay{"tcprelay", linkThroughTcpRelay, transTypePtcp, "tcp", ""};
const Kind kNoltMain{"noltmain", linkThroughP2P, transTypeNolt, "nolt", ""};
const Kind kNolt{"nolt", linkThroughP2P, transTypeNolt, "nolt", "1.0.0"};
inline void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// The client's end of the path, before the device's end is known.
struct ClientPath {
    SocketPtr socket;
    ConnInfo info{};
    int localPort = 0;
};

inline ClientPath bindClientPath(const Kind& kind)
{
    ClientPath p;
    if (kind.linkType == linkThroughTcpRelay) {
        p.socket = SocketPtr(new Socket(0));
        return p;
    }
    ChannelTest::PathEnd end = ChannelTest::bindLoopback();
    p.socket = end.socket;
    p.info = end.info;
    p.localPort = end.port;
    return p;
}

// The link result of the kind towards the device's port; false when a TCP
// relay path does not connect.
inline bool completeResult(const Kind& kind, ClientPath& p, int devicePort, LinkThroughResult& out)
{
    strcpy(p.info.remote.ip, "127.0.0.1");
    p.info.remote.port = devicePort;
    if (kind.linkType == linkThroughTcpRelay) {
        Address peer("127.0.0.1", static_cast<unsigned short>(devicePort));
        if (p.socket->connect(peer, 5000) != 0) return false;
        p.info.fd = p.socket->getFd();
    }
    out = LinkThroughResult();
    out.deviceKey = "sim@device";
    out.clientId = "client:80";
    out.socket = p.socket;
    out.connInfo = p.info;
    out.localPort = 18080;
    out.peerVersion = "6.7.15";
    out.peerSVersion = kind.sVersion;
    out.transType = kind.transType;
    out.pid = "sim";
    return true;
}

inline Vornex::Memory::SharedPtr<CProxyClientConfig> defaultConfig()
{
    return Vornex::Memory::SharedPtr<CProxyClientConfig>(new CProxyClientConfig());
}

inline std::unique_ptr<TestClient> makeClient(const LinkThroughResult& result, const Kind& kind,
                                              Vornex::Memory::SharedPtr<CProxyClientConfig> config = defaultConfig(),
                                              CProxyChannel::TickWake tickWake = CProxyChannel::TickWake())
{
    P2PServerInfo server;
    server.svrAddr = "127.0.0.1";
    return std::unique_ptr<TestClient>(new TestClient(result, kind.linkType, server, config, TraversalCallback(),
                                                      TraversalExCallback(), tickWake));
}

// Plays the proxy client: heartbeat every 10 ms, check once a second, on a
// thread of its own, on the real clock. Stops before the client goes.
class Driver {
public:
    explicit Driver(CProxyChannelClient& client) : m_client(client)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Driver() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool checkResult() const { return m_lastCheck.load(); }
    // The link time of the last check (once a second of link time, as the
    // proxy client's tick runs it); a test that steps the clock waits for it,
    // so a starved driver never covers several seconds with one check.
    uint64_t checkedAt() const { return m_checkedAt.load(); }

private:
    void run()
    {
        uint64_t lastCheck = 0;
        while (!m_stop) {
            m_client.heartbeat();
            const uint64_t now = linkNowMs();
            if (now - lastCheck >= 1000) {
                lastCheck = now;
                m_lastCheck = m_client.check(now);
                m_checkedAt = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    CProxyChannelClient& m_client;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_lastCheck{true};
    std::atomic<uint64_t> m_checkedAt{0};
    std::thread m_thread;
};

// A positive number from the environment, else the fallback.
inline uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    const uint64_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return n > 0 ? n : fallback;
}

inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A device end in this process: the passive side of the path, polled by a
// thread of its own. It records every message, may answer session requests
// "CONN" and echo session data, and sends whatever the test gives it.
class DeviceEnd {
public:
    struct Options {
        bool answerConn = true;
        bool echo = true;
    };

    DeviceEnd(const Kind& kind, Options options) : m_kind(kind), m_options(options)
    {
        const bool tcp = kind.linkType == linkThroughTcpRelay;
        if (tcp) {
            m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::listen(m_listener, 1);
            socklen_t len = sizeof addr;
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
            m_port = ntohs(addr.sin_port);
        } else {
            m_socket = SocketPtr(new Socket(1));
            Address local("127.0.0.1", 0);
            if (m_socket->bind(local) == 0) m_port = local.getPort();
            m_path.fd = m_socket->getFd();
            strcpy(m_path.local.ip, "127.0.0.1");
            m_path.local.port = m_port;
        }
    }
    ~DeviceEnd() { stop(); }

    int port() const { return m_port; }
    // Starts serving; clientPort is the client's UDP port (unused for TCP).
    void start(int clientPort)
    {
        strcpy(m_path.remote.ip, "127.0.0.1");
        m_path.remote.port = clientPort;
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_channel) {
            m_channel->stopRecvTimer();
            CP2pChannelMng::removeChannel(m_channel);
            m_channel.reset();
        }
        if (m_listener >= 0) ::close(m_listener);
        m_listener = -1;
    }
    bool connected() { return testsupport::eventually([&] { return m_ready.load(); }); }

    // Queues one message; sent in order by the device's thread.
    void send(const std::string& message)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_outgoing.push_back(message);
    }
    void send(const CPacket& packet)
    {
        send(std::string(reinterpret_cast<const char*>(packet.getBuffer()), packet.size()));
    }
    size_t queued()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_outgoing.size();
    }
    // Messages received of the type (all when type < 0).
    std::vector<std::string> received(int type = -1)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        for (const std::string& m : m_received)
            if (type < 0 || (m.size() >= 1 && (uint8_t(m[0]) & 0x0F) == type)) out.push_back(m);
        return out;
    }
    // Session ids of the received Syns, in order.
    std::vector<uint32_t> synIds()
    {
        std::vector<uint32_t> ids;
        for (const std::string& m : received(touTypeSyn))
            if (m.size() >= 8) ids.push_back(be32(reinterpret_cast<const uint8_t*>(m.data()) + 4));
        return ids;
    }
    // Drops everything recorded so far.
    void clearReceived()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_received.clear();
    }
    void setEcho(bool on) { m_options.echo = on; }

private:
    bool createChannel()
    {
        if (m_kind.linkType == linkThroughTcpRelay) {
            pollfd p{m_listener, POLLIN, 0};
            while (!m_stop && poll(&p, 1, 20) != 1) {
            }
            if (m_stop) return false;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return false;
            m_socket = SocketPtr(new Socket(fd, true));
            m_socket->setConnected(true);
            m_path.fd = fd;
            CP2pChannelMng::create(m_channel, 0, 0x40000, 0x40000, ChannelReadable(), &m_path, m_socket, "dev@ice",
                                   linkThroughTcpRelay, 0, transTypePtcp, "dev", "", 0, true, 0);
        } else {
            const bool nolt = m_kind.transType == transTypeNolt;
            CP2pChannelMng::create(m_channel, 0, 0x40000, 0x40000, ChannelReadable(), &m_path, m_socket, "dev@ice",
                                   m_kind.linkType, nolt ? 1200 : 0, m_kind.transType, "dev", "", 0, true, 0);
        }
        return m_channel && m_channel->listen();
    }
    void run()
    {
        if (!createChannel()) return;
        while (!m_stop) {
            m_channel->heartbeat(Vornex::Infra::monotonicMilliseconds());
            if (m_channel->getState() == ptcpChannelStateConnSuccess) m_ready = true;
            bool busy = false;
            CPacket packet;
            while (m_channel->recv(packet) > 0) {
                busy = true;
                std::string m(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
                m_channel->popRecv();
                onMessage(m);
            }
            for (;;) {
                std::string next;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    if (m_outgoing.empty()) break;
                    next = m_outgoing.front();
                }
                CPacket out(next.size(), 0);
                std::memcpy(out.getBuffer(), next.data(), next.size());
                if (m_channel->send(out) <= 0) break;
                busy = true;
                std::lock_guard<std::mutex> guard(m_lock);
                m_outgoing.pop_front();
            }
            if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    void onMessage(const std::string& m)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_received.push_back(m);
        }
        if (m.size() < kTouHeaderSize) return;
        const TouHeader h = touReadHeader(reinterpret_cast<const uint8_t*>(m.data()));
        if (h.type == touTypeSyn && m_options.answerConn) {
            CPacket ack = touBuildAck(h.sessionId, touAckConn);
            send(ack);
        } else if (h.type == touTypeData && m_options.echo) {
            send(m);  // the same session, the same payload
        }
    }

    Kind m_kind;
    Options m_options;
    int m_listener = -1;
    SocketPtr m_socket;
    ConnInfo m_path{};
    int m_port = 0;
    P2PChannelPtr m_channel;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::deque<std::string> m_outgoing;
    std::vector<std::string> m_received;
};

// A client and an in-process device end joined by a loopback path.
struct ScriptedTunnel {
    ScriptedTunnel(const Kind& kind, DeviceEnd::Options options = DeviceEnd::Options(),
                   Vornex::Memory::SharedPtr<CProxyClientConfig> config = defaultConfig())
        : device(kind, options)
    {
        ClientPath path = bindClientPath(kind);
        device.start(path.localPort);
        LinkThroughResult result;
        if (completeResult(kind, path, device.port(), result))
            client = makeClient(result, kind, config, [this] { tickWakes.fetch_add(1); });
    }
    ~ScriptedTunnel()
    {
        client.reset();
        device.stop();
    }
    DeviceEnd device;
    // How often the tunnel told its owner's tick it may have work.
    std::atomic<int> tickWakes{0};
    std::unique_ptr<TestClient> client;
};

}  // namespace ChanClientTest
