/*
 * Moves tunnels from their ports to the draining list or into the caller's hands, guided by what
 * check returns and by the tunnel's state. Tunnels are compared by object, since one may sit under
 * several ports, and one starts to drain only when no port maps it. Finished tunnels are returned
 * rather than dropped here, so the caller decides when its reference goes.
 */
#include "Proxy/TunnelChecks.h"

#include <algorithm>

namespace Vornex {
namespace Tou {

namespace {

bool drains(const DrainingTunnels& draining, const ProxyChannelClientPtr& tunnel)
{
    return std::any_of(draining.begin(), draining.end(),
                       [&](const ProxyChannelClientPtr& t) { return t.get() == tunnel.get(); });
}

bool mapped(const std::map<uint16_t, ProxyChannelClientPtr>& tunnels, const ProxyChannelClientPtr& tunnel)
{
    return std::any_of(tunnels.begin(), tunnels.end(),
                       [&](const std::pair<const uint16_t, ProxyChannelClientPtr>& e) { return e.second.get() == tunnel.get(); });
}

// A tunnel that left its last port: drains while it holds, else goes.
void leaveLastPort(const ProxyChannelClientPtr& tunnel, bool holds, DrainingTunnels& draining,
                   std::vector<ProxyChannelClientPtr>& released)
{
    // A tunnel that ended on two ports in one pass arrives here twice; the second call must not
    // list it again.
    if (drains(draining, tunnel)) return;
    if (holds)
        draining.push_back(tunnel);
    else
        released.push_back(tunnel);
}

}  // namespace

TunnelPass checkTunnels(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, DrainingTunnels& draining,
                        uint64_t nowMs)
{
    TunnelPass pass;
    // The draining ones first: one that joins below has just been checked.
    for (auto it = draining.begin(); it != draining.end();) {
        if ((*it)->check(nowMs)) {
            ++it;
            continue;
        }
        // Copied before the erase, so the tunnel is not destroyed inside the loop.
        pass.released.push_back(*it);
        it = draining.erase(it);
    }
    // Where these tunnels go is settled after the loop, because only the finished map shows
    // whether another port still has them.
    std::vector<std::pair<ProxyChannelClientPtr, bool>> left;  // the tunnel, whether it still holds
    for (auto it = tunnels.begin(); it != tunnels.end();) {
        const bool holds = it->second->check(nowMs);
        // A tunnel keeps its port only if it holds and is not disconnected. One that is
        // disconnected but still holds loses the port and drains.
        if (holds && it->second->getState() != proxyChannelStateDisconnect) {
            ++it;
            continue;
        }
        pass.portsLeft.push_back(ReleasedTunnel{it->first, it->second});
        left.emplace_back(it->second, holds);
        it = tunnels.erase(it);
    }
    for (auto& tunnel : left)
        if (!mapped(tunnels, tunnel.first)) leaveLastPort(tunnel.first, tunnel.second, draining, pass.released);
    return pass;
}

ProxyChannelClientPtr unmapTunnel(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, DrainingTunnels& draining,
                                  uint16_t localPort, uint64_t nowMs)
{
    auto it = tunnels.find(localPort);
    if (it == tunnels.end()) return ProxyChannelClientPtr();
    // This copy keeps the tunnel alive once the map entry is erased.
    ProxyChannelClientPtr tunnel = it->second;
    tunnels.erase(it);
    if (mapped(tunnels, tunnel)) return ProxyChannelClientPtr();  // another port still uses it
    // Its sessions' streams end here: each hands its local end what arrived.
    if (tunnel->getState() != proxyChannelStateDisconnect) tunnel->disconnectWithReason(proxyReasonPtcpDisconnect);
    std::vector<ProxyChannelClientPtr> released;
    // check runs after the disconnect, so its answer reflects the ended tunnel. At most one tunnel
    // is added to released, and null tells the caller there is nothing to let go.
    leaveLastPort(tunnel, tunnel->check(nowMs), draining, released);
    return released.empty() ? ProxyChannelClientPtr() : released.front();
}

void heartbeatTunnels(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, DrainingTunnels& draining)
{
    for (auto& entry : tunnels) entry.second->heartbeat();
    for (auto& tunnel : draining) tunnel->heartbeat();
}

}  // namespace Tou
}  // namespace Vornex
