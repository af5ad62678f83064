// stunprobe: asks a STUN server which public address and port it sees for a
// local UDP socket, through the library's STUN client, and prints them.
//
//   stunprobe [--bind IP[:PORT]] [--timeout MS] [--async] [--invert] [-v] [--log FILE] SERVER[:PORT]
//
// Prints "local IP:PORT" and then "mapped IP:PORT" (exit 0), or a line
// starting with "failed:" (exit 1), on standard output; everything else,
// log lines included, goes to standard error. Wrong arguments: a message
// naming the argument (exit 2).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Component/Component.h"
#include "Infra3/Semaphore.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "LibraryLines.h"
#include "ResultStream.h"
#include "ServerAddress.h"
#include "StunClient/StunClient.h"
#include "UsageError.h"

using namespace Vornex;
using namespace Vornex::DAZEzaruz;

namespace {

// Parses the arguments, resolves the server, binds a UDP socket and has the library's STUN client
// send a binding request through it. The answer arrives in a callback, either during the request
// or on another thread, which fills an Outcome and posts its semaphore; main waits on that
// semaphore before it reads the Outcome. Argument errors leave through the usage message, while
// later failures are printed as results.
const int kDefaultTimeoutMs = 3000;
const int kMaxTimeoutMs = 10000;
const char* const kSynopsis =
    "usage: stunprobe [--bind IP[:PORT]] [--timeout MS] [--async] [--invert] [-v] [--log FILE] SERVER[:PORT]\n";

// The initial values stand for options that are not given, and parseArguments overwrites only the
// ones it meets. An empty server means that no SERVER has been seen yet.
struct Options {
    std::string bindIp = "0.0.0.0";
    int bindPort = 0;
    std::string server;
    int serverPort = 3478;
    int timeoutMs = kDefaultTimeoutMs;
    bool async = false;
    bool invert = false;
};

void printHelp(FILE* out)
{
    std::fprintf(out, "%s"
                "Asks the STUN server SERVER (a name or an IPv4 address, port 3478 unless given)\n"
                "for the public address of a local UDP socket and prints it.\n"
                "  --bind IP[:PORT]  local IPv4 address to send from (default 0.0.0.0, any free port)\n"
                "  --timeout MS      give up after MS milliseconds (1..%d, default %d)\n"
                "  --async           run the client on its own event driver thread\n"
                "  --invert          invert every byte on the wire\n"
                "  -v, --verbose     the library's log lines on standard error\n"
                "  --log FILE        the library's log lines appended to FILE\n"
                "  -h, --help        show this text\n"
                "Standard output: 'local IP:PORT', then 'mapped IP:PORT' (exit 0) or a line\n"
                "starting with 'failed:' (exit 1). Wrong arguments: a message on standard\n"
                "error (exit 2). The library's log lines only with -v or --log.\n",
                kSynopsis, kMaxTimeoutMs, kDefaultTimeoutMs);
}

bool parseNumber(const std::string& text, int low, int high, int* out)
{
    // Only digits pass, so a sign or a space is refused. Nine digits at most keep the value at or
    // below 999999999, which fits a 32-bit int, so atoi cannot overflow.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::atoi(text.c_str());
    // Both limits are allowed values. On failure *out is left alone, so the caller's default
    // stays.
    if (value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// "HOST" or "HOST:PORT"; the port stays as it was when none is given. A text
// with more than one ':' is an IPv6 address without a port.
bool splitEndpoint(const std::string& text, int lowPort, std::string* host, int* port, std::string* why)
{
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') != colon) {
        colon = std::string::npos;
    }
    *host = text.substr(0, colon);
    if (host->empty()) {
        *why = "no address before the port";
        return false;
    }
    // "host:" is refused as well, since the empty text after the colon is no number. lowPort is 0
    // for --bind, where 0 asks for any free port, and 1 for SERVER.
    if (colon != std::string::npos && !parseNumber(text.substr(colon + 1), lowPort, 65535, port)) {
        *why = "the port must be a number from " + std::to_string(lowPort) + " to 65535";
        return false;
    }
    return true;
}

// Empty when the arguments are good, else the message naming the bad one.
std::string parseArguments(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        // The log options are offered to the shared helper first; left to the tests below, -v
        // would be reported as unknown.
        if (cli::takeLibraryLineOption(argc, argv, i)) {
            continue;
        }
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        std::string why;
        if (arg == "--async") {
            options->async = true;
        } else if (arg == "--invert") {
            options->invert = true;
        } else if ((arg == "--timeout" || arg == "--bind") && !hasValue) {
            // Tested ahead of the two branches that read a value, so argv[++i] there is always a
            // real argument.
            return arg + ": needs a value";
        } else if (arg == "--timeout") {
            std::string value = argv[++i];
            if (!parseNumber(value, 1, kMaxTimeoutMs, &options->timeoutMs)) {
                return cli::badValue(arg, value, "must be a number of milliseconds from 1 to " +
                                                     std::to_string(kMaxTimeoutMs));
            }
        } else if (arg == "--bind") {
            std::string value = argv[++i];
            if (!splitEndpoint(value, 0, &options->bindIp, &options->bindPort, &why)) {
                return cli::badValue(arg, value, why);
            }
            // splitEndpoint accepts any text as a host, names and IPv6 addresses included, so the
            // IPv4 form has to be tested separately.
            if (!cli::isDottedIpv4(options->bindIp)) {
                return cli::badValue(arg, value, "not an IPv4 address (a.b.c.d, each 0..255)");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" counts as an unknown option too. An empty argument passes this test and
            // is refused further down for having no address.
            return "unknown option " + cli::shown(arg);
        } else if (!options->server.empty()) {
            return "one SERVER only; " + cli::shown(arg) + " is one too many";
        } else if (!splitEndpoint(arg, 1, &options->server, &options->serverPort, &why)) {
            return "SERVER " + cli::shown(arg) + ": " + why;
        }
    }
    // Tested only after the loop, because SERVER may stand before, between or after the options.
    return options->server.empty() ? "no SERVER given" : "";
}

// Shared between main and the callback. It lives on main's stack, so the client must not call back
// once main has returned. ok starts as false, so a callback that never comes counts as a failure.
struct Outcome {
    Infra::CSemaphore done;
    bool ok = false;
    StunResult result{};
};

void onResult(bool ok, StunResult* result, void* user)
{
    Outcome* outcome = static_cast<Outcome*>(user);
    // result is read whatever ok says, so the client has to pass a valid pointer on failure too.
    outcome->ok = ok;
    outcome->result = *result;
    // Posted last: it releases main, which then reads ok and result, so both must be written by
    // now.
    outcome->done.post();
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before all other work, since the help text and each result line are written to this
    // stream.
    FILE* results = cli::claimStandardOutputForResults();
    if (cli::wantsHelp(argc, argv)) {
        printHelp(results);
        return 0;
    }
    Options options;
    std::string error = parseArguments(argc, argv, &options);
    if (error.empty()) {
        error = cli::libraryLogProblem();
    }
    if (!error.empty()) {
        return cli::usageError("stunprobe", error, kSynopsis);
    }

    std::string serverIp, why;
    // A name that does not resolve is a result of the probe, not a wrong argument: it gives a
    // "failed:" line and exit code 1, not 2.
    if (!cli::resolveServer(options.server, serverIp, why)) {
        std::fprintf(results, "failed: SERVER %s %s\n", cli::shown(options.server).c_str(), why.c_str());
        return 1;
    }

    Socket socket(1);
    Address local(options.bindIp.c_str(), static_cast<unsigned short>(options.bindPort));
    if (socket.bind(local) != 0) {
        std::fprintf(results, "failed: cannot bind a UDP socket to %s:%d: %s\n", options.bindIp.c_str(),
                     options.bindPort, std::strerror(errno));
        return 1;
    }
    // Reads the address back after the bind, because with port 0 the system has only now picked
    // the port to print.
    socket.getLocalAddress(local);
    std::fprintf(results, "local %s:%u\n", local.getIp(), local.getPort());

    // The factory has to be registered before createComponent can find the client by its name.
    ensureStunClientFactory();
    IStunClient* client = Component::createComponent<IStunClient>("StunClient");
    if (client == nullptr) {
        std::fprintf(results, "failed: no STUN client component\n");
        return 1;
    }
    Outcome outcome;
    Tou::StunConfig config;
    // The client uses this very socket, so the mapped address belongs to the local port printed
    // above. The socket stays open until main returns, after the client has been released.
    config.fd = socket.getFd();
    std::snprintf(config.serverIp, sizeof config.serverIp, "%s", serverIp.c_str());
    config.serverPort = options.serverPort;
    config.async = options.async ? 1 : 0;
    config.timeoutMs = options.timeoutMs;
    config.handler.setFunction(&onResult);
    // Comes back as the last argument of onResult, which casts it to Outcome; the two types must
    // stay the same.
    config.user = &outcome;
    config.invert = options.invert ? 1 : 0;

    bool started = client->setConfig(config) && client->sendBindingRequest();
    // The wait is skipped in one case only, an --async request that did not start. Otherwise the
    // bound is the time-out plus five seconds: 8000 ms for the default of 3000.
    if (started || !options.async) {
        // The handler has run (synchronous) or runs on the driver's thread
        // within the time-out; the wait is bounded all the same.
        outcome.done.pend(static_cast<unsigned>(options.timeoutMs + 5000));
    }
    Component::safeRelease(client);

    // A callback that reported failure and one that never came look the same here and share one
    // message.
    if (!outcome.ok) {
        std::fprintf(results, "failed: no mapped address from %s:%d within %d ms\n", serverIp.c_str(),
                     options.serverPort, options.timeoutMs);
        return 1;
    }
    std::fprintf(results, "mapped %s:%d\n", outcome.result.mappedIp, outcome.result.mappedPort);
    return 0;
}
