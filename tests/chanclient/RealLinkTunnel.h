// A tunnel built from a real link: a kind-0 link client with only the kind
// under test enabled runs against the simulated platform (simserver,
// simrelay, simtcpagent and `simdevice --p2p-server --serve tunnel`, started
// as every lab starts them: lab/SimPlatform.h), on a proxy event driver whose tick plays the proxy
// client: the same link rules pick the winner, its result builds the
// channel client (notifyFirstP2PFinish where the proxy client calls it),
// accepted local connections become sessions, and the tunnel gets its
// heartbeat every tick (10 ms) and its check once a second, on the link
// clock.
//
// The kinds that punch run on one link clock with the device
// (lab/PunchClock.h): it stands from the link's start, so the link's 10 s
// budget runs neither while this process builds the P2P request nor while
// the platform and the device answer it; neither end's 2 s check budget
// runs while the other waits for its turn on a loaded machine, and the
// tunnel's set-up stands with it until connected() has seen the tunnel up; the clock runs freely
// from then on, so the once-a-second check and the silence limits after it
// see time pass. The library's log goes to a file the clock's watcher reads;
// a failed case prints it when the tunnel goes.
//
// Every kind runs on the lab's link clock; the local and relay kinds, whose
// device does not share it, run it freely from the start. It stands while
// open() waits for a session to leave Init, so a device starved on a loaded
// machine never lets the session's connect time-out run out under a test
// that only waits for it.
//
// Everything runs in a network namespace the test process makes for itself
// (the P2P kind offers interface addresses, the local kind broadcasts); the
// servers behind the device listen on that namespace's 127.0.0.1.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ChanClientHarness.h"
#include "Net/LinkClock.h"
#include "LocalTcp.h"
#include "OwnNetwork.h"
#include "P2PSDK/Common.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyClientLinkRules.h"
#include "Proxy/ProxyEventDriver.h"
#include "Proxy/ProxyP2PClient.h"
#include "LibraryLogFile.h"
#include "lab/PunchClock.h"
#include "lab/SimPlatform.h"

namespace ChanClientTest {

// A link kind as the link client runs it: the login's options enable only
// this kind, and the device's options make it win.
struct RealKind {
    const char* name;
    int linkType;      // the kind whose result builds the tunnel
    int transType;     // the transport the device answers
    bool subChannels;  // a nolt sub channel per session (device sVersion 1.0.0)
    std::vector<std::pair<int, int>> options;
    std::vector<std::string> device;  // simdevice options beyond the platform's
    const char* deviceLine;           // what the device says on that path
};
inline void PrintTo(const RealKind& kind, std::ostream* os) { *os << kind.name; }

// The options that enable exactly one kind (option 19 P2P, 3 UDP relay,
// 9 local, 20 TCP relay).
inline std::vector<std::pair<int, int>> onlyKind(int option)
{
    std::vector<std::pair<int, int>> options;
    for (int id : {configP2pEnable, configRelayEnable, configLocalEnable, configTcpRelayEnable})
        options.emplace_back(id, id == option ? 1 : 0);
    return options;
}

// The P2P kind wins when the device punches (Policy "p2p"); the relay kinds
// when the Policy names only them (the P2P kind still runs, for the Policy
// and the device's version, and the device does not punch); the local kind
// when the device answers the LAN broadcast.
const RealKind kRealP2P{"p2p", linkThroughP2P, transTypePtcp, false, onlyKind(configP2pEnable),
                        {"--policy", "p2p", "--trans-type", "0"}, "punched"};
const RealKind kRealLocal{"local", linkThroughLocal, transTypePtcp, false, onlyKind(configLocalEnable),
                          {"--lan", "1", "--trans-type", "0"}, "local request from"};
const RealKind kRealUdpRelay{"udprelay", linkThroughRelay, transTypePtcp, false, onlyKind(configRelayEnable),
                             {"--policy", "udprelay", "--trans-type", "0"}, "relay bound at"};
const RealKind kRealTcpRelay{"tcprelay", linkThroughTcpRelay, transTypePtcp, false,
                             onlyKind(configTcpRelayEnable), {"--policy", "tcprelay"}, "tcprelay bound"};
const RealKind kRealNoltSub{"noltsub", linkThroughP2P, transTypeNolt, true, onlyKind(configP2pEnable),
                            {"--policy", "p2p", "--trans-type", "1", "--sversion", "1.0.0"}, "punched"};

// Why the lab cannot run here, or "".
inline std::string realLinkUnsupportedReason()
{
    if (::geteuid() != 0) return "needs root for a network namespace of its own";
    return std::string();
}

// Moves this process into a namespace of its own, once: later threads (the
// library's singletons among them) and children start there.
inline ::testing::AssertionResult enterRealLinkNamespace()
{
    static const bool entered = static_cast<bool>(pellixtest::enterOwnNetworkNamespace());
    if (!entered) return ::testing::AssertionFailure() << "no network namespace of its own";
    return ::testing::AssertionSuccess();
}

class RealLinkTunnel {
public:
    static constexpr const char* kDevice = stuntest::kLabDevice;
    static constexpr const char* kDevUser = "admin";
    static constexpr const char* kDevPassword = stuntest::kLabDevicePassword;
    static constexpr const char* kDevVersion = "6.7.15";
    static constexpr uint16_t kMappedPort = 18080;
    static constexpr int kWaitMs = 30000;  // a whole link attempt (10 s) on a loaded machine, and more

