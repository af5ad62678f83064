// The proxy client's once-a-second pass over its tunnels: every tunnel's
// check runs, and each one it says is done leaves the map. A tunnel that
// ended stays while its sessions still hand their local ends what they hold.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Proxy/ProxyChannelClient.h"

namespace Vornex {
namespace Tou {

struct ReleasedTunnel {
    uint16_t localPort;
    ProxyChannelClientPtr tunnel;
};

// The caller holds the map's lock and lets the released tunnels go after
// it (their destructors stop channel threads). A tunnel mapped to several
// ports is checked, and leaves, once per port, as before.
std::vector<ReleasedTunnel> checkTunnels(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, uint64_t nowMs);

}  // namespace Tou
}  // namespace Vornex
