// Upkeep of the channel client: the per-tick heartbeat (channel supervision,
// tunnel state, sessions, the switch steps) and the once-a-second check
// (keep-alive, switch start, closed sessions).
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "Net/LinkClock.h"
#include "P2PSDK/SigLog.h"
#include "PTCP/NoltChannel.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/TouHeader.h"

namespace Vornex {
namespace Tou {

void CProxyChannelClient::heartbeat()
{
    const uint64_t now = linkNowMs();
    std::vector<P2PChannelPtr> channels;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_mainChannel) channels.push_back(m_mainChannel);
        if (m_switchChannel) channels.push_back(m_switchChannel);
    }
    {
        Infra::CReadWriteMutexGuard guard(m_subLock, true);
        // A tunnel keeps its sessions' sub channels while they wait out
        // their 180 s: only those with connect supervision left are called.
        for (auto& entry : m_subChannels)
            if (entry.second.channel->heartbeatDue()) channels.push_back(entry.second.channel);
    }
    // Each on the clock of its own connect deadline: the main and switch
    // channels' is monotonic, the sessions' sub channels' the link clock.
    for (P2PChannelPtr& channel : channels) channel->heartbeat(channel->connectClockNowMs());
    channels.clear();

    updateChannelState(now);
    const int state = getState();
    if (state == proxyChannelStateInit) {
        if (now > m_createTime + linkTimeoutMs.load()) {
            disconnectWithReason(proxyReasonPtcpConnTimeout);
            return;
        }
    } else if (state == proxyChannelStateDisconnect) {
        if (!m_endReported) {
            // Once: the tunnel may stay a while for its sessions' last bytes.
            m_endReported = true;
            const int reason = getReason();
            reportOperation(20101, reasonText(reason == 0 ? 1 : reason), !m_firstConnectReported, m_linkType);
        }
        // The sessions still hand their local ends what they hold; check
        // releases the tunnel once none does.
        handOverEndedMainChannels();
        flushPendingSessions();
        readStalledChannels(now);
        return;
    } else if (state == proxyChannelStateConnSuccess) {
        if (!m_firstConnectReported) {
            m_firstConnectReported = true;
            reportOperation(20100, "ptcp connect success", true, m_linkType);
        }
        sessionCheck(now);
        flushPendingSessions();
        closeStalledSessions(now);
        readStalledChannels(now);
    } else {
        SIG_LOG(1, "error state[%d].\n", state);
    }
    queryLinkState(now);
    procLinkSwitch(now);
}

uint64_t CProxyChannelClient::tickDueMs(uint64_t now)
{
    // Every step of heartbeat that acts without a deadline: while one may
    // act, the next pass is due.
    if (getState() != proxyChannelStateConnSuccess || !m_firstConnectReported) return now;
    if (getSwitchState() != switchStateInit) return now;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_switchChannel || !m_mainChannel || m_mainChannel->heartbeatDue() ||
            m_mainChannel->getState() != ptcpChannelStateConnSuccess)
            return now;
    }
    {
        Infra::CMutexGuard guard(m_stalledLock);
        if (!m_stalled.empty()) return now;
    }
    {
        Infra::CReadWriteMutexGuard guard(m_subLock, true);
        for (auto& entry : m_subChannels)
            if (entry.second.channel->heartbeatDue() ||
                entry.second.channel->getState() == ptcpChannelStateDisconnect)
                return now;
    }
    uint64_t due = std::numeric_limits<uint64_t>::max();
    Infra::CMutexGuard guard(m_sessionLock);
    if (!m_unsentSyns.empty() || !m_unsentDiscs.empty() || queueBudget()->refusalPending()) return now;
    for (auto& entry : m_sessions) {
        CProxySession& session = *entry.second;
        if (!session.hasNoPending()) return now;
        const int state = session.getState();
        if (state == sessionDelayDisconnect)
            due = std::min(due, session.getDelayDisconnectTime() + kDelayDisconnectMs + 1);
        else if (state != sessionConnSuccess)
            return now;
    }
    return due;
}

void CProxyChannelClient::updateChannelState(uint64_t now)
{
    P2PChannelPtr main = getMainChannel();
    if (main && main->getState() == ptcpChannelStateConnSuccess) reportTraversalInfo();
    transferState();
    if (m_switchChannel && m_switchChannel->getState() == ptcpChannelStateDisconnect) dropBrokenSwitchChannel(now);

    // A sub channel that ended (read 0 bytes or disconnected) ends its
    // session, but only after everything it brought reached the local
    // application: what it still holds is read first, and the session ends
    // once its queue for the local socket is written.
    std::vector<std::pair<uint32_t, uint32_t>> broken;  // channel id, session id
    {
        Infra::CReadWriteMutexGuard guard(m_subLock, true);
        for (auto& entry : m_subChannels)
            if (entry.second.channel->getState() == ptcpChannelStateDisconnect)
                broken.emplace_back(entry.first, entry.second.sessionId);
    }
    for (const auto& ended : broken) noteSubChannelEnd(ended.first);
    for (const auto& ended : broken) {
        ProxySessionPtr session = findSession(ended.second);
        if (!session) continue;
        // Through the channel's read guard, as its own reader reads it: two
        // readers at once would each deliver the front message and each
        // drop one. While that reader runs, it reads once more.
        if (subChannelHolds(ended.first)) mainChannelRead(now, ended.first);
        endWithSubChannel(ended.first, *session);  // still holding (read elsewhere, a full queue): next tick
    }
}

