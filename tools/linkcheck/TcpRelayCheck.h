// linkcheck --kind tcprelay: one TCP relay link to a device through a P2P
// server and its TCP relay agent, and optionally raw bytes over the bound
// stream whose echo is checked by hash.
#pragma once

#include <cstdio>

#include "P2pCheck.h"

namespace linkcheck {

// Prints the outcome to `results`; 0 when the link (and the echo) succeeded.
int runTcpRelayCheck(const P2pOptions& options, FILE* results);

}  // namespace linkcheck
