// A channel client for the targets that drive one: built on a relay link's
// result over a bound loopback UDP socket that leads nowhere (the targets
// hand it the device's messages themselves), with the default options.
#pragma once

#include <cstring>

#include "Net/Address.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"

namespace vxfuzz {

template <class Client>
Client* loopbackChannelClient()
{
    using namespace Vornex::Tou;
    LinkThroughResult result;
    result.socket = SocketPtr(new Vornex::DAZEzaruz::Socket(1));
    Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
    result.socket->bind(local);
    result.connInfo.fd = result.socket->getFd();
    std::strcpy(result.connInfo.local.ip, "127.0.0.1");
    result.connInfo.local.port = local.getPort();
    std::strcpy(result.connInfo.remote.ip, "127.0.0.1");
    result.connInfo.remote.port = local.getPort();
    result.deviceKey = "fuzz@device";
    P2PServerInfo server;
    Vornex::Memory::SharedPtr<CProxyClientConfig> config(new CProxyClientConfig());
    return new Client(result, linkThroughRelay, server, config, TraversalCallback(), TraversalExCallback());
}

}  // namespace vxfuzz
