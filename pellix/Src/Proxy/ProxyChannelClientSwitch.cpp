// The relay-to-P2P link switch of CProxyChannelClient: a tunnel over a UDP
// or TCP relay opens a channel over a later P2P path (a second P2P try, or
// the port's first P2P link handed over late), pauses the relay, resumes on
// the new channel and makes it the main channel; when the P2P leg does not
// answer it resumes on the relay. All steps run on the driver thread except
// onNatInfo (NAT prober thread) and the answers' state moves (channel
// threads, in the read code).
#include "Client/P2PTraversalInfoHandler.h"
#include "Client/ReportRecords.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/VersionCompare.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyP2PClient.h"

namespace Vornex {
namespace Tou {

namespace {

// Moves the switch state only when it still is `from`: the channel threads
// move it too when the device answers.
bool moveSwitchState(Infra::CMutex& lock, int& state, int from, int to)
{
    Infra::CMutexGuard guard(lock);
    if (state != from) return false;
    state = to;
    return true;
}

// Empties a channel slot under its lock (writing): the read loops never see
// a half-done change. The caller retires what it held after the lock.
P2PChannelPtr takeOut(Infra::CReadWriteMutex& lock, P2PChannelPtr& slot)
{
    P2PChannelPtr channel;
    Infra::CReadWriteMutexGuard guard(lock, false);
    channel.swap(slot);
    return channel;
}

// Takes a dropped channel out of the registry (by its id, or every entry
// that holds it) and stops its readable callbacks, so none reaches the
// tunnel after it is gone.
void retire(P2PChannelPtr channel, bool byId)
{
    if (!channel) return;
    if (byId)
        CP2pChannelMng::destroy(channel->getChannelId());
    else
        CP2pChannelMng::removeChannel(channel);
    channel->stopRecvTimer();
}

std::string localTimeText()
{
    char text[64] = {0};
    Infra::CTime::now().format(text, "yyyy-MM-dd HH:mm:ss", 3);
    return text;
}

}  // namespace

bool CProxyChannelClient::needIceCheck()
{
    P2PChannelPtr main = getMainChannel();
    if (!main) return false;
    const int type = main->getLinkType();
    const bool supported = (type == linkThroughRelay && m_relaySwitchSupported) ||
                           (type == linkThroughTcpRelay && m_tcpRelaySwitchSupported);
    return supported && m_config->getConfig(configSwitchEnable) != 0 && getSwitchState() == switchStateInit &&
           m_switchTries == 0 && m_firstP2PFinished && m_config->getConfig(configP2pEnable) != 0;
}

void CProxyChannelClient::switchCheck(uint64_t now)
{
    if (!needIceCheck()) return;
    if (!m_natInfoRequested &&
        CMultiStunClient::instance()->addRequest(now, NatInfoRequest::fromMember<&CProxyChannelClient::onNatInfo>(this)))
        m_natInfoRequested = true;
    {
        Infra::CMutexGuard guard(m_natInfoLock);
        if (!m_natInfoArrived) return;
        m_natInfoArrived = false;
    }
    m_natInfoRequested = false;
    iceCheck();
}

void CProxyChannelClient::onNatInfo()
{
    // The wake goes inside the lock: once the tick has seen the answer it
    // stops asking for it, and the destructor then no longer waits for
    // this call (removeRequest), so nothing here may run after the flag.
    Infra::CMutexGuard guard(m_natInfoLock);
    m_natInfoArrived = true;
    wakeTick();
}

void CProxyChannelClient::notifyFirstP2PFinish()
{
    SIG_LOG(4, "%p First P2P Finished\n", static_cast<void*>(this));
    m_firstP2PFinished = true;
}

void CProxyChannelClient::iceCheck()
{
    const uint64_t now = linkNowMs();
    Memory::SharedPtr<CProxyP2PClient> login(new CProxyP2PClient(1));
    login->start(m_server);

    LinkRetryParam param;
    param.p2pClient = login;
    param.serverInfo = m_server;
    param.predictionSwitch0 = m_config->getConfig(configPrediction) != 0;
    param.localEnabled = false;
    param.switchEnabled = m_config->getConfig(configSwitchEnable) != 0;
    param.predictionSwitch12 = m_config->getConfig(configPrediction12) != 0;
    param.startTimeMs = now;
    param.kind = 1;
    LinkPeerInfo& peer = param.peer;
    peer.deviceKey = m_deviceKey;
    peer.clientId = m_currentResult.clientId;
    peer.p2pId = m_p2pid;
    peer.devUser = m_devUser;
    peer.devPassword = m_devPassword;
    peer.randSalt = m_randSalt;
    peer.devVersion = m_peerVersion;
    peer.devSVersion = m_currentResult.peerSVersion;
    peer.localPort = m_localPort;
    peer.remotePort = m_remotePort;
    peer.portOption = m_portOption;
    peer.option24 = m_config->getConfig(configTransType) != 0;
    param.startTimeText = localTimeText();

    m_secondTryLink = Memory::SharedPtr<CLinkThroughClient>(new CLinkThroughClient(param));
    SIG_LOG(4, "%p try second p2p,peer version:%s,sVersion:%s,clientid:%s,link through:%p\n", static_cast<void*>(this),
            m_peerVersion.c_str(), m_currentResult.peerSVersion.c_str(), m_currentResult.clientId.c_str(),
            static_cast<void*>(m_secondTryLink.get()));
    m_iceCheckStartTime = now;
    setSwitchState(switchStateIceCheck);
}

void CProxyChannelClient::queryLinkState(uint64_t now)
{
    (void)now;
    const int state = getSwitchState();
    if ((state != switchStateLinkReady && state != switchStateIceCheck) || !m_secondTryLink) return;
    const LinkThroughResultSet set = m_secondTryLink->getResult();
    const LinkThroughResult& p2p = set.results[linkThroughP2P];
    const int p2pState = set.states[linkThroughP2P];
    if (p2pState == linkKindFailed) {
        ++m_switchTries;
        SIG_LOG(4, "%p Second Try P2P fail, localPort:%d,link through:%p\n", static_cast<void*>(this), p2p.localPort,
                static_cast<void*>(m_secondTryLink.get()));
        setSwitchState(switchStateInit);
        m_traversalInfo.update(p2p, m_linkType);
        m_secondTryLink.reset();
        return;
    }
    if (p2pState != linkKindSuccess) return;

    setSwitchState(switchStateLinkReady);
    SIG_LOG(4, "%p ice success, begin to link switch,link through:%p\n", static_cast<void*>(this),
            static_cast<void*>(m_secondTryLink.get()));
    const bool nolt = p2p.transType == transTypeNolt;
    const int mtu =
        m_config->getConfig(configMtu, isSVersionSupport(m_currentResult.peerSVersion, m_currentResult.transType));
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, m_config->getConfig(configChannelFirst),
                           m_config->getConfig(nolt ? configNoltSendBuffer : configSendBuffer),
                           m_config->getConfig(nolt ? configNoltRecvBuffer : configRecvBuffer),
                           ChannelReadable::fromMember<&CProxyChannelClient::mainChannelRead>(this), &p2p.connInfo,
                           p2p.socket, p2p.deviceKey.c_str(), linkThroughP2P, mtu, p2p.transType, p2p.pid.c_str(),
                           m_currentResult.peerSVersion, 0, true, 0);
    if (channel) channel->setWritable(channelWritable());
    SIG_LOG(4, "%p create switch p2pChannel[%p], channelId:%u, localPort:%d, setMtu:%d\n", static_cast<void*>(this),
            static_cast<void*>(channel.get()), channel ? channel->getChannelId() : 0u, m_localPort, mtu);
    // In place before it connects: its first readable event finds it.
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, false);
        m_switchChannel = channel;
    }
    if (!channel || !channel->connect()) {
        SIG_LOG(1, "%p switch channel connect failed.\n", static_cast<void*>(this));
        retire(takeOut(m_mainLock, m_switchChannel), false);
        setSwitchState(switchStateInit);
        m_secondTryLink.reset();
        return;
    }
    m_pauseAckValue = 0;
    m_switchResult = p2p;
    setSwitchState(switchStateChannelReady);
    m_traversalInfo.update(p2p, linkThroughP2P);
    m_secondTryLink.reset();
}

