// The relay-to-P2P link switch of CProxyChannelClient. Not built yet: a
// tunnel never starts a switch.
#include "Proxy/ProxyChannelClient.h"

namespace Vornex {
namespace Tou {

bool CProxyChannelClient::replaceLink(const Memory::SharedPtr<CLinkThroughClient>& link)
{
    (void)link;
    return false;
}

void CProxyChannelClient::notifyFirstP2PFinish() {}

void CProxyChannelClient::onNatInfo() {}

void CProxyChannelClient::iceCheck() {}

void CProxyChannelClient::queryLinkState(uint64_t now)
{
    (void)now;
}

void CProxyChannelClient::procLinkSwitch(uint64_t now)
{
    (void)now;
}

bool CProxyChannelClient::procLinkSwitchException(uint64_t now, int state)
{
    (void)now;
    (void)state;
    return false;
}

void CProxyChannelClient::switchChannel() {}

void CProxyChannelClient::resumeRelay() {}

void CProxyChannelClient::reportSecondTryResult(int errorCode)
{
    (void)errorCode;
}

bool CProxyChannelClient::needIceCheck()
{
    return false;
}

void CProxyChannelClient::switchCheck(uint64_t now)
{
    (void)now;
}

void CProxyChannelClient::dropBrokenSwitchChannel(uint64_t now)
{
    (void)now;
}

}  // namespace Tou
}  // namespace Vornex
