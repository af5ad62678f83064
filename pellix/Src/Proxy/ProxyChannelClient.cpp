// Construction and destruction of the channel client, its switch-channel
// senders and its traversal and operation reports.
#include <vector>

#include "Client/P2PTraversalInfoHandler.h"
#include "Client/ReportRecords.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/VersionCompare.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/TouFrame.h"

namespace Vornex {
namespace Tou {

// The base gets onSessionsWritable as a lambda over this because its read task may already run on
// the pool while this object is being built, when a virtual call would not reach this class. The
// device key fills both m_deviceKey and m_deviceId.
CProxyChannelClient::CProxyChannelClient(const LinkThroughResult& result, int linkKind, const P2PServerInfo& server,
                                         const Memory::SharedPtr<CProxyClientConfig>& config,
                                         const TraversalCallback& traversalCallback,
                                         const TraversalExCallback& traversalExCallback,
                                         const TickWake& tickWake)
    : CProxyChannel([this](const std::vector<ProxySessionPtr>& sessions) { onSessionsWritable(sessions); },
                    tickWake),
      m_config(config),
      m_traversalInfo(traversalCallback, traversalExCallback),
      m_server(server),
      m_portOption(result.portOption),
      m_deviceKey(result.deviceKey),
      m_deviceId(result.deviceKey),
      m_localPort(static_cast<uint16_t>(result.localPort)),
      m_devUser(result.devUser),
      m_devPassword(result.devPassword),
      m_randSalt(result.randSalt),
      m_peerVersion(result.peerVersion),
      m_currentResult(result)
{
    setLinkType(linkKind);
    // The transport type picks the option pair for the send and receive buffers: a nolt link has
    // sizes of its own, every other transport shares the general ones.
    const bool nolt = result.transType == transTypeNolt;
    P2PChannelPtr main;
    // The channel keeps a readable callback bound to this object, so the destructor must stop the
    // channel's receive side before the members that mainChannelRead uses go away.
    CP2pChannelMng::create(main, m_config->getConfig(configChannelFirst),
                           m_config->getConfig(nolt ? configNoltSendBuffer : configSendBuffer),
                           m_config->getConfig(nolt ? configNoltRecvBuffer : configRecvBuffer),
                           ChannelReadable::fromMember<&CProxyChannelClient::mainChannelRead>(this), &result.connInfo,
                           result.socket, result.deviceKey.c_str(), linkKind,
                           m_config->getConfig(configMtu, subChannelModeOf(result)), result.transType,
                           result.pid.c_str(), result.peerSVersion, 0, true, 0);
    // When a full channel has room again it wakes the read task, so sessions that filled it go on
    // without waiting for the next period.
    if (main) main->setWritable(channelWritable());
    // Both flags are set before the check for a missing channel, so they hold real values on
    // either path; reportTraversalInfo uses them to tell whether a relay link may still change.
    m_relaySwitchSupported = isSupportRelaySwitch(m_peerVersion);
    m_tcpRelaySwitchSupported = isSupportTcpRelaySwitch(m_peerVersion);
    m_option19AtConstruction = m_config->getConfig(configP2pEnable) != 0;
    if (!main) {
        // Nothing to carry the tunnel: the proxy client drops it at its next check.
        SIG_LOG(1, "%p create p2pChannel failed, type:%d, localPort:%d\n", static_cast<void*>(this), linkKind,
                m_localPort);
        disconnectWithReason(proxyReasonChannelException);
        return;
    }
    // Stored before connect, so getMainChannel already answers with this channel while the
    // connection is being made.
    setMainChannel(main);
    SIG_LOG(4, "%p create p2pChannel[%p], channelId:%u, type:%d, localPort:%d, setMtu:%d\n", static_cast<void*>(this),
            static_cast<void*>(main.get()), main->getChannelId(), linkKind, m_localPort,
            m_config->getConfig(configMtu, subChannelModeOf(result)));
    main->connect();
    m_createTime = linkNowMs();
}

CProxyChannelClient::~CProxyChannelClient()
{
    SIG_LOG(4, "~~CProxyChannelClient [%p]\n", static_cast<void*>(this));
    // Off the pool before this part goes: a pass hands writable sessions to
    // this class.
    removePoolTask();
    setState(proxyChannelStateDisconnect);
    // After this no channel thread calls mainChannelRead any more.
    std::vector<P2PChannelPtr> channels;
    {
        // The references are copied under the read lock and used after it is released. The
        // sub-channel lock is taken in a block of its own, since no two channel locks may be held
        // together.
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (m_mainChannel) channels.push_back(m_mainChannel);
        if (m_switchChannel) channels.push_back(m_switchChannel);
    }
    {
        Infra::CReadWriteMutexGuard guard(m_subLock, true);
        for (auto& entry : m_subChannels) channels.push_back(entry.second.channel);
    }
    // Called with no channel lock held, because a channel thread still inside mainChannelRead may
    // need one of them to finish.
    for (P2PChannelPtr& channel : channels) channel->stopRecvTimer();
    channels.clear();
    // Has to come before the base destructor, which drops the sub channels: what they still hold
    // decides which local connections are reset.
    resetSessionsOwedSubChannelData();
    if (m_natInfoRequested) {
        // Once removeRequest returns onNatInfo never runs.
        if (CMultiStunClient* prober = CMultiStunClient::instance())
            prober->removeRequest(NatInfoRequest::fromMember<&CProxyChannelClient::onNatInfo>(this));
    }
    P2PChannelPtr switchChannel;
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, false);
        // The member is emptied under the write lock and the channel is removed through the local
        // reference, outside the lock.
        switchChannel = m_switchChannel;
        m_switchChannel.reset();
    }
    if (switchChannel) CP2pChannelMng::removeChannel(switchChannel);
    m_secondTryLink.reset();
    m_config.reset();
    // Covers a tunnel that ends before its link was final: with option 19 set, reportTraversalInfo
    // had held the extended report back until then.
    m_traversalInfo.reportTraversalInfoEx();
}

