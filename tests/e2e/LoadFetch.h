// Many HTTP fetches (or uploads) at once through a mapped port, from one
// thread inside the lab's client namespace: each body checked by size and
// SHA-256, the time to its first byte kept. Shared by the load test and
// bench/soak.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct LoadResult {
    int connections = 0;
    int exact = 0;                   // 200, the size and the SHA-256 right
    uint64_t bytes = 0;              // body bytes of all connections
    double seconds = 0;              // the whole round
    std::vector<double> firstByteMs;  // per connection, from its connect; -1 without one
    // Per connection, from its connect to its end (a fetch that reads until
    // the server closes: that close); -1 for one that did not end well.
    std::vector<double> endMs;
    std::vector<std::string> failures;  // the first few, in words
    bool allExact() const { return connections > 0 && exact == connections; }
    // The p-th percentile (0..100) of the first-byte times of the connections
    // that had one; -1 without any.
    double firstBytePercentile(double p) const;
    // The same of the end times.
    double endPercentile(double p) const;
};

struct LoadRequest {
    std::string ns;        // the namespace to fetch from ("" = the caller's)
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path;      // "/file.bin"
    uint64_t size = 0;     // the body's size
    std::string sha256;    // the body's SHA-256, lower-case hex
    int connections = 1;   // all opened at once
    // Instead of fetching: PUT `size` bytes of a stream of the connection's
    // own to `path`; the answer must be their SHA-256 (the lab's server with
    // uploads, LabSetup::uploads). sha256 is then not used.
    bool upload = false;
    // A fetch reads until the server closes the connection (as an HTTP/1.0
    // client, nc or a protocol without lengths does), not only until the
    // answer's Content-Length: it ends, and is checked, at that close.
    bool untilClose = false;
    // The connections still open fail when nothing of the round moved for
    // this long (a hang bound: the round takes as long as it takes while
    // data moves).
    int stallMs = 60000;
};

LoadResult loadFetch(const LoadRequest& request);
// loadFetch, each failure also said on standard error ("  HOST:PORT PATH: why"),
// as the benchmarks report a round.
LoadResult loadFetchReported(const LoadRequest& request);

// Enters the network namespace for the calling thread only.
bool enterNamespace(const std::string& ns);

}  // namespace e2e
