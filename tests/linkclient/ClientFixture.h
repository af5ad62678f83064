// A link client built from the test's option set on the link clock of the
// test, with a login that is never started: constructing it starts the kinds'
// objects, and no test here drives them, so nothing goes on the wire.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "Client/LinkThroughClientImpl.h"
#include "LinkHarness.h"
#include "Net/LinkClock.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyP2PClient.h"

namespace linkclienttest {

using namespace Vornex::Tou;
typedef std::vector<std::pair<int, int>> Options;

using linklab::fakeClock;
using linklab::fakeNow;

// The P2P link tests' device side.
inline LinkPeerInfo testPeer() { return linklab::defaultPeer(); }

inline LinkThroughParam testParam(const Options& options, bool newFlow = false) {
  LinkThroughParam param;
  param.p2pClient.reset(new CProxyP2PClient(1));
  param.serverInfo.svrAddr = "127.0.0.1";
  param.serverInfo.svrPort = 9;
  param.config.reset(new CProxyClientConfig(options));
  param.startTimeMs = fakeClock();
  param.startTimeText = "2026-12-14 15:00:00";
  param.newFlow = newFlow;
  param.peer = testPeer();
  return param;
}

inline std::unique_ptr<CLinkThroughClientImpl> makeClient(const Options& options,
                                                          bool newFlow = false) {
  return std::unique_ptr<CLinkThroughClientImpl>(
      new CLinkThroughClientImpl(testParam(options, newFlow)));
}

inline LinkThroughResult resultWith(int error) {
  LinkThroughResult result;
  result.deviceKey = "pid@dev1";
  result.error = error;
  return result;
}

}  // namespace linkclienttest
