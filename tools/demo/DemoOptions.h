// pellix_demo's command line: which kinds, the file's size, the transport,
// how many rounds, and whether to compare with socat. Every argument is
// checked before anything runs; a bad one is named with the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "E2eLab.h"

namespace linkdemo {

struct Options {
    std::vector<e2e::Kind> kinds = {e2e::Kind::p2p, e2e::Kind::udpRelay, e2e::Kind::local, e2e::Kind::tcpRelay};
    uint64_t bytes = 20ull * 1024 * 1024;
    int transType = 0;
    int rounds = 1;
    bool socat = false;
};

constexpr int kMaxRounds = 20;
// The largest file a round fetches (1 GiB): it is made under /tmp before
// the round, so a slip of the finger cannot fill the disk.
constexpr uint64_t kMaxBytes = 1ull << 30;

extern const char kSynopsis[];
// What --help prints after the synopsis: each option and the exit codes.
extern const char kHelpText[];

// "" when every argument is good, else one line: "ARGUMENT: WHY".
std::string parseOptions(int argc, const char* const* argv, Options& o);

}  // namespace linkdemo
