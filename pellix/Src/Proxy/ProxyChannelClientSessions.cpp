// Sessions of the channel client: opening one per accepted local socket
// (with its nolt sub channel where the device has them), the per-tick
// session upkeep and the closing of finished sessions.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Client/ReportRecords.h"
#include "Net/LinkClock.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/TouFrame.h"

namespace Vornex {
namespace Tou {

namespace {

// The process-wide seed of session ids; every login's driver thread draws
// from it.
std::mutex& sessionSeedLock()
{
    static std::mutex lock;
    return lock;
}
uint32_t gSessionSeed = 0;

uint32_t nextSeededId()
{
    std::lock_guard<std::mutex> guard(sessionSeedLock());
    const uint32_t r1 = DAZEzaruz::absRandom(), r2 = DAZEzaruz::absRandom(), r3 = DAZEzaruz::absRandom();
    const uint32_t r4 = DAZEzaruz::absRandom(), r5 = DAZEzaruz::absRandom(), r6 = DAZEzaruz::absRandom();
    uint32_t g = ((r1 ^ r2) | gSessionSeed) << 16;
    g = (((r3 ^ r4) | g) & 0xFFFFFF00u) << 8;
    const uint32_t id = ((r5 ^ r6) | g) + 1;
    gSessionSeed = id;
    return id;
}

void putU32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

}  // namespace

uint32_t CProxyChannelClient::newSessionId(int fd)
{
    for (;;) {
        const uint32_t id = nextSeededId();
        if (id == 0xFFFFFFFFu) continue;
        Infra::CMutexGuard guard(m_sessionLock);
        // Nor the id of a session whose late "DISC" waits: it would end the new one.
        if (m_sessions.find(id) == m_sessions.end() &&
            std::find(m_unsentDiscs.begin(), m_unsentDiscs.end(), id) == m_unsentDiscs.end())
            return id;
        SIG_LOG(2, "repeat key[%d], recreate session id, fd:%d\n", static_cast<int>(id), fd);
    }
}

bool CProxyChannelClient::createTcpSession(const Memory::SharedPtr<DAZEzaruz::Socket>& sock, int priority,
                                           const std::string& remoteIp, uint16_t remotePort)
{
    return openSession(sock, priority, remoteIp, remotePort, 0);
}

bool CProxyChannelClient::openSession(const Memory::SharedPtr<DAZEzaruz::Socket>& sock, int priority,
                                      const std::string& remoteIp, uint16_t remotePort, uint32_t sinvAnswers)
{
    if (!sock) {
        SIG_LOG(2, "createTcpSession faild, sock is invalid, peer port:%u\n", remotePort);
        return false;
    }
    const uint32_t id = newSessionId(sock->getFd());
    SIG_LOG(4, "%p create session id:%u, fd:%d, peer port:%u, priority:%d\n", static_cast<void*>(this), id,
            sock->getFd(), remotePort, priority);
    const bool subMode = subChannelModeOf(m_currentResult);
    const int mtu = m_config->getConfig(configMtu, subMode);
    ProxySessionPtr session = createSession(id, mtu, remoteIp, remotePort);
    session->setSock(sock);
    session->setDeviceId(m_deviceId);
    session->setP2pId(m_p2pid);
    session->setPriority(priority);

    CReportSessionInfo report;
    report.session = id;
    report.p2pid = m_p2pid;
    report.did = reportDid();
    report.status = 0;
    report.linkType = m_linkType;
    report.errCode = 20400;
    report.detail = "peer " + remoteIp + ":" + std::to_string(remotePort);
    report.report();

    P2PChannelPtr sub;
    uint8_t handshake[8];
    if (subMode) {
        setSubChannelMode(true);
        CP2pChannelMng::create(sub, m_config->getConfig(configChannelFirst), m_config->getConfig(configNoltSendBuffer),
                               m_config->getConfig(configNoltRecvBuffer),
                               ChannelReadable::fromMember<&CProxyChannelClient::mainChannelRead>(this),
                               &m_currentResult.connInfo, m_currentResult.socket, m_currentResult.deviceKey.c_str(),
                               m_linkType, mtu, m_currentResult.transType, m_currentResult.pid.c_str(),
                               m_currentResult.peerSVersion, static_cast<int>(id), false, priority);
        if (sub) sub->setWritable(channelWritable());
        if (!sub) {
            // No session without its channel: the local connection ends here.
            SIG_LOG(1, "%p create subChannel failed, session id:%u not opened, fd:%d\n", static_cast<void*>(this), id,
                    sock->getFd());
            session->setSendDiscOnClose(false);
            session->resetOnClose("no sub channel for it");  // never served: not ended as if whole
            sock->close();
            return false;
        }
        // Its connect deadline runs on the link clock, like the session's.
        sub->keepConnectTimeOnLinkClock();
        session->setChannelId(sub->getChannelId());
        session->setDelayRecycle(true);
        putU32(handshake, static_cast<uint32_t>(mtu));
        putU32(handshake + 4, static_cast<uint32_t>(sub->getFd()));
        addSubChannel(id, sub);
        P2PChannelPtr main = getMainChannel();
        SIG_LOG(4,
                "%p create subChannel[%p], mainId:%u subId:%u sessionId:%u linkType:%s, localPort:%d, mss:%d, "
                "connId:%d, delayRecycle:true\n",
                static_cast<void*>(this), static_cast<void*>(sub.get()), main ? main->getChannelId() : 0,
                sub->getChannelId(), id, linkTypeToString(m_linkType), m_localPort, mtu, sub->getFd());
    } else {
        P2PChannelPtr main = getMainChannel();
        session->setChannelId(main ? main->getChannelId() : 0);
    }
    {
        Infra::CMutexGuard guard(m_sessionLock);
        m_sessions[id] = session;
        watchSessionLocked(session);
        if (sinvAnswers > 0) m_sinvAnswers[id] = sinvAnswers;
    }
    if (sub) sub->connect();
    if (!sendSyn(id, remoteIp.c_str(), remotePort, priority, sub ? handshake : nullptr)) {
        uint8_t ipv4[4];
        // A full channel refused it (a host that is no IPv4 address never goes).
        if (inet_pton(AF_INET, remoteIp.c_str(), ipv4) == 1) {
            UnsentSyn unsent{remoteIp, remotePort, priority, static_cast<bool>(sub), {}};
            if (sub) std::memcpy(unsent.handshake, handshake, sizeof handshake);
            Infra::CMutexGuard guard(m_sessionLock);
            if (m_sessions.count(id) != 0) m_unsentSyns[id] = unsent;
        }
    }
    return true;
}

void CProxyChannelClient::sendUnsentSyns()
{
    std::map<uint32_t, UnsentSyn> unsent;
    {
        Infra::CMutexGuard guard(m_sessionLock);
        for (auto it = m_unsentSyns.begin(); it != m_unsentSyns.end();) {
            auto session = m_sessions.find(it->first);
            if (session == m_sessions.end() || session->second->getState() != sessionInit) {
                it = m_unsentSyns.erase(it);
                continue;
            }
            ++it;
        }
        unsent = m_unsentSyns;
    }
    for (auto& entry : unsent) {
        const UnsentSyn& syn = entry.second;
        if (!sendSyn(entry.first, syn.host.c_str(), syn.port, syn.priority,
                     syn.withHandshake ? syn.handshake : nullptr))
            return;  // still full
        Infra::CMutexGuard guard(m_sessionLock);
        m_unsentSyns.erase(entry.first);
    }
}

void CProxyChannelClient::sendUnsentDiscs()
{
    std::vector<uint32_t> unsent;
    {
        Infra::CMutexGuard guard(m_sessionLock);
        if (m_unsentDiscs.empty()) return;
        unsent = m_unsentDiscs;
    }
    size_t taken = 0;
    for (; taken < unsent.size(); ++taken) {
        Memory::CPacket disc = touBuildAck(unsent[taken], touAckDisc);
        if (disc.valid() && sendData(disc) > 0) continue;
        if (unsent[taken] != m_refusedDiscLogged) {
            m_refusedDiscLogged = unsent[taken];
            SIG_LOG(2, "%p session[%u] DISC refused by the channel, sent again when it takes it (%u waiting)\n",
                    static_cast<void*>(this), unsent[taken], static_cast<unsigned>(unsent.size() - taken));
        }
        break;
    }
    if (taken == 0) return;
    // Only this thread takes from the front; removals append behind.
    Infra::CMutexGuard guard(m_sessionLock);
    m_unsentDiscs.erase(m_unsentDiscs.begin(), m_unsentDiscs.begin() + static_cast<std::ptrdiff_t>(taken));
}

void CProxyChannelClient::dropSubChannel(uint32_t sessionId)
{
    P2PChannelPtr sub;
    {
        Infra::CReadWriteMutexGuard guard(m_subLock, true);
        for (auto& entry : m_subChannels)
            if (entry.second.sessionId == sessionId) sub = entry.second.channel;
    }
    if (!sub) return;
    sub->stopRecvTimer();  // outside the lock: the readable callback takes it
    removeSubChannel(sessionId);
}

void CProxyChannelClient::sessionCheck(uint64_t now)
{
    struct Reopen {
        ProxySessionPtr session;
        uint32_t sinvAnswers;
    };
    std::vector<uint32_t> removed;
    std::vector<ProxySessionPtr> released;  // destroyed after the lock
    std::vector<Reopen> reopen;
    std::vector<ProxySessionPtr> expired;  // Delay DisConnect ran out
    {
        Infra::CMutexGuard guard(m_sessionLock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            CProxySession& session = *it->second;
            const uint32_t id = it->first;
            if (handsOverBeforeReset(session, now)) {
                // Its "DISC" goes once, now; the session stays only for its socket.
                if (session.handDiscOver()) m_unsentDiscs.push_back(id);
                ++it;
                continue;
            }
            session.heartbeat();
            const int state = session.getState();
            bool remove = true;
            if (state == sessionConnRepeatId) {
                SIG_LOG(2, "repeat session id[%u], recreate session!\n", id);
                auto count = m_sinvAnswers.find(id);
                const uint32_t answers = (count == m_sinvAnswers.end() ? 0 : count->second) + 1;
                if (answers < kMaxSinvAnswers) {
                    session.handSocketOn();  // the new session's now
                    reopen.push_back(Reopen{it->second, answers});
                } else {
                    // Without a bound the device's refusals would open a new
                    // session every tick for ever.
                    SIG_LOG(1, "%p session[%u] answered SINV %u times, closing the local connection, fd:%d\n",
                            static_cast<void*>(this), id, answers, session.getSocket() ? session.getSocket()->getFd() : -1);
                }
            } else if (state == sessionConnFail) {
                SIG_LOG(4, "%p session[%u] connect failed!\n", static_cast<void*>(this), id);
            } else if (state == sessionConnTimeout) {
                SIG_LOG(4, "%p session[%u] connect timeout!\n", static_cast<void*>(this), id);
            } else if (state == sessionDisconnect) {
                SIG_LOG(4, "%p session[%u] connect disconnected!\n", static_cast<void*>(this), id);
            } else if (state == sessionDelayDisconnect && now > session.getDelayDisconnectTime() + kDelayDisconnectMs) {
                SIG_LOG(4, "%p session[%u] connect delay disconnected!\n", static_cast<void*>(this), id);
                session.setState(sessionDisconnect);
                expired.push_back(it->second);
            } else {
                remove = false;
            }
            if (!remove) {
                ++it;
                continue;
            }
            removed.push_back(id);
            // Its heartbeat's "DISC" may have met a full channel: the tunnel
            // owes it then (never the destructor, which cannot tell).
            if (session.handDiscOver()) m_unsentDiscs.push_back(id);
            released.push_back(it->second);
            m_sinvAnswers.erase(id);
            unwatchSessionLocked(it->second);
            it = m_sessions.erase(it);
        }
    }
    sendUnsentDiscs();
    // Its queue resets the local connection as it goes; so does what its
    // sub channel still holds (asked outside the session lock, as its
    // reader asks).
    for (ProxySessionPtr& session : expired)
        if (subChannelHoldsFor(session->getSessionId()))
            session->resetOnClose("its 180 s ran out with bytes for it still in its sub channel");
    for (uint32_t id : removed) dropSubChannel(id);
    sendUnsentSyns();
    for (Reopen& r : reopen) {
        CProxySession& old = *r.session;
        openSession(old.getSocket(), old.getPriority(), old.getPeerHost(), old.getPeerPort(), r.sinvAnswers);
    }
}

bool CProxyChannelClient::handsOverBeforeReset(CProxySession& session, uint64_t now)
{
    const uint32_t id = session.getSessionId();
    if (session.getState() != sessionDisconnect || session.streamEnded() || session.resetsOnClose()) {
        m_cutShort.erase(id);
        return false;
    }
    {
        Infra::CMutexGuard guard(m_deliverLock);  // the session's incoming side
        session.noteSocketTaken();
    }
    if (session.unackedInSocket() == 0) {
        m_cutShort.erase(id);
        return false;
    }
    // The drain's wait, in a live tunnel: from the cut at the earliest.
    const uint64_t cut = m_cutShort.emplace(id, now).first->second;
    const uint64_t since = std::max(session.lastProgress(), cut);
    const uint64_t stalledMs = now > since ? now - since : 0;
    if (stalledMs < CProxySession::kStallLimitMs) return true;
    SIG_LOG(2, "%p session[%u] its stream was cut and its local reader took nothing for %llu ms with %u bytes in its socket\n",
            static_cast<void*>(this), id, static_cast<unsigned long long>(stalledMs), session.unackedInSocket());
    m_cutShort.erase(id);
    return false;
}

void CProxyChannelClient::closeStalled(CProxySession& session, const std::string& reason)
{
    // As closeStalledSessions: no pool pass reads the socket meanwhile.
    Infra::CMutexGuard guard(m_sessionLock);
    closeStalledLocked(session, reason);
}

void CProxyChannelClient::closeStalledLocked(CProxySession& session, const std::string& reason)
{
    Infra::CMutexGuard guard(m_deliverLock);  // the session's incoming side
    session.closeStalled(reason);
}

std::vector<uint32_t> CProxyChannelClient::sessionsWithSubChannel()
{
    std::vector<uint32_t> fed;
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    for (auto& entry : m_subChannels) fed.push_back(entry.second.sessionId);
    return fed;
}

bool CProxyChannelClient::othersWaitBehindLocked(const CProxySession& held, const std::vector<uint32_t>& fed)
{
    // A transfer under way as the channel stopped (data within the pace's
    // span before) still waits; an idle connection (a keep-alive client
    // between requests) does not, until it asks again.
    const uint64_t stopped = held.refusedSince();
    const uint64_t since = stopped > CProxySession::kStallLimitMs ? stopped - CProxySession::kStallLimitMs : 0;
    for (auto& entry : m_sessions) {
        CProxySession& other = *entry.second;
        if (&other == &held) continue;
        const int state = other.getState();
        const bool connecting = state == sessionInit || state == sessionConn;
        if (std::find(fed.begin(), fed.end(), entry.first) != fed.end() ? connecting : other.awaitsData(since))
            return true;
    }
    return false;
}

void CProxyChannelClient::closeStalledSessions(uint64_t now)
{
    const std::shared_ptr<SessionQueueBudget>& budget = queueBudget();
    const uint32_t refused = budget->takeRefusal();
    const std::vector<uint32_t> fed = sessionsWithSubChannel();  // asked before the session lock
    // Held while closing: no pool pass reads a closing session's socket.
    Infra::CMutexGuard guard(m_sessionLock);
    CProxySession* behind = nullptr;  // the reader furthest behind its pace
    bool mainHeld = false;
    for (auto& entry : m_sessions) {
        CProxySession& session = *entry.second;
        if (session.hasNoPending()) continue;
        {
            Infra::CMutexGuard deliver(m_deliverLock);  // the session's incoming side
            session.noteSocketTaken();
        }
        const uint64_t paid = session.paidUntil();
        // Only a refused message on the shared channel holds others back: a
        // sub channel's transport holds its own session alone, and a queue
        // the device's "DISC" ended holds no channel.
        const bool holdsChannel = session.queueRefused() && !session.endsWhenWritten() &&
                                  std::find(fed.begin(), fed.end(), entry.first) == fed.end();
        mainHeld = mainHeld || holdsChannel;
        if (holdsChannel && now >= paid && othersWaitBehindLocked(session, fed)) {
            closeStalledLocked(session, "its local reader fell behind the pace (64 KiB per 5 s) by " +
                                            std::to_string(now - paid) + " ms, having taken " +
                                            std::to_string(session.takenByReader()) + " bytes, while another "
                                            "session waits behind it on the main channel (" +
                                            std::to_string(session.queuedBytes()) + " bytes queued, limit " +
                                            std::to_string(budget->sessionLimit()) + ")");
            continue;
        }
        if (behind == nullptr || paid < behind->paidUntil() ||
            (paid == behind->paidUntil() && session.progressOrder() < behind->progressOrder()))
            behind = &session;
    }
    // The device's answer to a connecting session comes on the main channel
    // (its "CONN", also for a session with a sub channel): while a reader
    // within its pace holds that channel, the answer waits behind its data,
    // and the session's connect time-out waits too (it is served once the
    // channel moves, or the reader is reset for its pace).
    const uint64_t since = m_lastHoldLook;
    m_lastHoldLook = now;
    if (mainHeld && since != 0 && now > since)
        for (auto& entry : m_sessions) entry.second->deferConnectTimeout(now - since);
    if (refused == 0 || behind == nullptr || budget->fits(refused)) return;
    const uint64_t paid = behind->paidUntil();
    closeStalledLocked(*behind, "the tunnel's queues reached their limit of " + std::to_string(budget->tunnelLimit()) +
                                    " bytes and its local reader is furthest behind the pace (" +
                                    (now >= paid ? std::to_string(now - paid) + " ms behind, "
                                                 : std::to_string(paid - now) + " ms ahead, ") +
                                    std::to_string(behind->queuedBytes()) + " bytes queued)");
}

void CProxyChannelClient::closeDisconnectedSessions()
{
    struct Closed {
        uint32_t id;
        std::string deviceId;
    };
    std::vector<Closed> closed;
    std::vector<ProxySessionPtr> released;  // destroyed after the lock
    {
        Infra::CMutexGuard guard(m_sessionLock);
        const uint64_t now = linkNowMs();
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second->getState() != sessionDisconnect || handsOverBeforeReset(*it->second, now)) {
                ++it;
                continue;
            }
            if (it->second->handDiscOver()) m_unsentDiscs.push_back(it->first);
            closed.push_back(Closed{it->first, it->second->getDeviceId()});
            released.push_back(it->second);
            m_sinvAnswers.erase(it->first);
            unwatchSessionLocked(it->second);
            it = m_sessions.erase(it);
        }
    }
    sendUnsentDiscs();
    for (const Closed& c : closed) {
        dropSubChannel(c.id);
        CReportSessionInfo report;
        report.session = c.id;
        report.did = calcMd5Str(c.deviceId.data(), c.deviceId.size());
        report.errCode = 20407;
        report.detail = "ptcp disconnect, heartbeat timeout";
        report.report();
    }
}

}  // namespace Tou
}  // namespace Vornex
