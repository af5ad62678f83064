// The tunnel's side of its sessions: the callbacks they reach the channels
// through, the session table and the read task of the worker pool.
#include "P2PSDK/SigLog.h"
#include "Proxy/ProxyChannel.h"

namespace Vornex {
namespace Tou {

namespace {

uint32_t lessReserve(int writable, int reserve = CProxyChannel::kWritableReserve)
{
    const int rest = writable - reserve;
    return rest > 0 ? static_cast<uint32_t>(rest) : 0;
}

// The reserve keeps room for the tunnel's own messages (Syn, acks,
// keep-alive) on the main channel. A nolt channel counts its room in whole
// packets of its MSS, so there the reserve is one packet: 256 bytes would
// let the sessions fill every packet and a Syn would be refused.
int mainChannelReserve(CP2PChannel& channel)
{
    const int mss = channel.getMSS();
    return mss > CProxyChannel::kWritableReserve ? mss : CProxyChannel::kWritableReserve;
}

bool connected(CP2PChannel& channel)
{
    return channel.getState() == ptcpChannelStateConnSuccess;
}

}  // namespace

ProxySessionPtr CProxyChannel::createSession(uint32_t sessionId, int mtu, const std::string& peerHost,
                                             uint16_t peerPort)
{
    SessionCallbacks callbacks;
    callbacks.send.bind<&CProxyChannel::sendData>(this);
    callbacks.freeSpace.bind<&CProxyChannel::queryBuf>(this);
    callbacks.write.bind<&CProxyChannel::writev>(this);
    callbacks.mss.bind<&CProxyChannel::getMss>(this);
    callbacks.ready.bind<&CProxyChannel::judgeChannelConnected>(this);
    callbacks.handshake.bind<&CProxyChannel::setHandshakeInfo>(this);
    callbacks.readerWake.bind<&CProxyChannel::wakeReader>(this);
    callbacks.neverConnected.bind<&CProxyChannel::subChannelNeverConnected>(this);
    ProxySessionPtr session(new CProxySession(sessionId, callbacks, peerHost, peerPort, mtu));
    session->setQueueBudget(m_queueBudget);
    return session;
}

uint32_t CProxyChannel::queryBuf(uint32_t channelId)
{
    if (getState() != proxyChannelStateConnSuccess) return 0;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_mainChannel && m_mainChannel->getChannelId() == channelId)
            return lessReserve(m_mainChannel->getWritableSize(), mainChannelReserve(*m_mainChannel));
    }
    P2PChannelPtr sub = findSubChannel(channelId);
    if (!sub) {
        SIG_LOG(2, "channelId:[%u] channel has closed!\n", channelId);
        return 0;
    }
    return lessReserve(connected(*sub) ? sub->getWritableSize() : 0);
}

int CProxyChannel::writev(uint32_t channelId, Memory::CPacket* packets, int count, int* sent)
{
    if (getState() != proxyChannelStateConnSuccess) return 0;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_mainChannel && m_mainChannel->getChannelId() == channelId) {
            const int rc = m_mainChannel->writev(packets, count, sent);
            if (rc == -1) SIG_LOG(1, "channelId:[%u] main channel send ret == -1, error!\n", channelId);
            return rc;
        }
    }
    P2PChannelPtr sub = findSubChannel(channelId);
    if (!sub) {
        SIG_LOG(2, "channelId:[%u] channel has closed!\n", channelId);
        return 0;
    }
    if (!connected(*sub)) return 0;
    const int rc = sub->writev(packets, count, sent);
    if (rc == -1) SIG_LOG(1, "channelId:[%u] sub channel send ret == -1, error!\n", channelId);
    return rc;
}

uint32_t CProxyChannel::getMss()
{
    if (getState() != proxyChannelStateConnSuccess) return 0;
    Infra::CReadWriteMutexGuard guard(m_mainLock, true);
    return m_mainChannel ? static_cast<uint32_t>(m_mainChannel->getMSS()) : 0;
}

bool CProxyChannel::judgeChannelConnected(uint32_t channelId)
{
    if (getState() != proxyChannelStateConnSuccess) return false;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_mainChannel && m_mainChannel->getChannelId() == channelId) return connected(*m_mainChannel);
    }
    P2PChannelPtr sub = findSubChannel(channelId);
    if (!sub) {
        SIG_LOG(2, "channelId:[%u] channel has closed!\n", channelId);
        return false;
    }
    return connected(*sub);
}