void CProxyChannelClient::procLinkSwitch(uint64_t now)
{
    const int state = getSwitchState();
    switch (state) {
    case switchStateInit:
        return;
    case switchStateLinkReady:
    case switchStateIceCheck:
    case switchStatePause:
    case switchStateResume:
    case switchStateResumeAckTimeout:
        procLinkSwitchException(now, state);
        return;
    case switchStateChannelReady:
        // Local sockets are no longer read until the tunnel resumes. The
        // state is set before the Pause goes out: its answer may come at once.
        removePoolTask();
        m_pauseTime = now;
        setSwitchState(switchStatePause);
        sendPause();
        SIG_LOG(4, "%p set switch state to switchStatePause\n", static_cast<void*>(this));
        return;
    case switchStatePauseAck: {
        if (procLinkSwitchException(now, state)) return;
        const uint64_t pausedAt = m_pauseTime;
        m_pauseTime = now;
        if (!moveSwitchState(m_switchLock, m_switchState, switchStatePauseAck, switchStateResume)) return;
        if (sendResume(m_pauseAckValue)) {
            SIG_LOG(4, "%p set switch state switchStateResume\n", static_cast<void*>(this));
            return;
        }
        // Not sent: the next tick tries again, still timed from the pause.
        m_pauseTime = pausedAt;
        moveSwitchState(m_switchLock, m_switchState, switchStateResume, switchStatePauseAck);
        return;
    }
    case switchStateRelayResumed:
        SIG_LOG(2, "%p resume channel to relay.\n", static_cast<void*>(this));
        resumeRelay();
        setSwitchState(switchStateInit);
        return;
    case switchStateP2PResumed: {
        setLinkType(linkThroughP2P);
        switchChannel();
        setSwitchState(switchStateInit);
        CReportOperation report;
        report.op = "switch";
        report.errCode = 20100;
        report.errInfo = "link switch to p2p";
        report.linkType = linkThroughP2P;
        report.did = reportDid();
        report.p2pid = m_p2pid;
        report.report();
        SIG_LOG(4, "%p link switch success.\n", static_cast<void*>(this));
        return;
    }
    default:
        SIG_LOG(1, "%p error link switch state[%d]\n", static_cast<void*>(this), state);
        return;
    }
}

