// --p2p-after-relay: the relay answers first and P2P comes as a move, by
// construction. A client's relay link waits for the version and Policy that
// the answer to its P2P try carries, so that answer goes at once; what waits
// is the device's punch, until a relay tunnel of the same client (by
// ClientIP) has carried a session. The client made its tunnel on the relay
// before that session, and its P2P link cannot succeed before the device
// punches, so the P2P success always finds the relay tunnel running. The
// client's checks for the try wait meanwhile on the lab's link clock, which
// the device stops as it answers the try. A punch held longer than the
// client's link budget on that clock is dropped (SimHeldPunches.h).
#include "SimP2PDevice.h"

#include <mutex>
#include <string>

#include "Net/LinkClock.h"

namespace sim {

namespace {

std::string ipOf(const std::string& address) { return address.substr(0, address.rfind(':')); }

}  // namespace

bool SimP2PDevice::holdPunchForRelay(const Session& session, const std::string& clientKey,
                                     const std::string& clientIp) {
  {
    std::lock_guard<std::mutex> guard(relayLock_);
    if (relayTunnelsCarrying_.count(clientIp) != 0) return false;
  }
  punchesHeldForRelay_.hold(clientKey, clientIp, session, Vornex::Tou::linkNowMs());
  say("p2p try of " + clientIp + " answered; its punch held until its relay tunnel carries a session");
  return true;
}

void SimP2PDevice::runPunchesHeldForRelay() {
  punchesHeldForRelay_.sweep(
      Vornex::Tou::linkNowMs(),
      [this](const std::string& clientIp) {
        std::lock_guard<std::mutex> guard(relayLock_);
        return relayTunnelsCarrying_.count(clientIp) != 0;
      },
      [this](const std::string& clientKey, const std::string& clientIp, const Session& session) {
        say("held punch of " + clientIp + " goes: its relay tunnel carried a session");
        startPunch(session, clientKey);
      },
      [this](const std::string& clientIp) {
        say("the punch held for " + clientIp + " is dropped: no relay tunnel of it carried a session within " +
            std::to_string(punchesHeldForRelay_.limitMs()) + " ms of the link clock");
      });
}

void SimP2PDevice::relayTunnelCarried(const std::string& relayClient) {
  // Said before the count shows it, so the log tells the order as it was.
  say("the relay tunnel of " + relayClient + " carried its first session");
  std::lock_guard<std::mutex> guard(relayLock_);
  ++relayTunnelsCarrying_[ipOf(relayClient)];
}

void SimP2PDevice::relayTunnelEnded(const std::string& relayClient) {
  std::lock_guard<std::mutex> guard(relayLock_);
  auto carrying = relayTunnelsCarrying_.find(ipOf(relayClient));
  if (carrying != relayTunnelsCarrying_.end() && --carrying->second == 0) relayTunnelsCarrying_.erase(carrying);
}

}  // namespace sim
