// linkcheck --kind relay|local: one UDP relay link to a device through a P2P
// server, its relay server and agent, or one local link to a device on the
// LAN (broadcast), and optionally a channel on the path whose echo is
// checked by hash.
#pragma once

#include <cstdio>

#include "P2pCheck.h"

namespace linkcheck {

// Prints the outcome to `results`; 0 when the link (and the echo) succeeded.
int runRelayCheck(const P2pOptions& options, FILE* results);
int runLocalCheck(const P2pOptions& options, FILE* results);

}  // namespace linkcheck
