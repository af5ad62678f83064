// Reading the tunnel's channels and dispatching every received message.
#include <cstring>
#include <vector>

#include "Net/LinkClock.h"
#include "P2PSDK/SigLog.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/TouHeader.h"

namespace Vornex {
namespace Tou {

namespace {

enum ReadGuardMark { readGuardReading = 1, readGuardReadAgain = 2 };

}  // namespace

bool CProxyChannelClient::enterRead(uint32_t channelId)
{
    Infra::CMutexGuard guard(m_readGuardLock);
    auto it = m_readGuards.find(channelId);
    if (it != m_readGuards.end()) {
        it->second = readGuardReadAgain;
        return false;
    }
    m_readGuards[channelId] = readGuardReading;
    return true;
}

bool CProxyChannelClient::leaveRead(uint32_t channelId)
{
    Infra::CMutexGuard guard(m_readGuardLock);
    auto it = m_readGuards.find(channelId);
    if (it != m_readGuards.end() && it->second == readGuardReadAgain) {
        it->second = readGuardReading;
        return false;
    }
    if (it != m_readGuards.end()) m_readGuards.erase(it);
    return true;
}

void CProxyChannelClient::mainChannelRead(uint64_t now, uint32_t channelId)
{
    (void)now;
    // An ended tunnel reads its main and switch channels no more, but a
    // session's sub channel still: what it brought before its own end belongs
    // to its session whatever the tunnel does next (as a TCP peer's data
    // before its FIN). The destructor stops every channel's callbacks before
    // the channels go.
    if (getState() == proxyChannelStateDisconnect && !findSubChannel(channelId)) return;
    // A second reader of the same channel (its own thread, and the driver's
    // stall mend and read of an ended sub channel) only asks the running one
    // to read once more.
    if (!enterRead(channelId)) return;
    flushPendingSessions();
    do {
        readPass(channelId);
        // What the pass queued for each session goes to its socket now, in
        // one gathered write a session (CProxySession::onData).
        flushPendingSessions();
    } while (!leaveRead(channelId));
    // What was read may have ended a session, queued bytes or stalled.
    wakeTick();
}

void CProxyChannelClient::flushPendingSessions()
{
    std::vector<ProxySessionPtr> pending;
    {
        Infra::CMutexGuard guard(m_sessionLock);
        for (auto& entry : m_sessions)
            if (!entry.second->hasNoPending()) pending.push_back(entry.second);
    }
    for (ProxySessionPtr& session : pending) {
        Infra::CMutexGuard guard(m_deliverLock);
        if (!session->hasNoPending()) session->flushPending();
    }
}

void CProxyChannelClient::readPass(uint32_t channelId)
{
    bool matched = false;
    {
        // Held for the whole pass, so a channel swap of the switch waits
        // until it ends.
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_mainChannel && m_mainChannel->getChannelId() == channelId) {
            matched = true;
            readChannel(false);
        } else if (m_switchChannel && m_switchChannel->getChannelId() == channelId) {
            matched = true;
            readChannel(true);
        }
    }
    if (!matched) subChannelRead(channelId);
}

void CProxyChannelClient::readChannel(bool fromSwitchChannel)
{
    // Kept across messages: a channel may read the next one into it when
    // the last was not kept by a session.
    Memory::CPacket packet;
    for (;;) {
        P2PChannelPtr channel;
        bool sessionData = false;
        {
            Infra::CReadWriteMutexGuard guard(m_mainLock, true);
            channel = fromSwitchChannel ? m_switchChannel : m_mainChannel;
            if (!channel) return;
            const int rc = channel->recv(packet);
            if (rc < 0) return;
            if (rc == 0) {
                SIG_LOG(2, "recv 0, setState proxyChannelStateDisconnect\n");
                setState(proxyChannelStateDisconnect);
                return;
            }
            sessionData = isSessionData(packet);
            if (!sessionData) channel->popRecv();
        }
        bool consumed = true;
        onTouPacket(packet, consumed, fromSwitchChannel);
        if (!sessionData) continue;
        if (!consumed) {
            // Stays queued; read again once the session's queue has room.
            markStalled(channel->getChannelId(), touReadHeader(packet.getBuffer()).sessionId);
            return;
        }
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        channel->popRecv();
    }
}

bool CProxyChannelClient::subChannelHolds(uint32_t channelId)
{
    return subChannelPeek(channelId) > 0;
}

int CProxyChannelClient::subChannelPeek(uint32_t channelId)
{
    P2PChannelPtr sub = findSubChannel(channelId);
    if (!sub) return -1;
    Memory::CPacket packet;
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    return sub->recv(packet);
}

void CProxyChannelClient::subChannelRead(uint32_t channelId)
{
    P2PChannelPtr sub = findSubChannel(channelId);
    // A sub channel that ended is still read: what came before its end
    // belongs to its session.
    if (!sub) return;
    const int state = sub->getState();
    if (state != ptcpChannelStateConnSuccess && state != ptcpChannelStateDisconnect) return;
    int budget = kSubChannelReadBudget;
    Memory::CPacket packet;  // kept across messages, as in readChannel
    for (;;) {
        int rc = 0;
        {
            Infra::CReadWriteMutexGuard guard(m_subLock, true);
            rc = sub->recv(packet);
            if (rc < 0) return;
            if (rc == 0 && sub->getState() != ptcpChannelStateDisconnect) {
                SIG_LOG(2, "channelId:[%u] recv 0, setState channelStateDisconnect\n", channelId);
                sub->setState(ptcpChannelStateDisconnect);
            }
        }
        if (rc == 0) {
            noteSubChannelEnd(channelId);  // outside the sub-channel lock: it reads the tunnel's state
            return;
        }
        bool consumed = true;
        onTouPacket(packet, consumed, false);
        if (!consumed) {
            if (packet.size() >= kTouHeaderSize)
                markStalled(channelId, touReadHeader(packet.getBuffer()).sessionId);
            return;
        }
        {
            Infra::CReadWriteMutexGuard guard(m_subLock, true);
            sub->popRecv();
        }
        budget -= static_cast<int>(packet.size());
        if (budget < 1) return;
    }
}

void CProxyChannelClient::noteSubChannelEnd(uint32_t channelId)
{
    if (getState() == proxyChannelStateDisconnect) return;
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    auto it = m_subChannels.find(channelId);
    if (it != m_subChannels.end()) it->second.endedWhileUp->store(true);
}

bool CProxyChannelClient::subChannelEndedWhileUp(uint32_t channelId)
{
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    auto it = m_subChannels.find(channelId);
    return it != m_subChannels.end() && it->second.endedWhileUp->load();
}

void CProxyChannelClient::markStalled(uint32_t channelId, uint32_t sessionId)
{
    Infra::CMutexGuard guard(m_stalledLock);
    m_stalled[channelId] = sessionId;
}

void CProxyChannelClient::readStalledChannels(uint64_t now)
{
    std::map<uint32_t, uint32_t> stalled;
    {
        Infra::CMutexGuard guard(m_stalledLock);
        stalled.swap(m_stalled);
    }
    for (auto& entry : stalled) {
        ProxySessionPtr session = findSession(entry.second);
        if (session && getState() == proxyChannelStateDisconnect && !findSubChannel(entry.first)) {
            // The main and switch channels are read no more once the tunnel
            // ended: what this read stopped on never reaches the session,
            // nor does its "DISC", unless the channel's transport had ended
            // (handOverEndedMainChannels hands all it holds over). The
            // session hands its local end what it queued, then the reset of
            // a stream that did not end.
            P2PChannelPtr channel = getMainChannel();
            if (!channel || channel->getChannelId() != entry.first) channel = m_switchChannel;
            if (!channel || channel->getState() != ptcpChannelStateDisconnect)
                SIG_LOG(2, "%p session[%u] the tunnel ended with bytes for it still in its main channel\n",
                        static_cast<void*>(this), entry.second);
            Infra::CMutexGuard guard(m_deliverLock);
            session->flushPending();
            continue;
        }
        if (session && !session->hasNoPending()) {
            Infra::CMutexGuard guard(m_deliverLock);
            session->flushPending();
        }
        if (session && !session->mayTakeMore()) {
            markStalled(entry.first, entry.second);  // its queue is still full
            continue;
        }
        mainChannelRead(now, entry.first);
    }
}

void CProxyChannelClient::handOverEndedMainChannels()
{
    // Looked at once, at the tunnel's end: a main or switch channel whose
    // transport had ended by then (the relay's connection closed, the
    // silence rule, the channel lost) takes nothing more from the network.
    if (!m_handOverLooked) {
        m_handOverLooked = true;
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        m_handOverMain = m_mainChannel && m_mainChannel->getState() == ptcpChannelStateDisconnect;
        m_handOverSwitch = m_switchChannel && m_switchChannel->getState() == ptcpChannelStateDisconnect;
    }
    if (m_handOverMain && handOverChannel(false)) m_handOverMain = false;
    if (m_handOverSwitch && handOverChannel(true)) m_handOverSwitch = false;
}

bool CProxyChannelClient::handOverChannel(bool fromSwitchChannel)
{
    P2PChannelPtr channel;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        channel = fromSwitchChannel ? m_switchChannel : m_mainChannel;
    }
    if (!channel) return true;
    const uint32_t channelId = channel->getChannelId();
    // A read pass that began before the end may still run: the next tick.
    if (!enterRead(channelId)) return false;
    // What it received before its end needs no network: every session takes
    // its own at once, past its queue's bounds, so no reader waits behind
    // another's full queue and every session then knows all it will get.
    // Only session data and answers ("DISC": that stream ended whole); at
    // most what a channel holds (channelHeldBytes), so what one session
    // holds stays within the drain's bound.
    const uint64_t limit = channelHeldBytes();
    uint64_t taken = 0;
    uint32_t messages = 0;
    Memory::CPacket packet;
    while (taken < limit) {
        {
            Infra::CReadWriteMutexGuard guard(m_mainLock, true);
            if (channel->recv(packet) <= 0) break;
        }
        const bool forSession = checkTouPacket(packet) && (touReadHeader(packet.getBuffer()).type == touTypeData ||
                                                           touReadHeader(packet.getBuffer()).type == touTypeAck);
        if (forSession) {
            ProxySessionPtr session = findSession(touReadHeader(packet.getBuffer()).sessionId);
            if (session) {
                bool consumed = true;
                Infra::CMutexGuard guard(m_deliverLock);
                session->onData(packet, consumed, true);
            }
        }
        {
            Infra::CReadWriteMutexGuard guard(m_mainLock, true);
            channel->popRecv();
        }
        taken += packet.size();
        ++messages;
    }
    while (!leaveRead(channelId)) {
    }
    {
        Infra::CMutexGuard guard(m_stalledLock);
        m_stalled.erase(channelId);  // what its read stopped on was handed over
    }
    SIG_LOG(messages > 0 ? 2 : 4,
            "%p the tunnel ended: %u messages (%llu bytes) its %s channel had received handed to their sessions\n",
            static_cast<void*>(this), messages, static_cast<unsigned long long>(taken),
            fromSwitchChannel ? "switch" : "main");
    return true;
}