    explicit RealLinkTunnel(const RealKind& kind)
        : m_kind(kind),
          m_platform(stuntest::builtSimPrograms(), devicePrefix())
    {
        ::setenv("PELLIX_LOCALADDR_IV", "lAddrVector-0123", 1);
        if (!startLibraryLog()) return;
        if (!startLinkClock()) return;
        if (!startPlatform()) return;
        if (punches()) m_punchClock.watch(clientLogPath(), devicePrefix() + "device.log");
        startLink();
    }
    ~RealLinkTunnel()
    {
        m_punchClock.release();
        if (m_driver) m_driver->stop();  // no tick runs any more
        client.reset();
        m_link.reset();
        m_driver.reset();
        m_platform.stop();
        if (::testing::Test::HasFailure() && m_clientLog)
            std::fprintf(stderr, "client library log (monotonic ms, link clock ms, line):\n%s",
                         labfiles::readFile(clientLogPath()).c_str());
    }

    const std::string& error() const { return m_error; }
    std::string deviceLog() const { return m_platform.deviceLog(); }

    // The link rules gave a tunnel over the kind under test and it connected.
    // The link clock runs freely from here on.
    bool connected()
    {
        bool ours = false;
        const bool done = waitForTick([&] {
            ours = !m_linkFailed && m_tunnelKind == m_kind.linkType;
            return m_linkFailed || (client && client->getState() == proxyChannelStateConnSuccess);
        });
        m_punchClock.release();
        return done && ours;
    }
    // How far the link clock's watch came (PunchClock::step).
    int clockStep() const { return m_punchClock.step(); }
    // Which kind built the tunnel (-1: none yet).
    int tunnelKind()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_tunnelKind;
    }
    bool firstP2PFinishNotified()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_firstP2PFinishNotified;
    }
    // The last result of the tunnel's check.
    bool lastCheck()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastCheck;
    }

    // One local connection towards 127.0.0.1:port behind the device, handed
    // to the tunnel on the driver's tick as the proxy client hands an
    // accepted socket; null when the device did not accept it.
    std::unique_ptr<tunnelbench::LocalTcpPair> open(uint16_t port, ProxySessionPtr* session = nullptr)
    {
        std::unique_ptr<tunnelbench::LocalTcpPair> pair(new tunnelbench::LocalTcpPair());
        const SocketPtr socket = pair->session;
        const StandingClock standing;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_accepted.push_back(Accepted{socket, port});
        }
        bool created = false;
        if (!waitForTick([&] {
                auto it = m_handed.find(socket.get());
                if (it == m_handed.end()) return false;
                created = it->second;
                m_handed.erase(it);
                return true;
            }) ||
            !created)
            return nullptr;
        ProxySessionPtr s;
        for (ProxySessionPtr& candidate : client->sessions())
            if (candidate->getSocket().get() == socket.get()) s = candidate;
        if (!s) return nullptr;
        if (!testsupport::eventually([&] { return s->getState() != sessionInit; })) return nullptr;
        if (s->getState() != sessionConnSuccess) return nullptr;
        if (session != nullptr) *session = s;
        return pair;
    }

    // Set on the driver thread once the rules built the tunnel; read by the
    // test after connected().
    std::unique_ptr<TestClient> client;

