// linkcheck --kind tcprelay: one TCP relay link to a device through a P2P
// server and its TCP relay agent, and optionally raw bytes over the bound
// stream whose echo is checked by hash.
#pragma once

#include <cstdio>

#include "P2pCheck.h"

namespace linkcheck {

// Prints the outcome to `results`; 0 when the link (and the echo) succeeded.
int runTcpRelayCheck(const P2pOptions& options, FILE* results);

// Writes `total` bytes of a seeded stream on the (non-blocking) stream and
// reads the echo at the same time, hashing both; prints what happened.
bool streamEchoCheck(int fd, uint64_t total, uint64_t limitMs, FILE* results);

}  // namespace linkcheck
