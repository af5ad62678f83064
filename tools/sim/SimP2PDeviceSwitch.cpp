// Switch mode of the device behind NAT (--switch-punch): a relay tunnel runs
// on a socket and thread of its own, so that the serving thread still answers
// the client's later P2P tries and punches for them. The punched channel is
// handed to the running relay tunnel as its P2P leg (SimTunnelSwitch), where
// the client's Resume moves the tunnel's sessions; the leg takes the socket it
// was punched on, and the serving thread goes on from a fresh one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Net/Address.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkRecords.h"
#include "SimP2PDevice.h"
#include "SimTunnelDevice.h"
#include "SimWire.h"

namespace sim {

using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::Socket;

namespace {

// A held punch goes once the relay tunnel has carried this much, so that a
// transfer is under way when the tunnel moves, but at the latest this long
// after the request: the client's own punch gives up 2 s after its answer
// (unless the lab's link clock stands meanwhile: then it waits for the bytes).
constexpr long long kHeldPunchBytes = 64 * 1024;
constexpr uint64_t kHeldPunchLatestMs = 1000;
// A held punch that no relay tunnel came for is dropped after this long.
constexpr uint64_t kHeldPunchLimitMs = 10000;

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

bool SimP2PDevice::punchNow(const Session& session, const std::string& body) {
  // The relay's own road through "p2p-channel" names the agent as PubAddr:
  // no P2P try of the client's.
  std::string pubAddr;
  bodyField(body, "PubAddr", pubAddr);
  if (!pubAddr.empty()) return true;
  const int attempt = ++p2pTries_;
  // With the lab's link clock the client's checks wait as long as we do, so
  // the second try's punch too waits for the transfer: the move then always
  // comes while the transfer runs.
  if (attempt > 1 && !linkClock_) {
    say("p2p try " + std::to_string(attempt) + ": punching");
    return true;
  }
  if (attempt > 1 || config_.switchPunch == "late") {
    heldPunch_.reset(new Session(session));
    heldSinceMs_ = nowMs();
    say("p2p try " + std::to_string(attempt) + ": punch held until the relay tunnel runs");
  } else {
    say("p2p try 1: no punch (the first try is ignored)");
  }
  return false;
}

void SimP2PDevice::stopLinkClockBeforePunchedTry(const std::string& body) {
  std::string pubAddr;
  bodyField(body, "PubAddr", pubAddr);
  if (!linkClock_ || !pubAddr.empty()) return;
  if (!policyAllowsP2p() || !config_.punchP2p) return;
  const bool punched = p2pTries_ + 1 > 1 || config_.switchPunch == "late";
  if (!punched || linkClock_->hasCeiling()) return;
  // The client's checks start after this answer, at the standing time: the
  // lab lets the clock run once it sees them start (long enough for them to
  // send, never to end), so however late the answer is read, they run.
  const uint64_t at = linkClock_->stopWithin(0);
  say("link clock stops at " + std::to_string(at) + " ms for the punched try");
}

void SimP2PDevice::stopLinkClockBeforeCheckedTry(const std::string& body) {
  std::string pubAddr;
  bodyField(body, "PubAddr", pubAddr);
  if (!pubAddr.empty() || !policyAllowsP2p() || !config_.punchP2p) return;
  const uint64_t at = linkClock_->stopWithin(0);
  say("link clock stops at " + std::to_string(at) + " ms for the checks");
}

void SimP2PDevice::runHeldPunch() {
  if (!heldPunch_) return;
  const uint64_t held = nowMs() - heldSinceMs_;
  if (!relayTunnelConnected_) {
    if (held > kHeldPunchLimitMs) {
      say("held punch dropped: no relay tunnel came");
      heldPunch_.reset();
    }
    return;
  }
  const long long carried = relayTunnelBytes_.load();
  // Without the lab's clock the client's checks end 2 s after its answer.
  const bool mayWait = linkClock_ != nullptr || held < kHeldPunchLatestMs;
  if (carried < kHeldPunchBytes && mayWait) return;
  std::unique_ptr<Session> session(std::move(heldPunch_));
  say("the relay tunnel runs (" + std::to_string(carried) + " bytes sent): the held punch goes");
  if (punch(*session, socket_)) say("session ended");
}

void SimP2PDevice::startRelaySession(const std::string& agent, int transType, const std::string& client) {
  if (switchMode() && relayBusy_.exchange(true)) {
    say("relay request not served: a relay tunnel runs");
    return;
  }
  startWorker([this, agent, transType, client](Worker&) { relaySession(agent, transType, client); });
}

void SimP2PDevice::relaySession(const std::string& agent, int transType, const std::string& client) {
  Vornex::Tou::SocketPtr socket(new Socket(1));
  Address local(config_.bindIp.c_str(), 0);
  if (socket->bind(local) != 0) {
    say("cannot bind the relay's own socket");
  } else if (bindAtAgent(&socket, agent)) {
    const size_t colon = agent.rfind(':');
    ConnInfo info;
    std::memset(&info, 0, sizeof info);
    info.fd = socket->getFd();
    std::snprintf(info.remote.ip, sizeof info.remote.ip, "%s", agent.substr(0, colon).c_str());
    info.remote.port = std::atoi(agent.c_str() + colon + 1);
    if (serveChannel(info, transType, &socket, client)) say("relay session ended");
  }
  relayBusy_ = false;
}

bool SimP2PDevice::offerToRelayTunnel(const ConnInfo& info, int transType) {
  std::lock_guard<std::mutex> guard(relayLock_);
  if (relayTunnel_ == nullptr) return false;
  // The leg takes the punched socket for good: its transport fixes the
  // client as the socket's only peer (and undoes that when it ends), so the
  // server's datagrams would no longer reach us there and our registration
  // would race its connect. We go on from a fresh socket.
  Vornex::Tou::SocketPtr handed;
  if (!handOverSocket(handed)) {
    say("punched channel not offered: no other socket for the registration");
    return true;
  }
  // Made for the tunnel that takes it: its callbacks wake that tunnel's loop.
  Vornex::Tou::SocketPtr path;
  Vornex::Tou::P2PChannelPtr channel = makeChannel(info, transType, Vornex::Tou::linkThroughP2P, &handed, path,
                                                       relayTunnel_->wake());
  if (!channel) return true;  // said; nothing to serve
  // nolt closes the descriptor with its channel: never close the number again.
  if (transType == Vornex::Tou::transTypeNolt) handed->setOwnsFd(false);
  relayTunnel_->switcher().offerChannel(channel);
  say("punched channel offered to the relay tunnel");
  return true;
}

}  // namespace sim
