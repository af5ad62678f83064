// The device's nolt sub channels: a Syn that carries the client's mss and
// connId (28 bytes) asks for one. The device opens it on the tunnel's path
// without a handshake, completes it at once with the client's connId and
// answers a "CONN" that carries its own mss and connId, with which the
// client completes its end.
#include "SimTunnelDevice.h"

#include "P2PSDK/LinkRecords.h"

namespace sim {

Vornex::Tou::P2PChannelPtr SimTunnelDevice::openSubChannel(uint32_t session, const SimSyn& syn,
                                                           std::string& answer) {
  using namespace Vornex::Tou;
  const int size = m_config.bufferBytes;
  P2PChannelPtr sub;
  CP2pChannelMng::create(sub, 0, size, size, m_wake->readable(), &m_path, m_socket, "sim@device", linkThroughP2P,
                         m_config.noltSize, transTypeNolt, "sim", "1.0.0", static_cast<int>(session), false,
                         syn.priority);
  if (!sub) return P2PChannelPtr();
  watchChannel(*sub);
  const ChannelHandshakeInfo client{static_cast<int32_t>(syn.mss), static_cast<int32_t>(syn.connId),
                                    static_cast<int32_t>(session)};
  if (!sub->connect() || sub->getFd() < 0 || sub->setHandshakeInfo(client) < 0) {
    releaseChannel(sub);
    return P2PChannelPtr();
  }
  // Its own mss: the size its channel was made with, as the client sends its own.
  answer = simTouConnWithHandshake(session, static_cast<uint32_t>(m_config.noltSize),
                                   static_cast<uint32_t>(sub->getFd()));
  return sub;
}

void SimTunnelDevice::movePath(const Vornex::DAZEzaruz::ConnInfo& path, const Vornex::Tou::SocketPtr& socket) {
  m_path = path;
  m_socket = socket;
  int moved = 0;
  int failed = 0;
  auto migrate = [&](const Vornex::Tou::P2PChannelPtr& sub) {
    if (!sub) return;
    if (sub->linkMigration(path) < 0)
      ++failed;
    else
      ++moved;
  };
  for (auto& entry : m_sessions) migrate(entry.second.sub);
  if (moved + failed > 0)
    m_sink("sub channels moved " + std::to_string(moved) + " failed " + std::to_string(failed));
}

void SimTunnelDevice::releaseChannel(const Vornex::Tou::P2PChannelPtr& channel) {
  if (!channel) return;
  channel->stopRecvTimer();
  Vornex::Tou::CP2pChannelMng::removeChannel(channel);
}

}  // namespace sim
