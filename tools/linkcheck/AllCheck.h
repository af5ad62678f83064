// linkcheck --all: the link-through client racing the chosen link kinds on a
// proxy event driver (every 10 ms), as a mapped port's link runs; each success
// carries a checked echo over its path as soon as it is reported, and the
// result set is read from another thread throughout.
#pragma once

#include <cstdio>
#include <string>

#include "P2pCheck.h"

namespace linkcheck {

// The option pairs that enable exactly the named kinds ("p2p", "relay",
// "local", "tcprelay", comma-separated); false for another word.
bool kindOptions(const std::string& list, std::vector<std::pair<int, int>>& out);

// Prints the outcome to `results`; 0 when some kind succeeded and every
// echo held.
int runAllCheck(const P2pOptions& options, FILE* results);

}  // namespace linkcheck
