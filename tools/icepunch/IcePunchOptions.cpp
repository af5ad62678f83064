/*
 * Turns command-line words and lines of a candidate list into checked values, or stops at the
 * first bad one with a one-line reason for the user. Small parsers for numbers, addresses, ids and
 * NAT values do the checking, and both the option loop and the line reader build on them.
 * Candidates given by option and those read from a list go through the same append step, so the
 * limit covers a vector that is passed to both. Nothing here opens a file or a socket: the name of
 * a candidate file is just stored, and reading works on a stream supplied by the caller.
 */
#include "IcePunchOptions.h"

#include "LibraryLineOptions.h"
#include "UsageError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace icepunch {

namespace {

// The whole text must be one number within min..max; out is written only on success. Base 0 lets
// the prefix choose the notation: 0x1F gives 31, and a leading 0 means octal, so 010 gives 8.
bool parseInt(const std::string& text, long long min, long long max, long long& out) {
    if (text.empty()) return false;
    // strtoll reports overflow only through errno and never clears it, so a stale value would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// Checks for four dotted decimal parts, each of 1 to 3 digits and at most 255.
bool isIpv4Text(const std::string& text) {
    int parts = 0;
    size_t pos = 0;
    // The <= lets a trailing dot yield one more, empty part, so "1.2.3." is refused for that part.
    // The length test comes before atoi, which therefore sees at most 999.
    while (pos <= text.size()) {
        size_t dot = text.find('.', pos);
        std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(part.c_str()) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

// The message spells out the limit, so it has to change together with kMaxPeers. Duplicates are
// kept, and order matters because the last entry is the peer's mapped address.
bool addPeer(std::vector<Endpoint>& peers, const Endpoint& e, std::string& error) {
    if (static_cast<int>(peers.size()) >= kMaxPeers) {
        error = "more than 16 peer candidates";
        return false;
    }
    peers.push_back(e);
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool parseEndpoint(const std::string& text, Endpoint& out, bool portOptional) {
    size_t colon = text.rfind(':');
    std::string ip = colon == std::string::npos ? text : text.substr(0, colon);
    long long port = 0;
    if (colon == std::string::npos) {
        if (!portOptional) return false;
    } else if (!parseInt(text.substr(colon + 1), portOptional ? 0 : 1, 65535, port)) {
        return false;
    }
    if (!isIpv4Text(ip)) return false;
    out.ip = ip;
    out.port = static_cast<int>(port);
    return true;
}

// Names are matched exactly, in lower case. A number has to fit a signed 32-bit value: 0xFFFFFFFF
// is 4294967295, above INT32_MAX, and is refused.
bool parseNatValue(const std::string& text, int32_t& out) {
    static const struct { const char* name; int32_t value; } names[] = {
        {"cone", 0}, {"unknown", 0x0FFFFFFF}, {"noguess", 0x0FFFFFFE}, {"basic", 0x0FFFFFFD}};
    for (const auto& n : names)
        if (text == n.name) {
            out = n.value;
            return true;
        }
    long long v = 0;
    if (!parseInt(text, INT32_MIN, INT32_MAX, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parseId(const std::string& text, uint8_t out[8]) {
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    // Two digits make one byte, first pair first: "0a1b..." gives out[0] = 10 and out[1] = 27. The
    // check above leaves strtoul nothing it could fail on.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

std::string formatId(const uint8_t id[8]) {
    char buf[17];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in buf[16], hence 17 bytes.
    for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02x", id[i]);
    return buf;
}

bool takePeerLine(const std::string& raw, std::vector<Endpoint>& peers, bool& ended, std::string& error) {
    // Trimming also drops the \r that getline leaves on lines with CRLF endings, so such a blank
    // line still ends the list.
    std::string line = trim(raw);
    if (line.empty() || line == "end") {
        ended = true;
        return true;
    }
    if (line[0] == '#') return true;
    Endpoint e;
    if (!parseEndpoint(line, e, false)) {
        error = "bad candidate line '" + cli::shown(line) + "': expected IPv4-ADDRESS:PORT";
        return false;
    }
    return addPeer(peers, e, error);
}

// Success does not mean that a candidate was found: an empty stream returns true as well. Entries
// taken before a bad line stay in peers.
bool readPeerLines(std::istream& in, std::vector<Endpoint>& peers, std::string& error) {
    std::string line;
    bool ended = false;
    // Testing ended first keeps getline from consuming anything beyond the closing line.
    while (!ended && std::getline(in, line))
        if (!takePeerLine(line, peers, ended, error)) return false;
    return true;
}

// Options not given keep the defaults set in Options. A repeated option overwrites its earlier
// value, except --peer, which appends. On failure opts may already be partly filled.
bool parseOptions(int argc, const char* const* argv, Options& opts, std::string& error) {
    static const char* const kEndpoint = "expected IPv4-ADDRESS:PORT (port 1..65535)";
    static const char* const kId = "expected 16 hex digits";
    static const char* const kNat = "expected a number or cone, unknown, noguess, basic";
    bool havePeerId = false;
    for (int i = 1; i < argc; ++i) {
        if (cli::takeLibraryLineOption(argc, argv, i)) continue;
        std::string arg = argv[i];
        if (arg == "--invert") {
            opts.invert = true;
            continue;
        }
        // The spaces around the argument make whole words match, so "--pee" is not taken for
        // "--peer". A new option with a value needs an entry here and a branch below; with the
        // entry alone its value would be silently dropped.
        if (arg.empty() || arg[0] != '-' ||
            std::string(" --bind --stun --local-id --peer-id --local-nat --peer-nat --peer --peers-file "
                        "--timeout --extra-base --wait ")
                    .find(" " + arg + " ") == std::string::npos) {
            error = "unknown option " + cli::shown(arg);
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + ": needs a value";
            return false;
        }
        // The next word is the value whatever it looks like, which allows "--local-nat -1" and
        // "--peers-file -".
        std::string value = argv[++i];
        long long n = 0;
        // Stays null while the value is good; otherwise the shared exit below the branches builds
        // the message from it.
        const char* why = nullptr;
        if (arg == "--bind") {
            if (!parseEndpoint(value, opts.bind, true)) why = "expected IPv4-ADDRESS[:PORT]";
        } else if (arg == "--stun") {
            if (!(opts.haveStun = parseEndpoint(value, opts.stun, false))) why = kEndpoint;
        } else if (arg == "--local-id") {
            if (!(opts.haveLocalId = parseId(value, opts.localId))) why = kId;
        } else if (arg == "--peer-id") {
            if (!(havePeerId = parseId(value, opts.peerId))) why = kId;
        } else if (arg == "--local-nat") {
            if (!parseNatValue(value, opts.localNat)) why = kNat;
        } else if (arg == "--peer-nat") {
            if (!parseNatValue(value, opts.peerNat)) why = kNat;
        } else if (arg == "--peer") {
            Endpoint e;
            if (!parseEndpoint(value, e, false)) {
                why = kEndpoint;
            } else if (!addPeer(opts.peers, e, error)) {
                // addPeer has already written its own reason, so this skips the message for a
                // malformed value.
                return false;
            }
        } else if (arg == "--peers-file") {
            opts.peersFile = value;
        } else if (arg == "--timeout") {
            if (parseInt(value, 1, 10000, n)) opts.timeoutMs = static_cast<int>(n);
            else why = "must be a number of milliseconds from 1 to 10000";
        } else if (arg == "--extra-base") {
            if (parseInt(value, 0, 65535, n)) opts.extraBasePort = static_cast<int>(n);
            else why = "must be a port number from 0 to 65535";
        } else if (arg == "--wait") {
            if (parseInt(value, 1, 3600 * 1000, n)) opts.waitMs = static_cast<int>(n);
            else why = "must be a number of milliseconds from 1 to 3600000";
        }
        if (why != nullptr) {
            error = cli::badValue(arg, value, why);
            return false;
        }
    }
    // These checks wait until the loop is over, so the options may come in any order.
    if (!havePeerId) {
        error = "--peer-id is required";
        return false;
    }
    // Compares the parsed bytes, so the same id typed in upper and lower case still counts as
    // equal.
    if (opts.haveLocalId && std::memcmp(opts.localId, opts.peerId, sizeof opts.localId) == 0) {
        error = cli::badValue("--peer-id", formatId(opts.peerId), "is this side's own id (--local-id); a side cannot punch to itself");
        return false;
    }
    if (opts.peers.empty() && opts.peersFile.empty()) {
        error = "no peer candidates: give --peer or --peers-file";
        return false;
    }
    return true;
}

// Repeats the first line of usageText; the two have to be changed together.
const char* synopsisText() {
    return "usage: icepunch --peer-id HEX16 (--peer IP:PORT ... | --peers-file FILE|-) [options]\n";
}

// The defaults and ranges quoted here are copies of the initializers in Options and the limits in
// parseOptions, such as 2000 and 1..10000 for --timeout.
const char* usageText() {
    return "usage: icepunch --peer-id HEX16 (--peer IP:PORT ... | --peers-file FILE|-) [options]\n"
           "  --bind IP[:PORT]     local UDP socket (default 0.0.0.0, any port)\n"
           "  --stun IP:PORT       learn the mapped address from a STUN server first\n"
           "  --local-id HEX16     this side's id (default random)\n"
           "  --local-nat VALUE    this side's NAT value: n, or cone|unknown|noguess|basic\n"
           "  --peer-nat VALUE     the peer's NAT value\n"
           "  --peer IP:PORT       a peer candidate; the last one is the peer's mapped address\n"
           "  --peers-file FILE    more candidates, one IP:PORT a line, up to an empty line or 'end'\n"
           "  --timeout MS         how long each candidate is tried (1..10000, default 2000);\n"
           "                       two sides started by hand need the longest\n"
           "  --extra-base PORT    first port of the extra sockets (default any)\n"
           "  --invert             invert every punch datagram\n"
           "  --wait MS            bound on the whole run, reading candidates included\n"
           "                       (1..3600000, default 60000)\n"
           "  -v, --verbose        the library's log lines on standard error\n"
           "  --log FILE           the library's log lines appended to FILE\n"
           "  -h, --help           show this text\n"
           "Standard output: 'bound IP:PORT', 'mapped IP:PORT' (with --stun), then\n"
           "'connected fd=N local=IP:PORT remote=IP:PORT' (exit 0) or 'failed: REASON'\n"
           "(exit 1). Wrong arguments: a message on standard error (exit 2). The library's\n"
           "log lines only with -v or --log.\n";
}

}  // namespace icepunch
