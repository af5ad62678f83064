/*
 * Reads the demo's arguments in one pass and stops at the first bad one. Each word is split at '='
 * if it is a joined option, then matched, and its value goes to the parser for that option. Those
 * parsers return an empty string for success or the bare reason, which parseOptions prefixes with
 * the option and its value. Options not given keep the defaults already in the caller's struct.
 */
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
    "  --bytes N          the size of the fetched file (default 20971520, at most 1073741824: 1 GiB)\n"
    "  --trans-type 0|1   the tunnel's transport: 0 PTCP (default), 1 nolt\n"
    "  --rounds N         each kind N times (1..20), on a fresh layout each\n"
    "  --socat            also fetch through socat beside the device, to compare rates\n"
    "An option's value may also follow it after '=' (--kinds=p2p); \"--\" ends the options.\n"
    "Exit: 0 every round's file arrived byte-exact (and every asked comparison was made),\n"
    "1 a round or a comparison failed (standard error names it), 2 a bad argument,\n"
    "128+N ended by signal N (130: Ctrl-C); the round's namespaces, programs and files are removed\n"
    "and the rounds that finished are shown.\n";

namespace {

// Digits alone, at least one.
bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole decimal number in [low, high], nothing else in the text.
bool wholeNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value)
{
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull cannot
    // throw; leading zeros count towards the nineteen.
    if (!allDigits(text) || text.size() > 19) {
        return false;
    }
    value = std::stoull(text);
    // The value is stored even when it is out of range, so callers use it only after true.
    return value >= low && value <= high;
}

const char kKindNames[] = " (the kinds: p2p, udprelay, local, tcprelay)";

// "" or why the list is refused. Every word between commas counts, the
// first and the last as well: ",p2p" and "p2p," both name an empty kind.
std::string parseKinds(const std::string& text, std::vector<e2e::Kind>& kinds)
{
    // Drops the default kinds, and those of an earlier --kinds, so the last list given wins.
    kinds.clear();
    if (text.empty()) {
        return std::string("names no kind") + kKindNames;
    }
    // The place counts from 1 for the message: in "p2p,,local" the second word starts and ends at
    // offset 4, so kind 2 is called empty.
    for (size_t start = 0, place = 1;; ++place) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? comma : comma - start);
        e2e::Kind kind;
        if (word.empty()) {
            return "kind " + std::to_string(place) + " of the list is empty" + kKindNames;
        }
        if (!e2e::kindFromName(word, kind)) {
            return "unknown kind \"" + cli::shown(word) + "\"" + kKindNames;
        }
        // Repeats are kept: "p2p,p2p" yields two entries.
        kinds.push_back(kind);
        if (comma == std::string::npos) {
            return "";
        }
        start = comma + 1;
    }
}

// "" or why the size is refused; a number past the limit is called too
// large, whatever its length.
std::string parseBytes(const std::string& text, uint64_t& bytes)
{
    // Refusing all zeros here also guarantees that the next search finds a digit other than zero.
    if (!allDigits(text) || text.find_first_not_of('0') == std::string::npos) {
        return "wants a whole number of bytes above 0";
    }
    const std::string digits = text.substr(text.find_first_not_of('0'));
    const std::string limit = std::to_string(kMaxBytes);
    // Without leading zeros a longer number is a larger one, and equal lengths compare as text:
    // "1073741825" is above "1073741824". Deciding this before stoull keeps a very long number
    // from throwing.
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
        return "too large: at most " + limit + " bytes (1 GiB)";
    }
    bytes = std::stoull(digits);
    return "";
}

bool takesValue(const std::string& option)
{
    return option == "--kinds" || option == "--bytes" || option == "--trans-type" || option == "--rounds";
}

}  // namespace

// After a refusal the options may be partly changed, as the words before the bad one have already
// been stored.
std::string parseOptions(int argc, const char* const* argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // "--" ends the options, as getopt takes it; the demo takes no operand.
        if (arg == "--") {
            return i + 1 < argc ? cli::shown(argv[i + 1]) + ": unexpected argument" : "";
        }
        // "--kinds=p2p" as "--kinds p2p", as most programs take it.
        const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        // Split only for options that take a value, so an unknown "--foo=1" is reported whole.
        const bool joined = equals != std::string::npos && takesValue(arg.substr(0, equals));
        std::string value = joined ? arg.substr(equals + 1) : "";
        if (joined) {
            arg.erase(equals);
        }
        if (arg == "--socat") {
            o.socat = true;
            continue;
        }
        if (!takesValue(arg)) {
            // Gives --socat=1 its own message; the general one would call a known option unknown.
            if (equals != std::string::npos && arg.substr(0, equals) == "--socat") {
                return "--socat: takes no value";
            }
            return cli::shown(arg) + (arg.rfind("-", 0) == 0 ? ": unknown option" : ": unexpected argument");
        }
        if (!joined && i + 1 >= argc) {
            return arg + ": needs a value";
        }
        if (!joined) {
            // The next word is taken whatever it looks like: "--kinds --socat" reads "--socat" as
            // the list and refuses it as an unknown kind.
            value = argv[++i];
        }
        uint64_t number = 0;
        std::string why;
        if (arg == "--kinds") {
            why = parseKinds(value, o.kinds);
        } else if (arg == "--bytes") {
            why = parseBytes(value, o.bytes);
        } else if (arg == "--trans-type") {
            if (value == "0" || value == "1") {
                o.transType = value[0] - '0';
            } else {
                why = "wants 0 (PTCP) or 1 (nolt)";
            }
        } else if (wholeNumber(value, 1, kMaxRounds, number)) {
            // The range check has already held the number to 1..kMaxRounds, so the cast loses
            // nothing.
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
