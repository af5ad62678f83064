// Command line of icepunch: one side of an ICE punch, with its socket, ids,
// NAT values and the peer's candidates.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace icepunch {

struct Endpoint {
    std::string ip;
    int port = 0;
};

struct Options {
    Endpoint bind{"0.0.0.0", 0};
    bool haveStun = false;
    Endpoint stun;
    bool haveLocalId = false;
    uint8_t localId[8] = {};
    uint8_t peerId[8] = {};
    int32_t localNat = 0;
    int32_t peerNat = 0;
    std::vector<Endpoint> peers;          // in order; the last is the peer's mapped address
    std::string peersFile;                // "-" = standard input
    int timeoutMs = 2000;
    int extraBasePort = 0;
    bool invert = false;
    int waitMs = 60000;
};

const int kMaxPeers = 16;

// Fills opts from argv; false with a one-line reason naming the bad argument.
bool parseOptions(int argc, const char* const* argv, Options& opts, std::string& error);

// "a.b.c.d:port" (port 1..65535); with portOptional "a.b.c.d" alone gives port 0.
bool parseEndpoint(const std::string& text, Endpoint& out, bool portOptional);

// A NAT value: an integer (decimal, or hex with 0x) or one of the names
// cone (0), unknown, noguess, basic.
bool parseNatValue(const std::string& text, int32_t& out);

// Eight bytes as 16 hex digits.
bool parseId(const std::string& text, uint8_t out[8]);
std::string formatId(const uint8_t id[8]);

// One line of a candidate list: "ip:port" is appended to peers (at most
// kMaxPeers); an empty line or "end" sets ended; blank space around a line
// and lines starting with '#' are ignored. False with a reason for a bad line.
bool takePeerLine(const std::string& line, std::vector<Endpoint>& peers, bool& ended, std::string& error);

// Takes lines until end of input, an empty line or "end".
bool readPeerLines(std::istream& in, std::vector<Endpoint>& peers, std::string& error);

// The first line of the usage, and the whole of it.
const char* synopsisText();
const char* usageText();

}  // namespace icepunch
