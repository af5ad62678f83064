// The proxy client's once-a-second pass over its tunnels. A tunnel that
// ended leaves its port at once (the port reads as ended and can be mapped
// again) and joins the login's draining tunnels while its sessions still
// hand their local ends what they hold; a draining tunnel goes once none
// does (each session's stream then ends with a FIN when the device ended it,
// else with a reset).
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

// The ended tunnels of a login that still hand over what they hold, each
// once, apart from any port.
typedef std::vector<ProxyChannelClientPtr> DrainingTunnels;

struct TunnelPass {
    // Each port whose tunnel ended, with that tunnel: it left the port.
    std::vector<ReleasedTunnel> portsLeft;
    // Tunnels that handed over all they held (or never held anything):
    // the caller lets them go after its lock.
    std::vector<ProxyChannelClientPtr> released;
};

// The caller holds the lock of both containers and lets the released
// tunnels go after it (their destructors stop channel threads). A tunnel
// mapped to several ports is checked once per port, as before, and leaves
// every port it ended on; it drains once.
TunnelPass checkTunnels(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, DrainingTunnels& draining,
                        uint64_t nowMs);

// The port is unmapped (deletePort, mapped again): its tunnel leaves it.
// Unless another port still holds it, the tunnel ends (when it has not) and
// joins the draining ones while its sessions hold bytes for their local ends,
// else it is returned for the caller to let go after its lock. Never cuts a
// draining session.
ProxyChannelClientPtr unmapTunnel(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, DrainingTunnels& draining,
                                  uint16_t localPort, uint64_t nowMs);

// Every tunnel's heartbeat: each port's (once per port, as before) and each
// draining one's.
void heartbeatTunnels(std::map<uint16_t, ProxyChannelClientPtr>& tunnels, DrainingTunnels& draining);

}  // namespace Tou
}  // namespace Vornex
