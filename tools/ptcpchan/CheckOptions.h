// Command line of the PTCP channel check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace PtcpCheck {

// The channel kinds the check can open: PTCP; a nolt main channel
// (rendezvous, peer version "1.0.0"); a nolt sub channel opened without a
// handshake and completed by the peer's handshake record; a nolt sub channel
// towards a peer without a version text (by handshake); a TCP-relay channel
// through a forwarder of the pair's (tunnel data frames).
enum class ChannelKindOption { ptcp, nolt, noltSub, noltSubHandshake, tcp };
const char* kindName(ChannelKindOption kind);

struct CheckOptions {
    std::string role;              // empty: run both ends as child processes
    ChannelKindOption kind = ChannelKindOption::ptcp;
    uint64_t bytes = 10 << 20;     // sent by each end
    size_t packetSize = 1400;      // fits one segment on a 1500-byte path
    uint32_t silenceMs = 0;        // > 0: stop the connecting end, watch the other
    uint64_t limitMs = 120000;     // for the transfer and for the silence watch
    bool oneWay = false;           // only the listening end sends
    int bufferBytes = 512 * 1024;  // each channel's send and receive buffer
    std::string listenIp = "127.0.0.1";
    std::string connectIp = "127.0.0.1";
    std::string listenNetns;       // run that end inside this network namespace
    std::string connectNetns;
    bool verbose = false;
};

// Empty when the arguments are good, else a message naming the bad one.
std::string parseOptions(int argc, char** argv, CheckOptions& options);

extern const char* const kSynopsis;
const char* helpText();

// The end of a pair: prints its port on `out`, learns the peer's from stdin,
// runs the exchange, then follows "WATCH" and "QUIT" lines.
int runEnd(const CheckOptions& options, FILE* out);
// Starts both ends as child processes, relays their ports, echoes their
// report lines on `out` and ends with one verdict line; 0 when every check
// passes.
int runPair(const char* self, const CheckOptions& options, FILE* out);

}  // namespace PtcpCheck