bool CProxyChannelClient::procLinkSwitchException(uint64_t now, int state)
{
    switch (state) {
    case switchStateLinkReady:
    case switchStateIceCheck: {
        if (now <= m_iceCheckStartTime + kIceCheckTimeoutMs) return false;
        SIG_LOG(1, "%p ice check timeout, set switch state to switchStateInit.\n", static_cast<void*>(this));
        reportSecondTryResult(linkErrIceFail);
        m_secondTryLink.reset();
        retire(takeOut(m_mainLock, m_switchChannel), false);
        setSwitchState(switchStateInit);
        ++m_switchTries;
        return true;
    }
    case switchStatePause:
        if (now <= m_pauseTime + kSwitchAnswerTimeoutMs) return false;
        SIG_LOG(1, "%p recv touTypePauseAck timeout, set state to Disconnect.\n", static_cast<void*>(this));
        disconnectWithReason(proxyReasonPauseAckTimeout);
        return true;
    case switchStatePauseAck:
    case switchStateResume:
        if (now <= m_pauseTime + kSwitchAnswerTimeoutMs) return false;
        if (state == switchStatePauseAck)
            SIG_LOG(2, "%p send touTypeResume timeout, set switch state to switchStateResumeAckTimeout.\n",
                    static_cast<void*>(this));
        else
            SIG_LOG(2,
                    "%p recv touTypeResumeAck in p2p channel timeout, set switch state to "
                    "linkSwitchStateSwitchResumeTimeout.\n",
                    static_cast<void*>(this));
        // The P2P leg may have answered meanwhile; then it has won.
        if (!moveSwitchState(m_switchLock, m_switchState, state, switchStateResumeAckTimeout)) return true;
        m_relayResumeTime = now;
        CProxyChannel::sendResume(m_pauseAckValue);
        ++m_switchTries;
        return true;
    case switchStateResumeAckTimeout:
        if (now <= m_relayResumeTime + kSwitchAnswerTimeoutMs) return false;
        SIG_LOG(1, "%p recv touTypeResumeAck in relay channel timeout, set state to disconnect.\n",
                static_cast<void*>(this));
        disconnectWithReason(proxyReasonResumeAckTimeout);
        return true;
    default:
        return false;
    }
}