void CProxyChannelClient::onSessionsWritable(const std::vector<ProxySessionPtr>& sessions)
{
    for (const ProxySessionPtr& session : sessions) {
        Infra::CMutexGuard guard(m_deliverLock);
        if (!session->hasNoPending()) session->flushPending();
    }
    // A channel read that stopped on a full queue goes on where there is room.
    readStalledChannels(linkNowMs());
}

void CProxyChannelClient::onTouPacket(const Memory::CPacket& packet, bool& consumed, bool fromSwitchChannel)
{
    if (!checkTouPacket(packet)) return;
    const TouHeader header = touReadHeader(packet.getBuffer());
    switch (header.type) {
    case touTypeData:
    case touTypeAck: {
        ProxySessionPtr session = findSession(header.sessionId);
        if (!session) return;
        Infra::CMutexGuard guard(m_deliverLock);
        session->onData(packet, consumed);
        return;
    }
    case touTypeSyn:
        SIG_LOG(2, "%p CProxyChannelClient::onTouPacket: recv error msg[touTypeSyn]!\n", static_cast<void*>(this));
        return;
    case touTypeKeepAlive:
    case 5:
        return;
    case touTypeFin:
        disconnectWithReason(proxyReasonPtcpRemoteClose);
        return;
    case touTypePauseAck:
        onPauseAck(packet);
        return;
    case touTypeResumeAck:
        onResumeAck(fromSwitchChannel);
        return;
    default:
        SIG_LOG(1, "%p invalid tou message[%d]\n", static_cast<void*>(this), header.type);
        return;
    }
}

