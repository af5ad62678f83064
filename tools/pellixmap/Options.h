// pellixmap's command line: read (syntax and value ranges) and checked (the
// server resolved, the files it names usable) before any password is read
// or any library call is made.
#pragma once

#include <string>
#include <vector>

namespace pellixmap {

struct Options {
    std::string server;  // as given
    std::string host;    // the server's IPv4 address once checked
    int port = 0;
    std::string user;
    int proto = 0;
    int remotePort = 0;  // map
    int localPort = 0;
    std::string devUser;
    std::string salt;
    std::string devVersion;
    std::string bind;  // an IPv4 address; empty: the library's setting as the environment has it
    bool passwordStdin = false;     // one line of standard input, asked for
    bool devPasswordStdin = false;  // the same, after the server password's line
    bool watch = false;             // map: the channel state every second
    bool verbose = false;           // every library line on standard error
    std::string logFile;            // the library's lines, appended
    std::vector<std::string> words;  // the command and its operands
};

// Options without a value.
bool isFlag(const char* arg);
// The longest device version text the library keeps whole ("V|SV"; it cuts
// a longer one, which then names another version).
constexpr size_t kDeviceVersionMaxLength = 31;
// "V" or "V|SV", each numbers joined by dots ("6.7.15|1.1.0"): the only
// texts the library compares as versions. Anything else makes every link
// request fail.
bool isDeviceVersion(const std::string& text);

// "-v" or "--verbose".
bool isVerbose(const char* arg);

// The index of the "--" that ends the options (a word of its own, not an
// option's value), or argc: the words after it are operands, whatever they
// look like (a device ID that starts with "-"), as getopt takes them.
int optionsEnd(int argc, char** argv);

// Reads argv into o ("--option value" or "--option=value"): "" or why it is
// refused. No side effect, nothing printed.
std::string readArguments(int argc, char** argv, Options& o);

// The checks with an effect or a cost: the server's name resolved once (o.host
// then holds the address), a socket bound to the --bind address (any port),
// the log file opened for appending. "" or why not.
std::string checkArguments(Options& o);

}  // namespace pellixmap
