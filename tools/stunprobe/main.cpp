// stunprobe: asks a STUN server which public address and port it sees for a
// local UDP socket, through the library's STUN client, and prints them.
//
//   stunprobe [--bind IP[:PORT]] [--timeout MS] [--async] [--invert] SERVER[:PORT]
//
// Prints "local IP:PORT" and then "mapped IP:PORT" (exit 0), or a line
// starting with "failed:" (exit 1). Wrong arguments print the usage (exit 2).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Component/Component.h"
#include "Infra3/Semaphore.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "StunClient/StunClient.h"

using namespace Vornex;
using namespace Vornex::DAZEzaruz;

namespace {

const int kDefaultTimeoutMs = 3000;

struct Options {
    std::string bindIp = "0.0.0.0";
    int bindPort = 0;
    std::string serverIp;
    int serverPort = 3478;
    int timeoutMs = kDefaultTimeoutMs;
    bool async = false;
    bool invert = false;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: stunprobe [--bind IP[:PORT]] [--timeout MS] [--async] [--invert] SERVER[:PORT]\n"
                 "  asks the STUN server SERVER (port 3478 unless given) for the public address\n"
                 "  of a local UDP socket and prints it.\n"
                 "  --bind IP[:PORT]  local address to send from (default 0.0.0.0, any free port)\n"
                 "  --timeout MS      give up after MS milliseconds (default %d, at most 10000)\n"
                 "  --async           run the client on its own event driver thread\n"
                 "  --invert          invert every byte on the wire\n",
                 kDefaultTimeoutMs);
}

bool parseNumber(const std::string& text, int low, int high, int* out)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::atoi(text.c_str());
    if (value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// "IP" or "IP:PORT"; the port stays as it was when none is given.
bool parseEndpoint(const std::string& text, int lowPort, std::string* ip, int* port)
{
    size_t colon = text.rfind(':');
    *ip = text.substr(0, colon);
    if (ip->empty() || ip->size() > 127) {
        return false;
    }
    return colon == std::string::npos || parseNumber(text.substr(colon + 1), lowPort, 65535, port);
}

bool parseArguments(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--async") {
            options->async = true;
        } else if (arg == "--invert") {
            options->invert = true;
        } else if (arg == "--timeout" && hasValue) {
            if (!parseNumber(argv[++i], 1, 10000, &options->timeoutMs)) {
                return false;
            }
        } else if (arg == "--bind" && hasValue) {
            if (!parseEndpoint(argv[++i], 0, &options->bindIp, &options->bindPort)) {
                return false;
            }
        } else if (!arg.empty() && arg[0] != '-' && options->serverIp.empty()) {
            if (!parseEndpoint(arg, 1, &options->serverIp, &options->serverPort)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return !options->serverIp.empty();
}

struct Outcome {
    Infra::CSemaphore done;
    bool ok = false;
    StunResult result{};
};

void onResult(bool ok, StunResult* result, void* user)
{
    Outcome* outcome = static_cast<Outcome*>(user);
    outcome->ok = ok;
    outcome->result = *result;
    outcome->done.post();
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArguments(argc, argv, &options)) {
        usage();
        return 2;
    }

    Socket socket(1);
    Address local(options.bindIp.c_str(), static_cast<unsigned short>(options.bindPort));
    if (socket.bind(local) != 0) {
        std::printf("failed: cannot bind a UDP socket to %s:%d\n", options.bindIp.c_str(), options.bindPort);
        return 1;
    }
    socket.getLocalAddress(local);
    std::printf("local %s:%u\n", local.getIp(), local.getPort());
    std::fflush(stdout);

    ensureStunClientFactory();
    IStunClient* client = Component::createComponent<IStunClient>("StunClient");
    if (client == nullptr) {
        std::printf("failed: no STUN client component\n");
        return 1;
    }
    Outcome outcome;
    Tou::StunConfig config;
    config.fd = socket.getFd();
    std::snprintf(config.serverIp, sizeof config.serverIp, "%s", options.serverIp.c_str());
    config.serverPort = options.serverPort;
    config.async = options.async ? 1 : 0;
    config.timeoutMs = options.timeoutMs;
    config.handler.setFunction(&onResult);
    config.user = &outcome;
    config.invert = options.invert ? 1 : 0;

    bool started = client->setConfig(config) && client->sendBindingRequest();
    if (started || !options.async) {
        // The handler has run (synchronous) or runs on the driver's thread
        // within the time-out; the wait is bounded all the same.
        outcome.done.pend(static_cast<unsigned>(options.timeoutMs + 5000));
    }
    Component::safeRelease(client);

    if (!outcome.ok) {
        std::printf("failed: no mapped address from %s:%d within %d ms\n", options.serverIp.c_str(),
                    options.serverPort, options.timeoutMs);
        return 1;
    }
    std::printf("mapped %s:%d\n", outcome.result.mappedIp, outcome.result.mappedPort);
    return 0;
}