// A switch channel that broke. Before the relay is paused the switch just
// ends. Once it is paused (states 4 to 6, and 9 before the driver took the
// new channel) the tunnel falls back to the relay as on a time-out, so its
// local sockets are read again or, when the device already left the relay,
// it ends on the relay's silence. In states 7 and 8 the fall-back runs.
void CProxyChannelClient::dropBrokenSwitchChannel(uint64_t now)
{
    retire(takeOut(m_mainLock, m_switchChannel), false);
    for (;;) {
        const int state = getSwitchState();
        if (state == switchStateResumeAckTimeout || state == switchStateRelayResumed) return;
        const bool paused = (state >= switchStatePause && state <= switchStateResume) || state == switchStateP2PResumed;
        if (!moveSwitchState(m_switchLock, m_switchState, state, paused ? switchStateResumeAckTimeout : switchStateInit))
            continue;  // an answer moved it meanwhile
        if (!paused) return;
        SIG_LOG(2, "%p switch channel broken in switch state[%d], resume on the relay.\n", static_cast<void*>(this),
                state);
        m_relayResumeTime = now;
        CProxyChannel::sendResume(m_pauseAckValue);
        ++m_switchTries;
        return;
    }
}

void CProxyChannelClient::switchChannel()
{
    P2PChannelPtr relay;
    uint32_t mainId = 0;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, false);
        relay.swap(m_mainChannel);
        m_mainChannel.swap(m_switchChannel);
        if (m_mainChannel) mainId = m_mainChannel->getChannelId();
    }
    retire(relay, true);
    m_currentResult = m_switchResult;
    m_switchResult = LinkThroughResult();
    sendResumeSuccess();

    if (isSVersionSupport(m_currentResult.peerSVersion, m_currentResult.transType)) {
        setSubChannelMode(true);
        int result = 0;
        {
            Infra::CReadWriteMutexGuard guard(m_subLock, false);
            for (auto& entry : m_subChannels) result |= entry.second.channel->linkMigration(m_currentResult.connInfo);
        }
        SIG_LOG(3, "this:%p, linkMigration ret:%d, channelId:%u, fd:%d, remoteport:%d\n", static_cast<void*>(this),
                result, mainId, m_currentResult.connInfo.fd, m_currentResult.connInfo.remote.port);
    } else {
        Infra::CMutexGuard guard(m_sessionLock);
        for (auto& entry : m_sessions) entry.second->setChannelId(mainId);
    }
    addPoolTask();
}

void CProxyChannelClient::resumeRelay()
{
    retire(takeOut(m_mainLock, m_switchChannel), true);
    sendResumeSuccess();
    addPoolTask();
}

bool CProxyChannelClient::replaceLink(const Memory::SharedPtr<CLinkThroughClient>& link)
{
    if (getState() != proxyChannelStateConnSuccess) return false;
    if (getSwitchState() < switchStateChannelReady) {
        SIG_LOG(4, "%p replace LinkThroughClient from[%p] to [%p]\n", static_cast<void*>(this),
                static_cast<void*>(m_secondTryLink.get()), static_cast<void*>(link.get()));
        m_secondTryLink = link;
        setSwitchState(switchStateLinkReady);
        return true;
    }
    SIG_LOG(4, "Channel Switching[%p]\n", static_cast<void*>(link.get()));
    return true;
}

void CProxyChannelClient::reportSecondTryResult(int errorCode)
{
    if (!m_secondTryLink) return;
    LinkThroughResultSet set = m_secondTryLink->getResult();
    set.results[linkThroughP2P].error = errorCode;
    m_traversalInfo.update(set.results[linkThroughP2P], m_linkType);
}

}  // namespace Tou
}  // namespace Vornex