private:
    struct Accepted {
        SocketPtr socket;
        uint16_t port;
    };
    // The link clock stands while it lives; runs freely after.
    struct StandingClock {
        StandingClock() { pellixtest::PunchClock::stand(); }
        ~StandingClock() { pellixtest::PunchClock::runFreely(); }
        StandingClock(const StandingClock&) = delete;
        StandingClock& operator=(const StandingClock&) = delete;
    };

    bool punches() const { return m_kind.linkType == linkThroughP2P; }
    std::string devicePrefix() const
    {
        return "/tmp/chanclient-reallink-" + std::to_string(::getpid()) + "-" + m_kind.name + "-";
    }
    std::string clientLogPath() const { return devicePrefix() + "client.log"; }

    // The library's log in a file of its own, for the clock's watcher and
    // for a failed case.
    bool startLibraryLog()
    {
        m_clientLog.reset(new LibraryLogFile(clientLogPath()));
        if (!m_clientLog->empty()) return true;
        m_error = "cannot write " + clientLogPath();
        return false;
    }

    // This process's link clock, shared with the device.
    bool startLinkClock()
    {
        if (m_punchClock.install(m_error)) return true;
        m_error = "no link clock: " + m_error;
        return false;
    }

    // The platform on this namespace's 127.0.0.1, and the device with it.
    bool startPlatform()
    {
        stuntest::PlatformSetup services;
        services.relay = services.tcpAgent = true;
        std::vector<std::string> device = {"--version", kDevVersion, "--serve", "tunnel", "--seconds", "300"};
        device.insert(device.end(), m_kind.device.begin(), m_kind.device.end());
        if (punches()) {
            const std::vector<std::string> clock = m_punchClock.deviceOptions();
            device.insert(device.end(), clock.begin(), clock.end());
        }
        if (!m_platform.start("", "127.0.0.1", services) || !m_platform.startDevice("", device)) {
            m_error = m_platform.error();
            return false;
        }
        return true;
    }

    // The link as the proxy client adds a mapped port's link.
    void startLink()
    {
        m_serverInfo.svrAddr = "127.0.0.1";
        m_serverInfo.svrPort = stuntest::SimPlatform::kServerPort;
        m_serverInfo.svrPassword = "admin";
        m_serverInfo.username = "admin";
        m_serverInfo.clienType = "Client/chanclient_Win";
        m_config.reset(new CProxyClientConfig(m_kind.options));
        // Up to its P2P request the link waits on nothing of the link
        // clock (no STUN query, the login counts as online at once, the
        // first resend comes 500 ms after the request), so the clock may
        // stand from its start: the budget spends nothing while this
        // loaded process gets round to building and sending the request.
        if (punches()) m_punchClock.standFromLinkStart();
        m_link = makeLink();
        m_driver.reset(new CProxyEventDriver(DriverTick::fromMember<&RealLinkTunnel::tick>(this)));
        m_driver->addLinkClient(m_link);
    }

    Vornex::Memory::SharedPtr<CLinkThroughClient> makeLink()
    {
        LinkThroughParam param;
        param.startTimeMs = linkNowMs();
        param.startTimeText = "2026-12-14 18:00:00";
        param.p2pClient.reset(new CProxyP2PClient(1));
        param.p2pClient->start(m_serverInfo);
        param.config = m_config;
        param.serverInfo = m_serverInfo;
        LinkPeerInfo& peer = param.peer;
        peer.deviceKey = kDevice;
        peer.clientId = "chanclient:80";
        peer.pid = "pid";
        peer.p2pId = makeP2pId(reinterpret_cast<const char*>(this));
        peer.devUser = kDevUser;
        peer.devPassword = kDevPassword;
        peer.randSalt = "chanclient";
        peer.devVersion = kDevVersion;
        peer.devSVersion = m_kind.subChannels ? "1.0.0" : "1.1.0";
        peer.localPort = kMappedPort;
        peer.remotePort = 80;
        peer.option24 = m_config->getConfig(configTransType) != 0;
        peer.option25 = m_config->getConfig(configTransType2) != 0;
        return Vornex::Memory::SharedPtr<CLinkThroughClient>(new CLinkThroughClient(param));
    }

    // The proxy client's tick: the once-a-second check, the link rules,
    // accepted connections, then the tunnel's heartbeat.
    void tick()
    {
        const uint64_t now = linkNowMs();
        if (client && now - m_lastCheckTime >= 1000) {
            m_lastCheckTime = now;
            const bool alive = client->check(now);
            std::lock_guard<std::mutex> guard(m_lock);
            m_lastCheck = alive;
        }
        if (m_link) followLinkRules();
        if (client) handAcceptedSockets();
        if (client) client->heartbeat();
        m_ticked.notify_all();
    }

    // What CProxyClientImpl::checkLink does with the result set.
    void followLinkRules()
    {
        const LinkThroughResultSet set = m_link->getResult();
        const LinkRule rule = chooseLinkRule(set);
        if (rule.action == linkRuleKeep) return;
        if (rule.action == linkRuleAllFailed || (rule.action == linkRuleUseDirect && client)) {
            // Every allowed kind failed, or a second direct success (only
            // one kind runs here): no tunnel of this kind.
            std::lock_guard<std::mutex> guard(m_lock);
            m_linkFailed = true;
            dropLink();
            return;
        }
        const LinkThroughResult& result = set.results[rule.kind];
        if (rule.action == linkRuleUseDirect) {
            buildTunnel(result, rule.kind, m_config);
            notifyFirstP2PFinish();
            dropLink();
            return;
        }
        const RelayStep step = relayStep(set, rule.kind);
        if (step == relayStepWaitForP2P) return;
        if (!client) {
            buildTunnel(result, rule.kind, rule.kind == linkThroughTcpRelay ? m_link->getConfig() : m_config);
            client->setRemotePort(80);
        }
        if (step == relayStepKeepForP2P) return;  // P2P may still come
        if (step == relayStepP2PFailed) {
            client->updateTraversalInfo(set.results[linkThroughP2P], rule.kind);
            notifyFirstP2PFinish();
        } else {
            LinkThroughResult notUsed = result;
            notUsed.error = linkErrNotUsed;
            client->updateTraversalInfo(notUsed, rule.kind);
        }
        dropLink();
    }

    void buildTunnel(const LinkThroughResult& result, int kind,
                     const Vornex::Memory::SharedPtr<CProxyClientConfig>& config)
    {
        std::unique_ptr<TestClient> tunnel(
            new TestClient(result, kind, m_serverInfo, config, TraversalCallback(), TraversalExCallback()));
        tunnel->setLinkStartTime(m_link->getStartTime());
        tunnel->setP2pId(m_link->getP2pId());
        if (kind == linkThroughP2P || kind == linkThroughLocal) tunnel->updateTraversalInfo(result, kind);
        std::lock_guard<std::mutex> guard(m_lock);
        client = std::move(tunnel);
        m_tunnelKind = kind;
        m_lastCheckTime = 0;
    }

    void notifyFirstP2PFinish()
    {
        client->notifyFirstP2PFinish();
        std::lock_guard<std::mutex> guard(m_lock);
        m_firstP2PFinishNotified = true;
    }

    void dropLink()
    {
        m_driver->removeLinkClient(m_link);
        m_link.reset();
    }

    void handAcceptedSockets()
    {
        std::vector<Accepted> accepted;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            accepted.swap(m_accepted);
        }
        for (const Accepted& a : accepted) {
            const bool created = client->createTcpSession(a.socket, 0, "127.0.0.1", a.port);
            std::lock_guard<std::mutex> guard(m_lock);
            m_handed[a.socket.get()] = created;
        }
    }

    // Waits (bounded) until the condition, checked under the lock after
    // each tick, holds.
    template <class Cond>
    bool waitForTick(Cond cond)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_driver) return false;
        return m_ticked.wait_for(lock, std::chrono::milliseconds(kWaitMs), cond);
    }

    RealLinkTunnel(const RealLinkTunnel&) = delete;
    RealLinkTunnel& operator=(const RealLinkTunnel&) = delete;

    RealKind m_kind;
    std::string m_error;
    std::unique_ptr<LibraryLogFile> m_clientLog;
    // Watches both logs only for the kinds that punch.
    pellixtest::PunchClock m_punchClock;
    stuntest::SimPlatform m_platform;
    P2PServerInfo m_serverInfo;
    Vornex::Memory::SharedPtr<CProxyClientConfig> m_config;
    // Driver thread only, from construction on.
    Vornex::Memory::SharedPtr<CLinkThroughClient> m_link;
    uint64_t m_lastCheckTime = 0;

    std::mutex m_lock;  // what the test and the tick share
    std::condition_variable m_ticked;
    std::vector<Accepted> m_accepted;
    std::map<const void*, bool> m_handed;  // socket -> createTcpSession's answer
    int m_tunnelKind = -1;
    bool m_linkFailed = false;
    bool m_firstP2PFinishNotified = false;
    bool m_lastCheck = true;
    std::unique_ptr<CProxyEventDriver> m_driver;
};

}  // namespace ChanClientTest
