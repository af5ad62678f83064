// One P2P link driven on a test clock against an in-process simulated server:
// the login holder, the link, what its three delegates delivered, and a
// namespace with one LAN address (192.168.1.2) that the link offers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client/P2PLinkThroughClient.h"
#include "Net/LinkClock.h"
#include "NetnsHelper.h"
#include "Proxy/ProxyP2PClient.h"
#include "SimServer.h"
#include "../sigexchange/ServerPacedClock.h"

namespace linklab {

using namespace Vornex::Tou;

inline std::atomic<uint64_t>& fakeNow() {
  static std::atomic<uint64_t> now{1000000};
  return now;
}
inline uint64_t fakeClock() { return fakeNow().load(); }

// The vector the library and the simulated device encipher local addresses with.
constexpr const char* kLocalAddrIv = "lAddrVector-0123";

inline LinkPeerInfo defaultPeer() {
  LinkPeerInfo peer;
  peer.deviceKey = "pid@dev1";
  peer.clientId = "uuid-1:80";
  peer.p2pId = "0123456789abcdef0123456789abcdef";
  peer.devUser = "admin";
  peer.devPassword = "pw";
  peer.randSalt = "salt";
  peer.localPort = 5000;
  peer.remotePort = 80;
  peer.option24 = true;
  peer.pid = "pid";
  return peer;
}

class LinkRun {
 public:
  LinkRun(const sim::SimServer& sim, const LinkPeerInfo& peer)
      : server(sim), login(new CProxyP2PClient(1)) {
    P2PServerInfo info;
    info.svrAddr = "127.0.0.1";
    info.svrPort = sim.port();
    info.username = "admin";
    info.svrPassword = "admin";
    info.clienType = "test";
    login->start(info);
    startMs = fakeClock();
    link.reset(new CP2PLinkThroughClient(
        peer, LinkNotify::fromMember<&LinkRun::onNotify>(this), login,
        LinkTextNotify::fromMember<&LinkRun::onVersion>(this),
        LinkTextNotify::fromMember<&LinkRun::onPolicy>(this), true, true, 0));
    link->setStunConfig(StunConfig());
  }

  void onNotify(int state, LinkThroughResult* result, int type) {
    ++notices;
    noticeState = state;
    noticeType = type;
    error = result ? result->error : -1;
    noticeAtMs = fakeClock() - startMs;
  }
  void onVersion(const std::string& version) { versions.push_back(version); }
  void onPolicy(const std::string& policy) { policies.push_back(policy); }

  // Ticks every stepMs of link time (1 ms real between ticks) until the link
  // has reported or limitMs of link time passed; perTick runs after every
  // tick. The clock moves only while the server has handled all it got and
  // the link has read every answer (harness::ServerPace): no resend or time-
  // out comes between a request and its answer however late the server's
  // thread runs, and a script that counts requests sees only those due.
  void drive(uint64_t limitMs, const std::function<void()>& perTick = nullptr,
             uint64_t stepMs = 20) {
    harness::ServerPace pace(server);
    while (notices == 0 && fakeClock() - startMs <= limitMs) {
      link->heartbeat();
      if (perTick) perTick();
      if (pace.quiet(link->getSocket()->getFd())) fakeNow() += stepMs;
      ::usleep(1000);
    }
  }

  const sim::SimServer& server;  // the peer drive() paces on
  Vornex::Memory::SharedPtr<CProxyP2PClient> login;
  std::unique_ptr<CP2PLinkThroughClient> link;
  uint64_t startMs = 0;
  int notices = 0;
  int noticeState = -1;
  int noticeType = -1;
  int error = -1;
  uint64_t noticeAtMs = 0;
  std::vector<std::string> versions;
  std::vector<std::string> policies;
};

// A namespace whose one interface carries 192.168.1.2/24 (a veth pair kept
// inside it), with the loopback up for the simulated server.
class LanNamespace {
 public:
  LanNamespace() {
    ok_ = ns_.ok() && ns_.exec("ip link add v0 type veth peer name v1") &&
          ns_.exec("ip addr add 192.168.1.2/24 dev v0") && ns_.exec("ip link set v0 up") &&
          ns_.exec("ip link set v1 up");
  }
  bool ok() const { return ok_; }
  bool runInside(const std::function<void()>& fn) { return ns_.runInside(fn); }

 private:
  nettest::Netns ns_;
  bool ok_ = false;
};

}  // namespace linklab
