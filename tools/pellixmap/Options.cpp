/*
 * Turns the command line into an Options in two stages, each returning "" for success or the words
 * of the first failure. readArguments finds where the options end, sorts the words before that
 * into operands, flags and valued options, stores them through setFlag and setOption, and has
 * checkCommand judge the result as a whole. checkArguments needs that filled Options: it resolves
 * the host, tries the bind address and opens the log file, so it depends on the machine where
 * readArguments works on the words alone.
 */
#include "Options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "LocalBind.h"
#include "ServerAddress.h"
#include "UsageError.h"

namespace pellixmap {

namespace {

// A new flag needs its own branch in setFlag as well, whose last branch takes any other name as
// verbose.
const char* const kFlags[] = {"--password-stdin", "--dev-password-stdin", "--watch", "-v", "--verbose"};
// Options followed by their value, as the next word or after "=" in the same
// word ("--server=HOST:PORT"). Any other word that starts with a dash is
// unknown, wherever it stands (the last word too).
const char* const kValued[] = {"--server", "--user",        "--proto", "--local-port", "--bind",
                               "--dev-user", "--salt", "--dev-version", "--log"};

// Matches the whole word, so "--log=x" is not found here; readArguments cuts the name off before
// asking.
bool isValued(const char* arg) {
    for (const char* option : kValued)
        if (std::strcmp(arg, option) == 0) return true;
    return false;
}
bool isValued(const std::string& arg) { return isValued(arg.c_str()); }

// Digits only, so a sign or a space is refused, and at most six of them, which keeps atoi within
// int. The value is stored before the range test: "70000" for a port returns false with 70000 left
// in it.
bool parseNumber(const std::string& text, int low, int high, int& value) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::atoi(text.c_str());
    return value >= low && value <= high;
}

// "HOST:PORT": the host part as given, the port checked.
bool splitServer(const std::string& text, std::string& host, int& port) {
    // The last colon splits, so "a:b:80" gives host "a:b" and port 80; a colon in first place
    // would leave the host empty.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    return parseNumber(text.substr(colon + 1), 1, 65535, port);
}

void setFlag(const std::string& arg, Options& o) {
    if (arg == "--password-stdin") o.passwordStdin = true;
    else if (arg == "--dev-password-stdin") o.devPasswordStdin = true;
    else if (arg == "--watch") o.watch = true;
    else o.verbose = true;
}

// Stores one value, or returns why it is refused; a field may already be changed by then, so the
// Options is not to be used after a failure. An option given twice keeps its last value.
std::string setOption(const std::string& arg, const std::string& value, Options& o) {
    if (arg == "--server") {
        o.server = value;
        if (!splitServer(value, o.host, o.port)) return cli::badValue(arg, value, "must be HOST:PORT (port 1..65535)");
    } else if (arg == "--user") {
        o.user = value;
    } else if (arg == "--proto") {
        if (value != "0" && value != "2") return cli::badValue(arg, value, "must be 0 or 2");
        o.proto = value[0] - '0';
    } else if (arg == "--local-port") {
        if (!parseNumber(value, 0, 65535, o.localPort)) return cli::badValue(arg, value, "must be 0..65535");
    } else if (arg == "--bind") {
        if (value.empty()) return "--bind: needs an IPv4 address (127.0.0.1 when not given)";
        o.bind = value == "localhost" ? "127.0.0.1" : value;
        if (!cli::isDottedIpv4(o.bind))
            return cli::badValue(arg, value,
                                 "must be an IPv4 address of this machine, localhost, or 0.0.0.0 (every interface)");
    } else if (arg == "--dev-user") {
        o.devUser = value;
    } else if (arg == "--salt") {
        o.salt = value;
    } else if (arg == "--dev-version") {
        if (!isDeviceVersion(value))
            return cli::badValue(arg, value, "must be V or V|SV, numbers joined by dots, like 6.7.15|1.1.0 (at most " +
                                                 std::to_string(kDeviceVersionMaxLength) + " characters)");
        o.devVersion = value;
    } else if (arg == "--log") {
        if (value.empty()) return "--log: needs a file name";
        o.logFile = value;
    } else {
        return arg + ": unknown option";
    }
    return "";
}

// Runs once all words are read, since options and operands may be mixed in any order.
std::string checkCommand(Options& o) {
    if (o.server.empty()) return "--server is required";
    if (o.words.empty()) return "a command is required";
    const std::string& command = o.words[0];
    if (command != "status" && command != "device" && command != "info" && command != "map")
        return command + ": unknown command";
    // words[0] is the command, so a full command has operands + 1 words: "map ID 80 x" has 4 where
    // 3 are allowed, and words[3], "x", is the one named.
    const size_t operands = command == "status" ? 0 : command == "map" ? 2 : 1;
    if (o.words.size() > operands + 1)
        return command + ": " + cli::shown(o.words[operands + 1]) + ": one operand too many (" + command +
               (command == "status" ? "" : command == "map" ? " ID REMOTE_PORT" : " ID") + ")";
    if (o.words.size() == 1 && operands > 0)
        return command + ": the device ID" + (command == "map" ? " and REMOTE_PORT are" : " is") + " missing";
    if (o.words.size() == 2 && operands == 2) return "map: REMOTE_PORT is missing (map ID REMOTE_PORT)";
    // The counts checked above guarantee that words[1], and for map words[2], exist from here on.
    if (operands > 0 && o.words[1].empty()) return command + ": the device ID is empty";
    if (command == "map" && !parseNumber(o.words[2], 1, 65535, o.remotePort))
        return cli::badValue("REMOTE_PORT", o.words[2], "must be 1..65535");
    if (command != "map" && (o.devPasswordStdin || o.watch || o.localPort != 0 || !o.bind.empty()))
        return command + ": takes no map option";
    return "";
}

}  // namespace

