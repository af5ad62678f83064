/*
 * Manages a tunnel's life and state: one main channel, sub channels keyed by channel id, and the
 * sessions carried over them. The constructor puts the tunnel on the shared thread pool, whose
 * worker then runs readSessions, and the destructor takes it off before dismantling anything.
 * transferState derives the tunnel's state and close reason from the main channel. State, switch
 * state, sessions, main channel and sub channels each have their own lock, and channel references
 * are mostly copied out so that work on them happens unlocked.
 */
#include "Proxy/ProxyChannel.h"

#include <vector>

#include "Infra3/Thread.h"
#include "Net/LinkClock.h"
#include "P2PSDK/SigLog.h"
#include "Proxy/ProxyThreadPool.h"
#include "Proxy/TouFrame.h"

namespace Vornex {
namespace Tou {

namespace {

constexpr int kFinPauseMs = 10;

ProxyTask readTask(CProxyChannel* channel)
{
    // Adding and removing both build the task here, so they name the same method on the same
    // channel.
    return ProxyTask::fromMember<&CProxyChannel::readSessions>(channel);
}

ProxyTaskTimed readTaskTimed(CProxyChannel* channel)
{
    return ProxyTaskTimed::fromMember<&CProxyChannel::needsTimedPass>(channel);
}

}  // namespace

CProxyChannel::CProxyChannel(SessionsWritable sessionsWritable, TickWake tickWake)
    : m_createTime(linkNowMs()), m_sessionsWritable(std::move(sessionsWritable)), m_tickWake(std::move(tickWake))
{
    // Last step of construction: from here a pool worker may call into this object, so every
    // member must be ready.
    addPoolTask();
}

CProxyChannel::~CProxyChannel()
{
    // Off the pool first, so the worker never meets a half-destroyed tunnel.
    removePoolTask();
    SIG_LOG(4, "~~CProxyChannel [%p], send touTypeFin\r\n", static_cast<void*>(this));
    {
        // Declared before the guard, so it is destroyed after the guard: the sessions taken out by
        // the swap are let go once m_sessionLock is free.
        std::map<uint32_t, ProxySessionPtr> sessions;
        Infra::CMutexGuard guard(m_sessionLock);
        // Turned off for every session before the tunnel lets go of them; the tunnel's own sendFin
        // follows below.
        for (auto& entry : m_sessions) entry.second->setSendDiscOnClose(false);
        sessions.swap(m_sessions);
    }
    std::vector<P2PChannelPtr> released;
    {
        Infra::CReadWriteMutexGuard guard(m_subLock, false);
        for (auto& entry : m_subChannels) {
            CP2pChannelMng::destroy(entry.first);
            // This reference keeps the channel object until released.clear(), so its destructor
            // cannot run under m_subLock.
            released.push_back(entry.second.channel);
        }
        m_subChannels.clear();
    }
    released.clear();
    // The main channel is still in place here and is removed only after the pause, so the order of
    // these steps matters.
    sendFin();
    Infra::CThread::sleep(kFinPauseMs);
    P2PChannelPtr main;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, false);
        main = m_mainChannel;
        m_mainChannel.reset();
    }
    if (main) CP2pChannelMng::removeChannel(main);
    removePoolTask();
}

// After exit or unload has released the pool there is nothing to add to or
// remove from.
void CProxyChannel::addPoolTask()
{
    if (CProxyThreadPool* pool = CProxyThreadPool::instance(1))
        pool->addTask(readTask(this), m_ready.fd(), readTaskTimed(this));
}

void CProxyChannel::removePoolTask()
{
    if (CProxyThreadPool* pool = CProxyThreadPool::instance(1)) pool->removeTask(readTask(this));
}

int CProxyChannel::getState()
{
    Infra::CMutexGuard guard(m_stateLock);
    return m_state;
}

void CProxyChannel::setState(int state)
{
    Infra::CMutexGuard guard(m_stateLock);
    m_state = state;
}

void CProxyChannel::disconnectWithReason(int reason)
{
    Infra::CMutexGuard guard(m_stateLock);
    // Reason and state change under one lock, so transferState cannot come between them and
    // replace the reason.
    m_reason.store(reason);
    m_state = proxyChannelStateDisconnect;
}

int CProxyChannel::getSwitchState()
{
    Infra::CMutexGuard guard(m_switchLock);
    return m_switchState;
}

