/*
 * Runs one attempt to punch a path through NATs to a peer. setConfig opens the sockets and
 * setConnInfoHandler stores the callback, in either order; startConnectCheck then makes a session
 * per usable candidate address and starts the driver, whose ticks advance the sessions and read
 * the sockets. The state goes from kCreated over kChecking to kConnected or kAllEnded and ends at
 * kFinished, when the handler has its result. The agent's lock guards setup and state, while the
 * ticks use sessions and sockets without it; the count of extra sockets is shared by all agents
 * under a process-wide lock.
 */
#include "ICEAgent/CICEAgent.h"

#include "ICEAgent/ICELog.h"
#include "ICEAgent/ICESession.h"
#include "Infra3/Time.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "Net/LinkClock.h"
#include "Net/NATEventDriver.h"
#include "StunClient/SCLink.h"
#include "StunPro/StunMsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Vornex {
namespace DAZEzaruz {

namespace {

enum SocketOption { kOptSendBuffer = 2, kOptRecvBuffer = 3 };
const int kBigSendBuffer = 1048576;
const int kExtraSocketBuffer = 1024;
const unsigned kUnknownSenderStaggerMs = 40;
const int kRecvBufferSize = 2048;

// The extra sockets of all live agents, kept below the process's handle budget.
int g_fdCount = 0;

}  // namespace

// One mutex for the whole process, separate from the agent's own m_lock; it protects g_fdCount.
Infra::CMutex& CICEAgent::processLock() {
    static Infra::CMutex lock;
    return lock;
}

// The driver is created here but stays idle until startConnectCheck attaches the tick. The result
// is zeroed, and a failed attempt hands it to the handler in that form.
CICEAgent::CICEAgent()
    : m_user(nullptr),
      m_state(kCreated),
      m_sessionCount(0),
      m_driver(new CNATEventDriver()),
      m_invert(false),
      m_mode(kICEModeNone),
      m_configured(false),
      m_tooManyFds(false),
      m_ownFdCount(0),
      m_tuning(currentICETuning()) {
    std::memset(&m_config, 0, sizeof(m_config));
    std::memset(&m_result, 0, sizeof(m_result));
    ICE_LOG(kIceLogTrace, "%p maxFdNum=%d, curFdNum:%d\n", static_cast<void*>(this), int(kMaxFdNum),
            globalFdCount());
}

CICEAgent::~CICEAgent() {
    // Must come first: the tick uses the sessions, links and sockets that are cleared below.
    m_driver->stop();
    {
        Infra::CMutexGuard guard(processLock());
        // Gives back what was reserved, not what was opened, so sockets that could not be bound
        // are still balanced. It is 0 when nothing was reserved.
        g_fdCount -= m_ownFdCount;
    }
    ICE_LOG(kIceLogInfo, "<ICE> CICEAgent::~CICEAgent() this [%p]!!!\n", static_cast<void*>(this));
    m_sessions.clear();
    m_links.clear();
    m_sockets.clear();
}

// The agent must have been created with new, and the caller must not touch it afterwards.
void CICEAgent::destroy() {
    delete this;
}

bool CICEAgent::getVersion(Infra::VersionInfo& info) {
    info.set("ICEAgent", 1, 1, 1, "$Version$", "Oct 24 2025");
    return true;
}

int CICEAgent::globalFdCount() {
    Infra::CMutexGuard guard(processLock());
    return g_fdCount;
}

// A snapshot that may be outdated as soon as it is returned. Code that must check and change the
// state in one step, such as startConnectCheck, takes the lock itself.
int CICEAgent::state() {
    Infra::CMutexGuard guard(m_lock);
    return m_state;
}

void CICEAgent::setState(int state) {
    Infra::CMutexGuard guard(m_lock);
    m_state = state;
}

// False has two meanings. Either the agent was configured or started before and nothing changed,
// or the handle budget is used up; in the second case socket 0 is in place and startConnectCheck
// can still be called.
bool CICEAgent::setConfig(const ICEConfig& cfg) {
    Infra::CMutexGuard guard(m_lock);
    // A second configuration would open and count a second set of sockets.
    if (m_state > kCreated || m_configured) {
        ICE_LOG(kIceLogError, "CICEAgent::setConfig have already setConfig!\n");
        return false;
    }
    // Set before the step that can fail, so a call repeated after a spent handle budget is refused
    // as well.
    m_configured = true;
    m_config = cfg;
    // The cast makes a negative timeout a huge number, so it is capped too: -1 becomes 10000,
    // while 0 stays 0.
    if (static_cast<unsigned>(m_config.timeoutMs) > 10000) m_config.timeoutMs = 10000;
    // The addresses are used as C strings later, so each one gets a terminator whatever the caller
    // left in the array.
    for (ICEAddrEntry& e : m_config.candidates) e.ip[sizeof(e.ip) - 1] = '\0';

    // Socket 0 wraps the handle the caller supplied instead of opening one, which is why it is not
    // part of the handle count.
    Memory::SharedPtr<Socket> socket0(new Socket(m_config.fd, false));
    Memory::SharedPtr<CSCLink> link0(new CSCLink());
    link0->init(m_config.fd);
    link0->setIceId(m_config.localId);
    m_sockets[0] = socket0;
    m_links[0] = link0;

    ICESocketPlan plan = planICESockets(m_config.localNatValue, m_config.peerNatValue, m_tuning);
    if (plan.bigSendBuffer) socket0->setOption(kOptSendBuffer, kBigSendBuffer);
    if (plan.extraSockets == 0) {
        m_mode = plan.mode;
        return true;
    }
    if (!reserveFds(plan.extraSockets)) {
        // Too many handles in use: fall back to the basic flow on socket 0.
        m_tooManyFds = true;
        m_config.localNatValue = kNatUnknown;
        return false;
    }
    // Assigned only after the reservation succeeded; otherwise the mode stays kICEModeNone, and so
    // do the session timings taken from it.
    m_mode = plan.mode;
    openExtraSockets(plan.extraSockets, plan.mode == kICEModeSymmetricVsCone);
    return true;
}

// Test and increase happen under one lock, so two agents cannot both take the last free handles.
// The sum is formed in long long so that it cannot overflow an int, and a total of exactly
// kMaxFdNum is still accepted.
bool CICEAgent::reserveFds(unsigned count) {
    Infra::CMutexGuard guard(processLock());
    if (static_cast<long long>(g_fdCount) + count + kFdReserve > kMaxFdNum) {
        ICE_LOG(kIceLogError, "%p Too many fds, curFdNum: %d, maxFdNum: %d\n", static_cast<void*>(this),
                g_fdCount, int(kMaxFdNum));
        return false;
    }
    m_ownFdCount = static_cast<int>(count);
    g_fdCount += m_ownFdCount;
    return true;
}

// Sockets 1..count. Facing a cone NAT (spaced) they take consecutive ports from
// the base port when one is given, with small buffers; a taken port falls back
// to any free port.
void CICEAgent::openExtraSockets(unsigned count, bool spaced) {
    int fallbacks = 0;
    for (unsigned j = 1; j <= count; ++j) {
        Memory::SharedPtr<Socket> socket(new Socket(1));
        long long port = 0;
        // With base port 50000, socket 1 gets 50000 and socket 3 gets 50002. With base port 65535,
        // socket 2 would need 65536, so it counts as a fallback and takes any free port.
        if (spaced && m_config.extraSocketBasePort >= 1) port = m_config.extraSocketBasePort + j - 1;
        bool bound = false;
        if (port > 0 && port <= 65535) {
            Address local("0.0.0.0", static_cast<unsigned short>(port));
            bound = socket->bind(local) == 0;
            if (!bound) ++fallbacks;
        } else if (port > 65535) {
            ++fallbacks;
        }
        if (!bound) {
            Address any("0.0.0.0", 0);
            if (socket->bind(any) != 0) continue;   // no socket j; its candidates are skipped
        }
        if (spaced) {
            socket->setOption(kOptRecvBuffer, kExtraSocketBuffer);
            socket->setOption(kOptSendBuffer, kExtraSocketBuffer);
        }
        Memory::SharedPtr<CSCLink> link(new CSCLink());
        link->init(socket->getFd());
        link->setIceId(m_config.localId);
        // The key is the socketIndex that candidates refer to. A failed bind leaves a gap here,
        // and the later sockets keep their numbers.
        m_sockets[static_cast<int>(j)] = socket;
        m_links[static_cast<int>(j)] = link;
    }
    if (fallbacks > 0)
        ICE_LOG(kIceLogWarn, "%p port bind fail and use random count:%d\n", static_cast<void*>(this), fallbacks);
}

bool CICEAgent::setConnInfoHandler(const ConnInfoHandler& handler, void* user) {
    Infra::CMutexGuard guard(m_lock);
    // The handler can be replaced until the start. After that it is fixed, because heartbeat calls
    // it without the lock.
    if (m_state > kCreated) {
        ICE_LOG(kIceLogError, "CICEAgent::setConnInfoHandler have already set ConnectionInfoHandler!\n");
        return false;
    }
    m_handler = handler;
    m_user = user;
    return true;
}

// Call it before startConnectCheck: sessions are given the flag when they are created, while
// recvMessage reads it on each round.
bool CICEAgent::enableByteInversion() {
    m_invert = true;
    return true;
}

// Tells whether a candidate points back at this agent's own socket 0. The port is compared first,
// so the list of local addresses is fetched only when the ports match. Socket 0 must exist, which
// holds after setConfig got past its first check.
bool CICEAgent::isOwnSocket0Address(const char* ip, int port) {
    Address local;
    if (m_sockets[0]->getLocalAddress(local) != 0 || local.getPort() != port) return false;
    std::list<std::string> ips;
    Address::getLocalIP(ips);
    return std::find(ips.begin(), ips.end(), std::string(ip)) != ips.end();
}

bool CICEAgent::startConnectCheck() {
    {
        Infra::CMutexGuard guard(m_lock);
        if (m_handler.empty()) {
            ICE_LOG(kIceLogError, "%p <ICE> ConnectionInfoHandler not set!\n", static_cast<void*>(this));
            return false;
        }
        if (m_state > kCreated) {
            ICE_LOG(kIceLogError, "%p <ICE> ice is running!\n", static_cast<void*>(this));
            return false;
        }
        // Changed in the same locked block as the checks, so of two calls at the same time only
        // one goes on. The state never returns to kCreated, so an agent serves a single attempt.
        m_state = kChecking;
    }
    m_sessionCount = 0;
    if (!m_configured) {
        // Nothing to punch from: the first tick reports the failure.
        ICE_LOG(kIceLogError, "%p <ICE> no config!\n", static_cast<void*>(this));
    } else {
        ICECandidateInput in{&m_config, m_tuning, [] { return absRandom(); },
                             [this](const char* ip, int port) { return isOwnSocket0Address(ip, port); }};
        makeSessions(generateICECandidates(in));
    }
    ICE_LOG(kIceLogWarn, "%p Session count: %d\n", static_cast<void*>(this), m_sessionCount);

    // The sessions are complete before the driver starts, which is why the tick can walk them
    // without a lock.
    m_driver->attach(TickHandler::fromMember<&CICEAgent::onTick>(this));
    if (!m_driver->start()) {
        ICE_LOG(kIceLogError, "[%p] create ice check thread fail\n", static_cast<void*>(this));
        return false;
    }
    return true;
}

void CICEAgent::makeSessions(const ICECandidateList& list) {
    void* self = static_cast<void*>(this);
    // Stays null for ListedOnly and None, which skips the trace line below.
    const char* flowName = nullptr;
    switch (list.flow) {
    case ICEFlow::ListedOnly:
        ICE_LOG(kIceLogWarn, "%p ICE without guess port\n", self);
        break;
    case ICEFlow::Basic:
        flowName = "Old flow";
        break;
    case ICEFlow::ConeVsSymmetric:
        flowName = "Cone vs Symmetric";
        break;
    case ICEFlow::SymmetricVsCone:
        flowName = "Symmetric vs Cone";
        break;
    case ICEFlow::SymmetricVsSymmetric:
        flowName = "Symmetric vs Symmetric";
        break;
    case ICEFlow::None:
        break;
    }
    if (flowName)
        ICE_LOG(kIceLogTrace, "%p ICE, %s, peer[%s:%u]\n", self, flowName, list.peerIp, unsigned(list.peerPort));
    for (int i = 0; i < list.skippedOwnAddress; ++i)
        ICE_LOG(kIceLogWarn, "CICEAgent::detectLocal: detect same IP and same Port!\n");
    for (int i = 0; i < list.skippedIpv6; ++i)
        ICE_LOG(kIceLogWarn, "%p skip IPv6 candidate, only IPv4 is punched\n", self);

    unsigned stagger = iceSessionStaggerMs(m_mode);
    int n = 0;
    for (const ICECandidate& c : list.candidates) {
        // Passes over candidates whose socket could not be bound. Only accepted candidates raise
        // n, so the start indexes have no holes: with sockets 1 and 3 present and 2 missing, their
        // candidates get 0 and 1.
        if (m_sockets.find(c.socketIndex) == m_sockets.end()) continue;
        addSession(c.ip, c.port, c.socketIndex, iceSessionStartIndex(m_mode, n), c.timeoutMs, stagger);
        ++n;
    }
}

// The socket index must already be in m_sockets, since the [] lookup would otherwise insert an
// empty entry. Both callers ensure this, one by a find and the other by passing a key it is
// iterating over.
void CICEAgent::addSession(const char* ip, int port, int socketIndex, int startIndex, unsigned timeoutMs,
                           unsigned staggerMs) {
    Memory::SharedPtr<CICESession> session(new CICESession(ip, port, startIndex, m_sockets[socketIndex],
                                                           m_links[socketIndex], timeoutMs, m_invert, staggerMs,
                                                           Tou::linkNowMs()));
    // The counter only grows while sessions are erased, so it is the next free key and not the
    // number of live sessions.
    m_sessions[m_sessionCount++] = session;
    if (std::find(m_peerIps.begin(), m_peerIps.end(), std::string(ip)) == m_peerIps.end())
        m_peerIps.push_back(ip);
}

// The driver's time is ignored in favour of the link clock, the one that also stamped the sessions
// when they were created.
bool CICEAgent::onTick(uint64_t /*driverNowMs*/) { return heartbeat(Tou::linkNowMs()); }

// The tick. The handler runs here, on the driver thread, outside the agent's
// lock, so that it may call into the agent.
bool CICEAgent::heartbeat(uint64_t now) {
    // An outcome is found in one tick and reported in the next: checkRound sets kConnected or
    // kAllEnded, and the following call runs the handler and returns false.
    int current = state();
    if (current == kChecking) {
        checkRound(now);
        return true;
    }
    if (current == kConnected || current == kAllEnded) {
        // Finished before the handler runs, so a handler that asks for the state sees the end, and
        // no later tick can report again. The result passed is a member of the agent, so the
        // caller must copy what it needs beyond the agent's life.
        setState(kFinished);
        m_handler(current == kConnected, &m_result, m_user);
    } else {
        setState(kFinished);
    }
    ICE_LOG(kIceLogInfo, "<ICE> heartbeat exit this[%p]!!!\n", static_cast<void*>(this));
    return false;
}

// Advances the sessions in order and stops at the first one that connects and can describe its
// path; the ones after it are not advanced in that round.
void CICEAgent::checkRound(uint64_t now) {
    bool connected = false;
    for (auto& entry : m_sessions) {
        CICESession& session = *entry.second;
        session.heartbeat(now);
        if (session.getState() != CICESession::kConnected) continue;
        ConnInfo info;
        std::memset(&info, 0, sizeof(info));
        if (!session.getConnInfo(&info)) {
            // Marked finished so that the sweep below removes it and the remaining sessions can
            // still win.
            session.setState(CICESession::kFinished);   // no usable path from this one
            continue;
        }
        m_result = info;
        connected = true;
        break;
    }
    if (connected) {
        setState(kConnected);
        for (auto& entry : m_sessions) entry.second->stop();
        // The winning handle goes to the caller and outlives the agent.
        for (auto& s : m_sockets)
            if (s.second->getFd() == m_result.fd) s.second->setOwnsFd(false);
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->getState() == CICESession::kFinished)
            it = m_sessions.erase(it);
        else
            ++it;
    }
    // Without the test of connected, a sweep that emptied the map after a success would overwrite
    // kConnected with kAllEnded.
    if (m_sessions.empty() && !connected) setState(kAllEnded);
    // Reading comes last, so a state change caused by a message is looked at in the next round.
    recvMessage();
}