void CProxyChannelClient::onPauseAck(const Memory::CPacket& packet)
{
    SIG_LOG(4, "%p recv touTypePauseAck\n", static_cast<void*>(this));
    int state = 0;
    {
        // Tested and changed in one step: the driver may leave state 4 meanwhile.
        Infra::CMutexGuard guard(m_switchLock);
        state = m_switchState;
        if (state == switchStatePause) {
            std::memcpy(&m_pauseAckValue, packet.getBuffer() + kTouHeaderSize, sizeof m_pauseAckValue);
            m_switchState = switchStatePauseAck;
            return;
        }
    }
    SIG_LOG(1, "%p recv touTypePauseAck in switch state[%d]\n", static_cast<void*>(this), state);
}

void CProxyChannelClient::onResumeAck(bool fromSwitchChannel)
{
    Infra::CMutexGuard guard(m_switchLock);
    SIG_LOG(4, "%p recv touTypeResumeAck state[%d] isSwitchChannel[%d]\n", static_cast<void*>(this), m_switchState,
            fromSwitchChannel ? 1 : 0);
    if (fromSwitchChannel && m_switchState == switchStateResume)
        m_switchState = switchStateP2PResumed;
    else if (!fromSwitchChannel && m_switchState == switchStateResumeAckTimeout)
        m_switchState = switchStateRelayResumed;
}

}  // namespace Tou
}  // namespace Vornex
