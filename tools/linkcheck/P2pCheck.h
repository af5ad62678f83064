// linkcheck --p2p: one direct P2P link to a device through a P2P server, and
// optionally a channel on the punched path whose echo is checked by hash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/LinkThroughParam.h"
#include "Proxy/ProxyClientConfig.h"

namespace linkcheck {

struct P2pOptions {
  Vornex::Tou::P2PServerInfo server;
  std::string deviceKey;
  std::string devUser = "admin";
  std::string devPassword;
  std::string salt = "linkcheck";
  std::string devVersion;    // empty: the device is older or unknown
  std::string devSVersion;
  int remotePort = 80;
  std::vector<std::pair<int, int>> configOptions;  // the login's options, over the defaults
  int natWaitMs = 0;         // > 0: measure the NAT first (the prober, same server)
  int localValueT = -1;      // >= 0: announce this instead of the measured value
  uint64_t bytes = 0;        // > 0: carry this many bytes each way over a channel
  uint64_t limitMs = 120000;
};

// Prints the outcome to `results`; 0 when the link (and the echo) succeeded.
int runP2pCheck(const P2pOptions& options, FILE* results);

// The device side of the attempt from the options (`attempt` seeds its id).
Vornex::Tou::LinkPeerInfo peerFromOptions(const P2pOptions& options,
                                          Vornex::Tou::CProxyClientConfig& config,
                                          const void* attempt);

// Opens the channel of the result's transport on its path and checks an echo
// of options.bytes bytes; prints what happened.
bool carryBytes(const P2pOptions& options, Vornex::Tou::CProxyClientConfig& config,
                const Vornex::Tou::LinkThroughResult& result, int linkType, FILE* results);

}  // namespace linkcheck
