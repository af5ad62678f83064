#include "Proxy/TunnelChecks.h"

namespace Vornex {
namespace Tou {

std::vector<ReleasedTunnel> checkTunnels(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, uint64_t nowMs)
{
    std::vector<ReleasedTunnel> released;
    for (auto it = tunnels.begin(); it != tunnels.end();) {
        if (it->second->check(nowMs)) {
            ++it;
            continue;
        }
        released.push_back(ReleasedTunnel{it->first, it->second});
        it = tunnels.erase(it);
    }
    return released;
}

}  // namespace Tou
}  // namespace Vornex
