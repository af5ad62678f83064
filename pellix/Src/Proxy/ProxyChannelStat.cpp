// The tunnel's channel statistics: the main channel's, with its sub
// channels' merged in.
#include <algorithm>
#include <vector>

#include "Proxy/ProxyChannel.h"

namespace Vornex {
namespace Tou {

namespace {

// Peaks take the larger value, amounts add up; retransTotal and transType
// stay the main channel's.
void mergeSubChannel(CReportStat& into, const CReportStat& sub)
{
    // With 300 in the main channel's sendRate and 500 in a sub channel's, the merged value is 500,
    // not 800.
    into.bandWidth = std::max(into.bandWidth, sub.bandWidth);
    into.rtt = std::max(into.rtt, sub.rtt);
    into.congestWnd = std::max(into.congestWnd, sub.congestWnd);
    into.peerWnd = std::max(into.peerWnd, sub.peerWnd);
    into.rto = std::max(into.rto, sub.rto);
    into.delayTime = std::max(into.delayTime, sub.delayTime);
    into.liveTime = std::max(into.liveTime, sub.liveTime);
    into.sendRate = std::max(into.sendRate, sub.sendRate);
    into.recvRate = std::max(into.recvRate, sub.recvRate);
    into.lostRate = std::max(into.lostRate, sub.lostRate);
    into.avgSendRate = std::max(into.avgSendRate, sub.avgSendRate);
    into.avgRecvRate = std::max(into.avgRecvRate, sub.avgRecvRate);
    into.recvLostRate = std::max(into.recvLostRate, sub.recvLostRate);
    into.recvBandWidth = std::max(into.recvBandWidth, sub.recvBandWidth);
    into.flightData = std::max(into.flightData, sub.flightData);
    // These are sums over the channels: unackSize values of 10, 20 and 5 give 35 once both sub
    // channels are merged.
    into.leftCvdBuf += sub.leftCvdBuf;
    into.unackSize += sub.unackSize;
    into.leftSndBuf += sub.leftSndBuf;
    into.sendLoss += sub.sendLoss;
}

}  // namespace

// Fills out from the main channel first and then folds the sub channels in one by one. Without a
// main channel it returns with out untouched, so the caller has to initialise it.
void CProxyChannel::getStat(CReportStat& out)
{
    {
        Infra::CReadWriteMutexGuard guard(m_mainLock, true);
        if (!m_mainChannel) return;
        m_mainChannel->getChannelStat(out);
    }
    // Set after getChannelStat, so the tunnel's own link type is the one that stays; the merge
    // leaves it alone. The main lock is already released here, so this method does not hold both
    // channel locks at once.
    out.linkType = m_linkType;
    if (!m_subChannelMode) return;
    Infra::CReadWriteMutexGuard guard(m_subLock, true);
    for (auto& entry : m_subChannels) {
        // A new object for each sub channel, so that no figure of the previous one can be counted
        // twice in the sums.
        CReportStat sub;
        entry.second.channel->getChannelStat(sub);
        mergeSubChannel(out, sub);
    }
}

}  // namespace Tou
}  // namespace Vornex
