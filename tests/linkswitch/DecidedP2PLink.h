#pragma once
// A P2P try whose outcome the test decides: a kind-1 link client, as the
// proxy client hands a port's first P2P try to its tunnel, against a server
// record that leads nowhere (its login and P2P request go unanswered); the
// test reports its success on a loopback path of its choosing, or its failure.
#include <cstring>
#include <string>

#include "Net/LinkClock.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/SignalExchange.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyP2PClient.h"
#include "Client/LinkThroughClientImpl.h"

namespace switchlab {

using namespace Vornex::Tou;
using Vornex::Memory::SharedPtr;

// A server that never answers (port 9 on loopback).
inline P2PServerInfo nowhereServer() {
  P2PServerInfo server;
  server.svrAddr = "127.0.0.1";
  server.svrPort = 9;
  server.username = "admin";
  server.svrPassword = "admin";
  server.clienType = "test";
  return server;
}

inline SharedPtr<CLinkThroughClient> decidedP2PLink(const std::string& deviceKey, const std::string& p2pId) {
  const P2PServerInfo server = nowhereServer();
  LinkRetryParam param;
  param.p2pClient = SharedPtr<CProxyP2PClient>(new CProxyP2PClient(1));
  param.p2pClient->start(server);
  param.serverInfo = server;
  param.startTimeMs = linkNowMs();
  param.kind = 1;
  param.peer.deviceKey = deviceKey;
  param.peer.p2pId = p2pId;
  return SharedPtr<CLinkThroughClient>(new CLinkThroughClient(param));
}

// The P2P success on the path from `socket` (bound to 127.0.0.1:localPort)
// to 127.0.0.1:remotePort; `result` names the device, versions and transport.
inline void reportP2PSuccess(const SharedPtr<CLinkThroughClient>& link, LinkThroughResult result,
                             const SocketPtr& socket, uint16_t localPort, uint16_t remotePort) {
  result.socket = socket;
  result.connInfo.fd = socket->getFd();
  std::strcpy(result.connInfo.local.ip, "127.0.0.1");
  result.connInfo.local.port = localPort;
  std::strcpy(result.connInfo.remote.ip, "127.0.0.1");
  result.connInfo.remote.port = remotePort;
  link->getImpl()->onLinkThroughNotify(linkKindSuccess, &result, linkThroughP2P);
}

}  // namespace switchlab