// Reads each socket at most once per round, so a burst on one socket is spread over several ticks.
void CICEAgent::recvMessage() {
    unsigned char buf[kRecvBufferSize];
    for (auto& s : m_sockets) {
        Address sender;
        int n = s.second->recvFrom(reinterpret_cast<char*>(buf), sizeof(buf), sender, 0);
        if (n <= 0) continue;
        // Undoes the peer's inversion before parsing: a byte sent as 0x01 arrives as 0xFE and is
        // turned back.
        if (m_invert)
            for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(~buf[i]);
        CStunMSG msg;
        if (msg.parseMsg(buf, n) != 0) {
            // Not a punch message: the peer's data on a path it took into use.
            int fd = s.second->getFd();
            for (auto& entry : m_sessions)
                if (entry.second->getFd() == fd) entry.second->onData(sender);
            continue;
        }
        // This may add or erase sessions but leaves the set of sockets as it is, so the
        // surrounding loop stays valid.
        dispatchMessage(s.first, msg, sender);
    }
}

// Lets a message through only if it carries the expected peer id, then makes sure its sender has a
// session, thins out the sessions on that socket and hands the message to those left.
void CICEAgent::dispatchMessage(int socketIndex, const CStunMSG& msg, const Address& sender) {
    Address from(sender);
    const char* senderIp = from.getIp();
    if (senderIp == nullptr) return;
    std::string ip(senderIp);
    int port = from.getPort();

    const unsigned char* const* attrs = msg.getAttributes();
    const unsigned char* id = stunAttrValue(attrs[stunSlotIceControlled], kICEIdLength);
    // The id may come in either role attribute, so the controlling one is tried when the
    // controlled one is absent.
    if (id == nullptr) id = stunAttrValue(attrs[stunSlotIceControlling], kICEIdLength);
    if (id == nullptr) {
        ICE_LOG(kIceLogWarn, "%p no controll from[%s:%u]\n", static_cast<void*>(this), ip.c_str(), unsigned(port));
        return;
    }
    if (std::memcmp(id, m_config.peerId, kICEIdLength) != 0) {
        ICE_LOG(kIceLogWarn, "%p unmatch id\n", static_cast<void*>(this));
        return;
    }
    // Only the IP is compared. A known IP with a new port adds no session, and its message goes to
    // the sessions already on this socket. For a new IP, addSession also records the address, so
    // the next message from it adds nothing.
    if (std::find(m_peerIps.begin(), m_peerIps.end(), ip) == m_peerIps.end()) {
        ICE_LOG(kIceLogWarn, "recv ice from unknown ip[%s]\n", ip.c_str());
        addSession(ip.c_str(), port, socketIndex, m_sessionCount, static_cast<unsigned>(m_config.timeoutMs),
                   kUnknownSenderStaggerMs);
    }
    int fd = m_sockets[socketIndex]->getFd();
    // A punch exchange on one socket is carried on by that socket's first session.
    if (msg.getMethod() == 1 && m_sessions.size() > 1) {
        bool first = true;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second->getFd() != fd) {
                ++it;
            } else if (first) {
                first = false;
                ++it;
            } else {
                it = m_sessions.erase(it);
            }
        }
    }
    // Runs after the thinning, so a Binding message reaches one session, while other methods reach
    // each session on the handle.
    for (auto& entry : m_sessions)
        if (entry.second->getFd() == fd) entry.second->onMessage(msg, sender);
}

// Fills exactly len raw bytes, which may include zeros, and adds no terminator. The result must be
// handled as binary data, as dispatchMessage does with memcmp.
bool IICEAgent::generateID(char* buf, unsigned len) {
    if (len < 8) {
        ICE_LOG(kIceLogError, "<ICE>CICEAgent::generateID len mast >= 8!\n");
        return false;
    }
    for (unsigned i = 0; i < len; ++i) buf[i] = static_cast<char>(absRandom() % 255);
    return true;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
