#include "DemoOptions.h"

#include <sstream>

#include "UsageError.h"

namespace linkdemo {

const char kSynopsis[] =
    "usage: pellix_demo [--kinds p2p,udprelay,local,tcprelay] [--bytes N] [--trans-type 0|1]\n"
    "                   [--rounds N] [--socat]\n";

const char kHelpText[] =
    "Maps a port over each link kind in network namespaces (root only) and fetches a file through it.\n"
    "  --kinds LIST       the kinds to run, comma-separated (default: all four)\n"
    "  --bytes N          the size of the fetched file (default 20971520)\n"
    "  --trans-type 0|1   the tunnel's transport: 0 PTCP (default), 1 nolt\n"
    "  --rounds N         each kind N times (1..20), on a fresh layout each\n"
    "  --socat            also fetch through socat beside the device, to compare rates\n"
    "Exit: 0 every round's file arrived byte-exact (and every asked comparison was made),\n"
    "1 a round or a comparison failed (standard error names it), 2 a bad argument,\n"
    "128+N ended by signal N (130: Ctrl-C); the round's namespaces, programs and files are removed.\n";

namespace {

// A whole decimal number in [low, high], nothing else in the text.
bool wholeNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(text);
    return value >= low && value <= high;
}

// "" or why the list is refused.
std::string parseKinds(const std::string& text, std::vector<e2e::Kind>& kinds)
{
    kinds.clear();
    std::istringstream words(text);
    std::string word;
    while (std::getline(words, word, ',')) {
        e2e::Kind kind;
        if (!e2e::kindFromName(word, kind)) {
            return "unknown kind \"" + cli::shown(word) + "\" (the kinds: p2p, udprelay, local, tcprelay)";
        }
        kinds.push_back(kind);
    }
    return kinds.empty() ? "names no kind (the kinds: p2p, udprelay, local, tcprelay)" : "";
}

}  // namespace

std::string parseOptions(int argc, const char* const* argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socat") {
            o.socat = true;
            continue;
        }
        if (arg != "--kinds" && arg != "--bytes" && arg != "--trans-type" && arg != "--rounds") {
            return cli::shown(arg) + (arg.rfind("-", 0) == 0 ? ": unknown option" : ": unexpected argument");
        }
        if (i + 1 >= argc) {
            return arg + ": needs a value";
        }
        const std::string value = argv[++i];
        uint64_t number = 0;
        std::string why;
        if (arg == "--kinds") {
            why = parseKinds(value, o.kinds);
        } else if (arg == "--bytes") {
            if (wholeNumber(value, 1, UINT64_MAX, number)) {
                o.bytes = number;
            } else {
                why = "wants a whole number of bytes above 0";
            }
        } else if (arg == "--trans-type") {
            if (value == "0" || value == "1") {
                o.transType = value[0] - '0';
            } else {
                why = "wants 0 (PTCP) or 1 (nolt)";
            }
        } else if (wholeNumber(value, 1, kMaxRounds, number)) {
            o.rounds = static_cast<int>(number);
        } else {
            why = "wants a whole number from 1 to " + std::to_string(kMaxRounds);
        }
        if (!why.empty()) {
            return cli::badValue(arg, value, why);
        }
    }
    return "";
}

}  // namespace linkdemo