bool CProxyChannelClient::endWithSubChannel(uint32_t channelId, CProxySession& session)
{
    const int peek = subChannelPeek(channelId);
    if (peek > 0) return false;
    // Its end of stream read: the device closed it. A channel that ended by
    // a time-out or a failure has none, and its stream was cut. So was one
    // the device closed only as the tunnel ended (it closes every session
    // then, and a transport's close reads as its shutdown): its end counts
    // when it came while the tunnel was up, or after the device's "DISC" for
    // the session (on the main channel, so before its Fin: that settles a
    // close read a moment after the Fin).
    const bool deviceClosed = peek == 0 && (session.discHeard() || subChannelEndedWhileUp(channelId));
    Infra::CMutexGuard guard(m_deliverLock);  // the session's incoming side
    session.endOnceWritten(deviceClosed);
    return true;
}

bool CProxyChannelClient::check(uint64_t now)
{
    // The silence rule's clock (the link clock).
    const uint64_t channelNow = channelSilenceNowMs();
    P2PChannelPtr main = getMainChannel();
    if (main) main->longTimeTaskDeal(channelNow);
    if (m_switchChannel) m_switchChannel->longTimeTaskDeal(channelNow);
    const int state = getState();
    if (state == proxyChannelStateDisconnect) return drainEnded(linkNowMs());
    if (state != proxyChannelStateConnSuccess || getSwitchState() >= switchStateChannelReady) return true;
    // The first check after connecting sends one, then every fifth.
    if (m_keepAliveCounter++ % kKeepAliveEvery == 0) CProxyChannel::sendKeepAlive();
    switchCheck(now);
    closeDisconnectedSessions();
    return true;
}

bool CProxyChannelClient::holdsForLocalEnd(CProxySession& session)
{
    if (!session.writesNoMore() && (!session.hasNoPending() || subChannelHoldsFor(session.getSessionId())))
        return true;
    // The device said "DISC" for it: its sub channel's close, behind the
    // stream's last bytes, is on its way (the drain's bound bounds the wait).
    if (!session.writesNoMore() && session.discHeard() && subChannelOpenFor(session.getSessionId())) return true;
    // A stream that did not end is reset when the tunnel goes, and a reset
    // drops what the socket still holds: not before the local end took it.
    // One that ended goes with a FIN after what the socket holds.
    if (session.streamEnded() || session.resetsOnClose()) return false;
    {
        Infra::CMutexGuard guard(m_deliverLock);  // the session's incoming side
        session.noteSocketTaken();
    }
    return session.unackedInSocket() > 0;
}

P2PChannelPtr CProxyChannelClient::subChannelOf(uint32_t sessionId)
{
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    for (auto& entry : m_subChannels)
        if (entry.second.sessionId == sessionId) return entry.second.channel;
    return P2PChannelPtr();
}

bool CProxyChannelClient::subChannelHoldsFor(uint32_t sessionId)
{
    P2PChannelPtr sub = subChannelOf(sessionId);
    return sub && subChannelHolds(sub->getChannelId());
}

bool CProxyChannelClient::subChannelOpenFor(uint32_t sessionId)
{
    P2PChannelPtr sub = subChannelOf(sessionId);
    return sub && sub->getState() != ptcpChannelStateDisconnect;
}

bool CProxyChannelClient::drainEnded(uint64_t now)
{
    if (!m_draining) {
        m_draining = true;
        m_drainStart = now;
        m_drainLimitMs = drainLimitMs();
    }
    handOverEndedMainChannels();  // before anyone is found to hold nothing
    // A sub channel is asked outside the session lock, as its reader asks.
    std::vector<ProxySessionPtr> holding, handedOver;
    for (ProxySessionPtr& session : sessionsInView())
        (holdsForLocalEnd(*session) ? holding : handedOver).push_back(session);
    endHandedOver(handedOver);
    size_t kept = 0;
    const uint64_t drainedMs = now > m_drainStart ? now - m_drainStart : 0;
    for (ProxySessionPtr& session : holding) {
        // No one waits behind a drain (the main channel is read no more, a
        // sub channel feeds its own session alone): a reader may pause or
        // read slowly, within the drain's bound only.
        if (drainedMs < m_drainLimitMs) {
            ++kept;
            continue;
        }
        closeStalled(*session, "the tunnel ended " + std::to_string(drainedMs) + " ms ago and it still holds " +
                                   std::to_string(session->queuedBytes()) +
                                   " bytes queued or bytes in its sub channel for its local end (the drain's bound, " +
                                   std::to_string(m_drainLimitMs) + " ms; its reader took " +
                                   std::to_string(session->takenByReader()) + " bytes)");
    }
    if (kept > 0)
        SIG_LOG(4, "%p tunnel ended, kept while %u sessions hand their local ends what they hold\n",
                static_cast<void*>(this), static_cast<unsigned>(kept));
    return kept > 0;
}

