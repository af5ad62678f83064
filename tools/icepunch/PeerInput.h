// Reading the peer's candidates from a descriptor (a file, or standard input
// fed by a person or a script) without waiting past the run's deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "IcePunchOptions.h"

namespace icepunch {

enum class PeerInput { Complete, TimedOut, BadLine, ReadError };

// Takes candidate lines (see takePeerLine) from fd until the list ends or
// input ends; gives up at the deadline. A last line without a newline counts.
PeerInput readPeerLinesUntil(int fd, std::chrono::steady_clock::time_point deadline,
                             std::vector<Endpoint>& peers, std::string& error);

}  // namespace icepunch