// Also called by the pre-initialisation hook in LibraryOutput.cpp, before the libraries are set
// up: keep it off the heap and kFlags a plain table of literals that needs no constructor.
bool isFlag(const char* arg) {
    for (const char* flag : kFlags)
        if (std::strcmp(arg, flag) == 0) return true;
    return false;
}

// The text is cut at the first bar only; in "1|2|3" the second part is "2|3", which fails because
// a bar is neither digit nor dot.
bool isDeviceVersion(const std::string& text) {
    if (text.size() > kDeviceVersionMaxLength) return false;
    const size_t bar = text.find('|');
    auto dotted = [](const std::string& part) {
        if (part.empty() || part.front() == '.' || part.back() == '.') return false;
        for (size_t i = 0; i < part.size(); ++i) {
            const char c = part[i];
            // A dot is refused right after another dot, as in "6..7"; part[i - 1] exists because a
            // leading dot was refused above.
            if (c == '.' ? part[i - 1] == '.' : (c < '0' || c > '9')) return false;
        }
        return true;
    };
    return bar == std::string::npos ? dotted(text) : dotted(text.substr(0, bar)) && dotted(text.substr(bar + 1));
}

bool isVerbose(const char* arg) { return std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0; }

// Index of the "--" that ends the options, or argc without one. Values are stepped over, so in
// "--log -- status" the "--" is the file name and status is still read as a word.
int optionsEnd(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return i;
        if (isValued(argv[i])) ++i;  // its value, whatever it looks like
    }
    return argc;
}

std::string readArguments(int argc, char** argv, Options& o) {
    const int end = optionsEnd(argc, argv);
    for (int i = 1; i < end; ++i) {
        const std::string arg = argv[i];
        // An empty word or a lone "-" counts as an operand.
        if (arg.size() < 2 || arg[0] != '-') {
            o.words.push_back(arg);
            continue;
        }
        // The first "=" splits, so "--salt=a=b" gives the value "a=b", and "--salt=" gives an
        // empty one.
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            const std::string name = arg.substr(0, equals);
            if (isFlag(name.c_str())) return cli::shown(arg) + ": " + name + " takes no value";
            if (!isValued(name)) return cli::shown(arg) + ": unknown option";
            const std::string why = setOption(name, arg.substr(equals + 1), o);
            if (!why.empty()) return why;
            continue;
        }
        if (isFlag(argv[i])) {
            setFlag(arg, o);
            continue;
        }
        if (!isValued(arg)) return cli::shown(arg) + ": unknown option";
        if (i + 1 >= end) return arg + ": needs a value";
        const std::string why = setOption(arg, argv[++i], o);
        if (!why.empty()) return why;
    }
    // Without a "--", end is argc and nothing is added.
    for (int i = end + 1; i < argc; ++i) o.words.push_back(argv[i]);  // after "--": operands all
    return checkCommand(o);
}

std::string checkArguments(Options& o) {
    std::string ip, why;
    if (!cli::resolveServer(o.host, ip, why)) return "--server " + cli::shown(o.host) + " " + why;
    o.host = ip;
    // An address the system refuses (none of this machine's) is said now,
    // in the system's words, rather than after the login as a refused map.
    const int bindRefused = o.bind.empty() ? 0 : bindError(o.bind, 0);
    // Port 0 was tried, so a refusal concerns the address and not a port in use.
    if (bindRefused != 0) return "--bind " + o.bind + ": cannot be bound: " + std::strerror(bindRefused);
    // Opening for append keeps what the file holds; a missing file is created here, readable and
    // writable by its owner at most.
    if (!o.logFile.empty()) {
        // Without waiting: a FIFO nobody reads yet (ENXIO) is a file the
        // lines can go to once read, and its writer waits for that alone.
        const int fd = ::open(o.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0 && errno == ENXIO) return "";
        if (fd < 0) return "--log " + cli::shown(o.logFile) + ": cannot be written: " + std::strerror(errno);
        ::close(fd);
    }
    return "";
}

}  // namespace pellixmap
