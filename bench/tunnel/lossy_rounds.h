// The rounds of pellix_lossy: N curl transfers at once through one address,
// each one's bytes sampled while they run. Downloads are counted in the files
// curl writes; uploads where they arrive, at the lab's HTTP server in the
// device's namespace (what its sockets received and it read), so nothing
// buffered on the way counts as carried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "E2eLab.h"

namespace lossy {

struct RoundLimits {
    int limitS = 300;    // a round ends here even with transfers left
    bool trace = false;  // every transfer's bytes each second on stdout
};

struct Round {
    std::string label;
    int transfers = 0;
    int complete = 0;      // the whole file arrived (an upload: the server's SHA-256 matched)
    double firstEndS = 0;  // when the first transfer ended
    double allEndS = 0;    // when the last ended (or the limit)
    std::vector<uint64_t> atFirstEnd;  // each transfer's bytes when the first ended
    double longestStillS = 0;          // the longest time any unfinished transfer did not grow
    bool hitLimit = false;

    uint64_t totalAtFirstEnd() const;
    uint64_t slowestAtFirstEnd() const;
    // All transfers together until the first ended.
    double rateMBs() const;
    // Each transfer's own rate until the first ended, slowest first.
    std::vector<double> eachMBs() const;
    // The slowest transfer's bytes over the average (1 = a fair share).
    double slowestShare() const;
};

// n curl fetches of url at once from the client's namespace, each into a
// file of its own; `bytes` is the file's size.
Round fetchRound(const e2e::E2eLab& lab, const std::string& url, int n, uint64_t bytes, const RoundLimits& limits,
                 const std::string& label);

// n curl uploads (PUT) of the file at path, `bytes` long with SHA-256 sha,
// to url at once from the client's namespace; the lab's server must take
// uploads (LabSetup::uploads). An upload whose connection the server has
// closed counts as whole; `complete` says whether it was.
Round uploadRound(const e2e::E2eLab& lab, const std::string& url, int n, const std::string& path, uint64_t bytes,
                  const std::string& sha, const RoundLimits& limits, const std::string& label);

// One line per round on stdout.
void printRound(const Round& r, const char* what);

}  // namespace lossy
