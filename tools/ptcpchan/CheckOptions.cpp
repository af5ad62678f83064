/*
 * Turns the check's command line into a CheckOptions and holds the texts that describe it.
 * parseOptions walks the words once, hands each value to the small validators above it and stops
 * at the first problem, which it returns as text. The table of kind names serves both directions:
 * parseOptions looks up a kind by its name, kindName a name by its kind.
 */
#include "CheckOptions.h"

#include "LibraryLineOptions.h"
#include "UsageError.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace PtcpCheck {

namespace {

// Accepts plain decimal digits within low..high, both ends included. out is written only on
// success, so a refused value leaves the caller's default in place.
bool parseNumber(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
    if (*text < '0' || *text > '9') return false;  // strtoull would take "-1" and " 1"
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an old error would
    // refuse a good number.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    // With a range of 1 to 65000, "1400" passes, "14x" stops at the x and "65001" is above the
    // limit.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

bool isDottedQuad(const char* text) {
    unsigned a, b, c, d;
    char tail;
    return sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 && d < 256;
}

// Allows 1 to 64 letters, digits, '-' and '_'. Dots, slashes and blanks are refused, so the name
// cannot be a path or split into several words.
bool isNetnsName(const char* text) {
    size_t n = strlen(text);
    if (n == 0 || n > 64) return false;
    for (size_t i = 0; i < n; ++i) {
        char ch = text[i];
        // isalnum is undefined for negative values, which a plain char above 127 can have.
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
    }
    return true;
}

struct KindName {
    ChannelKindOption kind;
    const char* name;
};
// A new kind needs a row here, and its name also belongs in the refusal text of parseOptions and
// in the help.
const KindName kKinds[] = {{ChannelKindOption::ptcp, "ptcp"},
                           {ChannelKindOption::nolt, "nolt"},
                           {ChannelKindOption::noltSub, "nolt-sub"},
                           {ChannelKindOption::noltSubHandshake, "nolt-sub-hs"},
                           {ChannelKindOption::tcp, "tcp"}};

}  // namespace

const char* kindName(ChannelKindOption kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    // Reached only by a kind that has no row in the table.
    return "?";
}

const char* const kSynopsis =
    "usage: ptcp_channel_check [--kind KIND] [--bytes N] [--packet N] [--silence-ms N] [--limit-ms N] [--one-way]\n"
    "                          [--buffer N] [--listen-ip IP] [--connect-ip IP] [--listen-netns NAME]\n"
    "                          [--connect-netns NAME] [-v] [--log FILE]\n";

// The ranges are written out by hand and must change together with the bounds and messages in
// parseOptions: 17179869184 is 1ull << 34 there, and 67108864 is 64u << 20.
const char* helpText() {
    return "Two processes open P2P channels to each other over 127.0.0.1, send each other\n"
           "seeded byte streams and check the bytes, their hashes and the channels' figures.\n"
           "  --kind KIND      ptcp (default); nolt (main channels, rendezvous); nolt-sub (sub\n"
           "                   channels opened without a handshake, completed by the peer's\n"
           "                   noltfd, MSS and session id); nolt-sub-hs (sub channels towards\n"
           "                   a peer without a version text: by handshake); tcp (TCP-relay\n"
           "                   channels joined by a forwarder of this program, carrying tunnel\n"
           "                   data frames of 1 to 65535 payload bytes)\n"
           "  --bytes N        bytes each end sends (1..17179869184, default 10485760)\n"
           "  --packet N       bytes per packet (1..65000, default 1400: one segment on\n"
           "                   a 1500-byte path)\n"
           "  --silence-ms N   afterwards stop the connecting end; the listening one must\n"
           "                   declare its channel lost after N ms of silence (0 = skip)\n"
           "  --limit-ms N     longest standstill of the transfer, and the time for\n"
           "                   the silence watch (1..3600000, default 120000)\n"
           "  --one-way        only the listening end sends; the connecting end receives\n"
           "  --buffer N       each channel's send and receive buffer (4096..67108864,\n"
           "                   default 524288)\n"
           "  --listen-ip IP, --connect-ip IP\n"
           "                   addresses the two ends bind (default 127.0.0.1 both)\n"
           "  --listen-netns NAME, --connect-netns NAME\n"
           "                   run that end in a network namespace (needs root)\n"
           "  -v, --verbose    the library's log lines of both ends on standard error\n"
           "  --log FILE       the library's log lines of both ends appended to FILE\n"
           "  -h, --help       show this text\n"
           "Each end stops itself when its transfer has moved nothing for --limit-ms and\n"
           "5 s more, whatever its channel does. PTCP_CHECK_LISTEN_PREFIX /\n"
           "PTCP_CHECK_CONNECT_PREFIX in the environment: a command (words) that end runs\n"
           "under, e.g. perf stat for a benchmark.\n"
           "Standard output: the ends' report lines (PORT, RESULT, PERF, STAT, CPU, DONE; MARK and\n"
           "SILENCE with --silence-ms; PERF's took= is what the end took off its channel when\n"
           "the figures were read: its stream and the keep-alives of a peer that finished\n"
           "first), then one line\n"
           "'VERDICT ok: ...' (exit 0) or 'VERDICT FAILED: ...' (exit 1). Wrong arguments:\n"
           "a message on standard error (exit 2).\n";
}

// Returns "" when every word was taken, otherwise the reason for the first refusal. Options before
// the bad one are already stored by then, so the caller should not use the result after a refusal.
// An option given twice keeps its last value, and one not given keeps what the caller put in.
std::string parseOptions(int argc, char** argv, CheckOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Noted before the next call, because the loop moves on as soon as that call takes the
        // word.
        if (cli::isVerboseWord(argv[i])) options.verbose = true;
        if (cli::takeLibraryLineOption(argc, argv, i)) continue;
        if (name == "--one-way") {
            options.oneWay = true;
            continue;
        }
        // Names are checked before a value is looked for, so a misspelt last word is reported as
        // unknown and not as lacking a value. --role is accepted although the help does not list
        // it; runEnd reads it to choose between listening and connecting.
        if (name != "--role" && name != "--kind" && name != "--bytes" && name != "--packet" && name != "--silence-ms" &&
            name != "--limit-ms" && name != "--buffer" && name != "--listen-ip" && name != "--connect-ip" &&
            name != "--listen-netns" && name != "--connect-netns") {
            return "unknown option " + cli::shown(name);
        }
        if (i + 1 >= argc) return name + ": needs a value";
        // The next word is the value whatever it looks like: "--kind --bytes" is refused because
        // "--bytes" is no kind.
        const char* value = argv[++i];
        uint64_t number = 0;
        const char* why = nullptr;
        if (name == "--role") {
            options.role = value;
            if (options.role != "listen" && options.role != "connect") why = "must be listen or connect";
        } else if (name == "--kind") {
            // Starts as refused; a matching row clears the reason.
            why = "must be ptcp, nolt, nolt-sub, nolt-sub-hs or tcp";
            for (const KindName& k : kKinds) {
                if (std::string(value) == k.name) {
                    options.kind = k.kind;
                    why = nullptr;
                }
            }
        } else if (name == "--bytes") {
            // The field is 64 bits wide and takes the number directly. Narrower ones go through
            // number and are cast once the range is known to fit.
            if (!parseNumber(value, 1, 1ull << 34, options.bytes)) why = "must be a number from 1 to 17179869184";
        } else if (name == "--packet") {
            if (parseNumber(value, 1, 65000, number)) options.packetSize = static_cast<size_t>(number);
            else why = "must be a number from 1 to 65000";
        } else if (name == "--silence-ms") {
            if (parseNumber(value, 0, 600000, number)) options.silenceMs = static_cast<uint32_t>(number);
            else why = "must be a number of milliseconds from 0 to 600000";
        } else if (name == "--limit-ms") {
            if (!parseNumber(value, 1, 3600000, options.limitMs)) why = "must be a number of milliseconds from 1 to 3600000";
        } else if (name == "--buffer") {
            // The upper bound, 67108864, fits an int, so the cast keeps the value.
            if (parseNumber(value, 4096, 64u << 20, number)) options.bufferBytes = static_cast<int>(number);
            else why = "must be a number from 4096 to 67108864";
        } else if (name == "--listen-ip" || name == "--connect-ip") {
            (name == "--listen-ip" ? options.listenIp : options.connectIp) = value;
            // The address is stored before it is checked, so a refused one stays in options.
            if (!isDottedQuad(value)) why = "must be an IPv4 address a.b.c.d";
        } else {
            (name == "--listen-netns" ? options.listenNetns : options.connectNetns) = value;
            if (!isNetnsName(value)) why = "must be a namespace name of letters, digits, '-' and '_'";
        }
        // Shared exit for the value checks above: a branch only sets why, and the option's name
        // and value are added here.
        if (why != nullptr) return cli::badValue(name, value, why);
    }
    return "";
}

}  // namespace PtcpCheck