bool CProxyChannel::subChannelNeverConnected(uint32_t channelId)
{
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    auto it = m_subChannels.find(channelId);
    if (it == m_subChannels.end()) return false;
    // A channel that connected is never back in these states (a failed
    // one never connects): they mean it carried nothing.
    const int state = it->second.channel->getState();
    return state == ptcpChannelStateInit || state == ptcpChannelStateConnStart || state == ptcpChannelStateConnFail;
}

int CProxyChannel::setHandshakeInfo(uint32_t channelId, const ChannelHandshakeInfo& info)
{
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    auto it = m_subChannels.find(channelId);
    if (it == m_subChannels.end()) {
        SIG_LOG(1, "%p setNoltHandshakeInfo failed, sessionId[%u] chanId[%u] not exit\r\n", static_cast<void*>(this),
                static_cast<uint32_t>(info.sessionId), channelId);
        return -1;
    }
    CP2PChannel& sub = *it->second.channel;
    const int rc = sub.setHandshakeInfo(info);
    if (rc < 0) sub.setState(ptcpChannelStateDisconnect);
    SIG_LOG(4, "%p setHandshakeInfo ret[%d], sessionId[%u] chanId[%u], mss[%d], connId[%d]\r\n",
            static_cast<void*>(this), rc, static_cast<uint32_t>(info.sessionId), channelId, info.mss, info.connId);
    return rc < 0 ? -1 : 0;
}

void CProxyChannel::addSession(const ProxySessionPtr& session)
{
    if (!session) return;
    Infra::CMutexGuard guard(m_sessionLock);
    m_sessions[session->getSessionId()] = session;
    watchSessionLocked(session);
}

ProxySessionPtr CProxyChannel::findSession(uint32_t sessionId)
{
    Infra::CMutexGuard guard(m_sessionLock);
    auto it = m_sessions.find(sessionId);
    return it == m_sessions.end() ? ProxySessionPtr() : it->second;
}

bool CProxyChannel::eraseSession(uint32_t sessionId)
{
    ProxySessionPtr released;  // destroyed after the lock
    Infra::CMutexGuard guard(m_sessionLock);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) return false;
    released = it->second;
    unwatchSessionLocked(released);
    m_sessions.erase(it);
    return true;
}

namespace {

uint64_t sessionTag(uint32_t sessionId, int fd)
{
    return (static_cast<uint64_t>(sessionId) << 32) | static_cast<uint32_t>(fd);
}

int sessionFd(CProxySession& session)
{
    Memory::SharedPtr<DAZEzaruz::Socket> socket = session.getSocket();
    return socket ? socket->getFd() : -1;
}

}  // namespace

void CProxyChannel::watchSessionLocked(const ProxySessionPtr& session)
{
    const int fd = sessionFd(*session);
    if (fd < 0) return;
    // Nothing until it is connected; the pass then decides.
    m_ready.watch(fd, 0, sessionTag(session->getSessionId(), fd));
    m_watched[session->getSessionId()] = 0;
    m_ready.wake();
}

void CProxyChannel::unwatchSessionLocked(const ProxySessionPtr& session)
{
    const uint32_t id = session->getSessionId();
    if (m_watched.erase(id) != 0) m_ready.forget(sessionFd(*session));
    m_readable.erase(id);
}

void CProxyChannel::takeReadiness(std::vector<ProxySessionPtr>& writable)
{
    constexpr int kBatch = 64;
    vxplat::ReadyEvent events[kBatch];
    // Readiness is level-triggered: what is ready stays ready until served,
    // so with more than a batch ready every look fills a batch again. The
    // set hands its ready descriptors out in turn: as many looks as it takes
    // to see each watched one once, and what is left waits for the next pass.
    const size_t looks = m_watched.size() / kBatch + 1;
    for (size_t look = 0; look < looks; ++look) {
        const int n = m_ready.wait(events, kBatch, 0);
        for (int i = 0; i < n; ++i) {
            const uint32_t id = static_cast<uint32_t>(events[i].tag >> 32);
            const int fd = static_cast<int>(static_cast<uint32_t>(events[i].tag));
            auto it = m_sessions.find(id);
            if (it == m_sessions.end() || sessionFd(*it->second) != fd) {
                m_ready.forget(fd);  // left the table without being forgotten
                continue;
            }
            if (events[i].events & vxplat::kReadReady) m_readable[id] = true;
            if (events[i].events & vxplat::kWriteReady) writable.push_back(it->second);
        }
        if (n < kBatch) return;
    }
}