bool CProxyChannelClient::subChannelModeOf(const LinkThroughResult& result) const
{
    return isSVersionSupport(result.peerSVersion, result.transType);
}

std::string CProxyChannelClient::reportDid() const
{
    // Reports carry the MD5 text of the device id in place of the id itself.
    return calcMd5Str(m_deviceId.data(), m_deviceId.size());
}

void CProxyChannelClient::updateTraversalInfo(const LinkThroughResult& result, int linkKind)
{
    m_traversalInfo.update(result, linkKind);
}

void CProxyChannelClient::reportTraversalInfo()
{
    P2PChannelPtr main = getMainChannel();
    // Without a main channel the kind is -1, which also fails the range check below and is logged
    // as unknown.
    int kind = main ? main->getLinkType() : -1;
    if (kind < linkThroughLocal || kind > linkThroughTcpRelay) {
        SIG_LOG(2, "unknown link type:%d\n", kind);
        kind = -1;
    }
    // A relay tunnel that may still switch reports once its one attempt has
    // ended.
    const bool final = m_switchTries == 1 || kind == linkThroughLocal || kind == linkThroughP2P ||
                       (kind == linkThroughRelay && !m_relaySwitchSupported) ||
                       (kind == linkThroughTcpRelay && !m_tcpRelaySwitchSupported);
    // For example, a relay link whose device supports the switch, with no try made yet, is not
    // final: the plain report waits, and the extended one goes out now only if option 19 was 0 at
    // construction.
    if (final) m_traversalInfo.reportTraversalInfo();
    if (final || !m_option19AtConstruction) m_traversalInfo.reportTraversalInfoEx();
}

void CProxyChannelClient::reportOperation(int errCode, const std::string& errInfo, bool withStartTime, int linkType)
{
    CReportOperation report;
    report.op = "p2p";
    report.errCode = errCode;
    report.errInfo = errInfo;
    report.linkType = linkType;
    report.did = reportDid();
    report.p2pid = m_p2pid;
    // Without withStartTime the record keeps its own default start time.
    if (withStartTime) report.startTimeMs = m_linkStartTime;
    report.report();
}

// A missing channel, an invalid packet and a channel not yet connected all give
// kSwitchSendNoChannel. It is INT_MIN, so it stays distinct from the -1 a channel answers.
int CProxyChannelClient::sendOnSwitchChannel(Memory::CPacket packet)
{
    // Only the driver thread replaces the switch channel, and only it sends here.
    if (!m_switchChannel || !packet.valid() || m_switchChannel->getState() != ptcpChannelStateConnSuccess)
        return kSwitchSendNoChannel;
    const int rc = m_switchChannel->send(packet);
    if (rc == -1) SIG_LOG(1, "send ret == -1, error!!!!\n");
    return rc;
}

namespace {

// A send the channel answered other than with 0 counts as sent: a refusal is
// the channel's own answer, and the switch goes on from it.
bool countsAsSent(int rc) { return rc != CProxyChannelClient::kSwitchSendNoChannel && rc != 0; }

}  // namespace

// A result of -1 therefore gives true, while 0 and kSwitchSendNoChannel give false.
bool CProxyChannelClient::sendDataInSwitchChannel(Memory::CPacket packet)
{
    return countsAsSent(sendOnSwitchChannel(packet));
}

bool CProxyChannelClient::sendKeepAlive()
{
    SIG_LOG(2, "%p send keep alive.\n", static_cast<void*>(this));
    // The send below would fail without a channel too; testing here only gives that case its own
    // log line.
    if (!m_switchChannel) {
        SIG_LOG(1, "%p switch channel is close.\n", static_cast<void*>(this));
        return false;
    }
    if (sendDataInSwitchChannel(touBuildBare(touTypeKeepAlive))) return true;
    SIG_LOG(1, "%p call sendDataInSwitchChannel failed.\n", static_cast<void*>(this));
    return false;
}

bool CProxyChannelClient::sendResume(uint32_t value)
{
    const int rc = sendOnSwitchChannel(touBuildResume(value));
    // Kept before the result is reduced to a bool: a refused Resume also returns true, and only
    // lastResumeSend tells it from one the channel took.
    m_lastResumeSend = rc;
    // kSwitchSendNoChannel is negative as well, so it has to be excluded by name to keep a missing
    // channel from being logged as a refusal.
    if (rc < 0 && rc != kSwitchSendNoChannel)
        SIG_LOG(1, "%p touTypeResume refused by the switch channel[%d].\n", static_cast<void*>(this), rc);
    if (countsAsSent(rc)) return true;
    SIG_LOG(2, "%p send touTypeResume failed.\n", static_cast<void*>(this));
    return false;
}

}  // namespace Tou
}  // namespace Vornex