void CProxyChannelClient::endHandedOver(const std::vector<ProxySessionPtr>& sessions)
{
    // Its local application (or one that connected as the tunnel ended,
    // whose Syn no one answers) would otherwise wait for the slowest reader
    // of the tunnel. The main channel is read no more, so nothing more comes
    // for a session on it. A sub channel may still be read: its session is
    // looked at again under the channel's read guard (no message reaches it
    // meanwhile) and goes with its sub channel; one being read is looked at
    // by the next check. A sub channel that ended may have ended there
    // before any tick saw it (the device's "DISC", its close and the
    // tunnel's end within one tick): its session gets the tick's rule
    // first, so a stream the device ended whole goes with a FIN, not as cut.
    std::vector<ProxySessionPtr> released;  // destroyed after the lock
    std::vector<uint32_t> withSubChannel;
    for (const ProxySessionPtr& session : sessions) {
        const uint32_t id = session->getSessionId();
        P2PChannelPtr sub = subChannelOf(id);
        const uint32_t subId = sub ? sub->getChannelId() : 0;
        if (sub && !enterRead(subId)) continue;
        if (sub && sub->getState() == ptcpChannelStateDisconnect) endWithSubChannel(subId, *session);
        if (!sub || !holdsForLocalEnd(*session)) {
            Infra::CMutexGuard guard(m_sessionLock);
            auto it = m_sessions.find(id);
            if (it != m_sessions.end() && it->second == session) {
                m_sinvAnswers.erase(id);
                unwatchSessionLocked(it->second);
                released.push_back(it->second);
                m_sessions.erase(it);
                if (sub) withSubChannel.push_back(id);
            }
        }
        if (sub)
            while (!leaveRead(subId)) {
            }
    }
    for (uint32_t id : withSubChannel) dropSubChannel(id);
    // Each is destroyed with the last of these: a stream the device did not
    // end is reset then, one that ended goes with a FIN.
}

uint64_t CProxyChannelClient::drainLimitMs()
{
    // The most one session holds for its local end once the tunnel ended:
    // its queue (the session limit, and the rest of one message its socket
    // took in part), what its channel held (its sub channel's receive
    // buffer, or what an ended main channel handed over past the queue's
    // bound) and its local socket's send buffer (twice what the session
    // asks: Linux doubles it). A reader that keeps the pace takes
    // kProgressBytes at least every kStallLimitMs, the first step perhaps
    // short: the drain of what was held ends within this. One slower than
    // that is reset then.
    const uint64_t held = uint64_t(queueBudget()->sessionLimit()) + CProxySession::kMaxPayload + channelHeldBytes() +
                          2 * uint64_t(CProxySession::kSocketBufferSize);
    const uint64_t steps = (held + CProxySession::kProgressBytes - 1) / CProxySession::kProgressBytes + 1;
    return steps * CProxySession::kStallLimitMs;
}

uint64_t CProxyChannelClient::channelHeldBytes()
{
    // 6,100,724: a nolt channel's receive ring at its fullest is the larger;
    // a PTCP or relay channel holds its receive buffer (option 7) and one
    // message.
    const int other = m_config ? m_config->getConfig(configRecvBuffer) : 0;
    const uint64_t otherHeld = uint64_t(other > 0 ? other : 0) + CProxySession::kMaxPayload + kTouHeaderSize;
    return std::max<uint64_t>(CNoltChannel::kRecvBufferBytes, otherHeld);
}

void CProxyChannelClient::resetSessionsOwedSubChannelData()
{
    for (ProxySessionPtr& session : sessionsInView())
        if (!session->writesNoMore() && subChannelHoldsFor(session->getSessionId()))
            session->resetOnClose("the tunnel goes with bytes for it still in its sub channel");
}

std::vector<ProxySessionPtr> CProxyChannelClient::sessionsInView()
{
    std::vector<ProxySessionPtr> out;
    Infra::CMutexGuard guard(m_sessionLock);
    for (auto& entry : m_sessions) out.push_back(entry.second);
    return out;
}

}  // namespace Tou
}  // namespace Vornex