bool CProxyChannel::wantsRead(CProxySession& session)
{
    const uint32_t id = session.getSessionId();
    if (m_readable.count(id) != 0 || session.waitsForRoom()) return true;
    // Read to its end: only a hang-up (reported readable) brings it back.
    if (session.localReadEnded()) return false;
    // Not watched for reading yet (it just connected): bytes may be waiting.
    auto watched = m_watched.find(id);
    return watched == m_watched.end() || (watched->second & vxplat::kReadReady) == 0;
}

void CProxyChannel::readOne(CProxySession& session, bool& channelFull)
{
    m_readable.erase(session.getSessionId());
    session.readTcp(channelFull);
}

void CProxyChannel::settleInterest()
{
    bool timed = false;
    for (auto& entry : m_sessions) {
        CProxySession& session = *entry.second;
        const int state = session.getState();
        unsigned interest = 0;
        // A session that cannot send (its channel is not ready, it waits for
        // room, or the pass stopped at a full channel before it) is not
        // watched for reading: its socket stays readable, and the worker
        // would pass without end. The pass of each period reads it.
        const bool reads = state == sessionConnSuccess && session.isChannelReady() && !session.waitsForRoom() &&
                           !(m_mainFull && m_readable.count(entry.first) != 0);
        // A socket read to its end (the local application ended its
        // sending side) stays readable: it is watched for its hang-up only,
        // which the pass looks at in readTcp.
        const bool readEnded = session.localReadEnded();
        if (reads) interest |= readEnded ? vxplat::kHangUpOnly : vxplat::kReadReady;
        if (!session.hasNoPending() && state != sessionDisconnect && state != sessionConnTimeout)
            interest |= vxplat::kWriteReady;
        // A connected session its socket cannot announce is read by the
        // pass of each period only: one that still reads, or has read
        // messages its channel refused.
        if (state == sessionConnSuccess && !reads && (!readEnded || session.waitsForRoom())) timed = true;
        auto watched = m_watched.find(entry.first);
        if (watched != m_watched.end() && watched->second == interest) continue;
        const int fd = sessionFd(session);
        if (fd >= 0 && m_ready.watch(fd, interest, sessionTag(entry.first, fd))) {
            m_watched[entry.first] = interest;
        } else if (state == sessionConnSuccess) {
            timed = true;
        }
    }
    m_needsTimedPass.store(timed);
}

bool CProxyChannel::readSessionsOfPriority(int priority)
{
    for (auto& entry : m_sessions) {
        CProxySession& session = *entry.second;
        // The state first: an ended session (a tunnel keeps them for minutes)
        // costs no look-up of its channel at every pass.
        if (session.getPriority() != priority || session.getState() != sessionConnSuccess) continue;
        if (!session.isChannelReady() || !wantsRead(session)) continue;
        bool full = false;
        readOne(session, full);
    }
    return true;
}

bool CProxyChannel::readSessions()
{
    std::vector<ProxySessionPtr> writable;
    {
        // Same order as the channel reads (main channel, then sessions): the
        // sessions' sends below take the main channel's read lock again, and
        // a nested read passes a waiting writer where a fresh one would queue
        // behind it while a channel thread holds a read and waits for the
        // session lock.
        Infra::CReadWriteMutexGuard mainRead(m_mainLock, true);
        Infra::CMutexGuard guard(m_sessionLock);
        takeReadiness(writable);
        if (m_subChannelMode) {
            readSessionsOfPriority(1);
            readSessionsOfPriority(0);
        } else {
            readRoundRobin();
        }
        settleInterest();
    }
    if (!writable.empty() && m_sessionsWritable) m_sessionsWritable(writable);
    // A local socket that closed ended its session in this pass.
    wakeTick();
    return true;
}

void CProxyChannel::readRoundRobin()
{
    // Round-robin from the session that last met a full channel.
    m_mainFull = false;
    auto start = m_sessions.find(m_lastServedSessionId);
    if (start == m_sessions.end()) start = m_sessions.begin();
    auto serve = [this](CProxySession& session) {
        if (session.getState() != sessionConnSuccess || !session.isChannelReady()) return true;
        if (!wantsRead(session)) return true;
        bool full = false;
        readOne(session, full);
        if (!full) return true;
        m_lastServedSessionId = session.getSessionId();
        m_mainFull = true;
        return false;
    };
    for (auto it = start; it != m_sessions.end(); ++it)
        if (!serve(*it->second)) return;
    for (auto it = m_sessions.begin(); it != start; ++it)
        if (!serve(*it->second)) return;
}

}  // namespace Tou
}  // namespace Vornex