void CProxyChannel::setSwitchState(int state)
{
    Infra::CMutexGuard guard(m_switchLock);
    m_switchState = state;
}

const char* CProxyChannel::reasonText(int reason)
{
    static const char* const texts[] = {"ptcp disconnect",         "ptcp connect success",      "ptcp conn timeout",
                                        "ptcp remote close",       "ptcp pause ack timeout",    "ptcp resume ack timeout",
                                        "channel switch fail",     "channel read empty packet", "channel connect timeout",
                                        "channel heartbeat timeout", "channel exception"};
    // Reasons count from 1 and the table from 0: 1 gives "ptcp disconnect" and 11 "channel
    // exception". A new text needs this bound raised too.
    if (reason < 1 || reason > 11) return "unknown";
    return texts[reason - 1];
}

void CProxyChannel::transferState()
{
    P2PChannelPtr main = getMainChannel();  // the channel lock is not held with the state lock
    Infra::CMutexGuard guard(m_stateLock);
    // A disconnect is final here: the first recorded reason stays, whatever the main channel
    // reports later.
    if (m_state == proxyChannelStateDisconnect) return;
    if (!main) {
        m_state = proxyChannelStateDisconnect;
        m_reason.store(proxyReasonChannelException);
        return;
    }
    const int state = main->getState();
    switch (state) {
    case ptcpChannelStateInit:
    case ptcpChannelStateConnStart:
        m_state = proxyChannelStateInit;
        break;
    case ptcpChannelStateConnFail:
    case ptcpChannelStateDisconnect: {
        const int close = main->getCloseReason();
        m_state = proxyChannelStateDisconnect;
        // A close reason other than these three is stored as -1, which reasonText turns into
        // "unknown".
        m_reason.store(close == closeReasonConnTimeout        ? proxyReasonChannelConnectTimeout
                       : close == closeReasonHeartbeatTimeout ? proxyReasonChannelHeartbeatTimeout
                       : close == closeReasonException        ? proxyReasonChannelException
                                                              : -1);
        break;
    }
    case ptcpChannelStateConnSuccess:
        m_state = proxyChannelStateConnSuccess;
        break;
    default:
        // An unexpected value is only logged; the tunnel keeps the state it had.
        SIG_LOG(1, "error state[%d]\r\n", state);
        break;
    }
}

void CProxyChannel::getLinkInfo(ChannelLinkDesc& out)
{
    Infra::CReadWriteMutexGuard guard(m_mainLock, true);
    // Without a main channel, out is left untouched, so the caller should pass in a descriptor
    // with sensible initial values.
    if (m_mainChannel) m_mainChannel->getLinkDesc(out);
}

void CProxyChannel::setMainChannel(const P2PChannelPtr& channel)
{
    Infra::CReadWriteMutexGuard guard(m_mainLock, false);
    m_mainChannel = channel;
}

P2PChannelPtr CProxyChannel::getMainChannel()
{
    Infra::CReadWriteMutexGuard guard(m_mainLock, true);
    // The caller gets its own reference, so the channel stays alive even if setMainChannel or the
    // destructor replaces it meanwhile.
    return m_mainChannel;
}

void CProxyChannel::addSubChannel(uint32_t sessionId, const P2PChannelPtr& channel)
{
    if (!channel) return;
    Infra::CReadWriteMutexGuard guard(m_subLock, false);
    // A second channel with the same id replaces the first entry. A null channel never gets into
    // the map, so lookups need no check for one.
    m_subChannels[channel->getChannelId()] = SubChannelEntry{sessionId, channel};
}

P2PChannelPtr CProxyChannel::findSubChannel(uint32_t channelId)
{
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    auto it = m_subChannels.find(channelId);
    return it == m_subChannels.end() ? P2PChannelPtr() : it->second.channel;
}

void CProxyChannel::removeSubChannel(uint32_t sessionId)
{
    P2PChannelPtr released;  // let go after the lock
    Infra::CReadWriteMutexGuard guard(m_subLock, false);
    // The map is keyed by channel id while the caller knows the session, hence the linear search.
    // It stops at the first match, so one call removes at most one sub channel.
    for (auto it = m_subChannels.begin(); it != m_subChannels.end(); ++it) {
        if (it->second.sessionId != sessionId) continue;
        CP2pChannelMng::destroy(it->first);
        released = it->second.channel;
        m_subChannels.erase(it);
        break;
    }
}

}  // namespace Tou
}  // namespace Vornex
