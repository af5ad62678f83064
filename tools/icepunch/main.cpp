// icepunch: runs one side of an ICE punch and prints the path or the failure.
//
// It binds its UDP socket, optionally learns the socket's mapped address from
// a STUN server, reads the peer's candidates (command line, a file or
// standard input), runs an ICE agent with the given ids and NAT values, and
// prints "connected fd=N local=IP:PORT remote=IP:PORT" or "failed".
#include "IcePunchOptions.h"
#include "IcePunchStun.h"

#include "ICEAgent/ICEAgent.h"
#include "Infra3/TouLog.h"
#include "Net/Address.h"
#include "Net/Socket.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

using namespace Vornex::DAZEzaruz;

namespace {

struct Outcome {
    std::mutex lock;
    std::condition_variable done;
    bool called = false;
    bool ok = false;
    ConnInfo info{};
};

// Runs on the agent's driver thread.
void onConnInfo(bool ok, ConnInfo* info, void* user) {
    Outcome* out = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> guard(out->lock);
    out->called = true;
    out->ok = ok;
    if (ok && info) out->info = *info;
    out->done.notify_all();
}

// Log lines go to standard error; standard output carries only the results.
void logToStderr(const char* module, const char*, const char* file, int line, int level, const char* text) {
    std::fprintf(stderr, "[%d %s %s:%d]%s", level, module, Vornex::Infra::touLogFileName(file), line, text);
}

void say(const char* fmt, const char* ip, int port) {
    std::printf(fmt, ip, port);
    std::fflush(stdout);
}

bool readPeers(icepunch::Options& opts) {
    if (opts.peersFile.empty()) return true;
    std::string error;
    bool ok;
    if (opts.peersFile == "-") {
        ok = icepunch::readPeerLines(std::cin, opts.peers, error);
    } else {
        std::ifstream file(opts.peersFile);
        if (!file) {
            std::fprintf(stderr, "icepunch: cannot read %s\n", opts.peersFile.c_str());
            return false;
        }
        ok = icepunch::readPeerLines(file, opts.peers, error);
    }
    if (!ok) std::fprintf(stderr, "icepunch: %s\n", error.c_str());
    if (ok && opts.peers.empty()) {
        std::fprintf(stderr, "icepunch: no peer candidates\n");
        ok = false;
    }
    return ok;
}

ICEConfig makeConfig(const icepunch::Options& opts, int fd) {
    ICEConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.fd = fd;
    if (opts.haveLocalId)
        std::memcpy(cfg.localId, opts.localId, sizeof(cfg.localId));
    else
        IICEAgent::generateID(reinterpret_cast<char*>(cfg.localId), sizeof(cfg.localId));
    std::memcpy(cfg.peerId, opts.peerId, sizeof(cfg.peerId));
    cfg.timeoutMs = opts.timeoutMs;
    cfg.candidateCount = static_cast<int>(opts.peers.size());
    for (size_t i = 0; i < opts.peers.size(); ++i) {
        std::snprintf(cfg.candidates[i].ip, sizeof(cfg.candidates[i].ip), "%s", opts.peers[i].ip.c_str());
        cfg.candidates[i].port = opts.peers[i].port;
    }
    cfg.localNatValue = opts.localNat;
    cfg.peerNatValue = opts.peerNat;
    cfg.extraSocketBasePort = opts.extraBasePort;
    return cfg;
}

}  // namespace

int main(int argc, char** argv) {
    Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&logToStderr));
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(icepunch::usageText(), stdout);
        return 0;
    }
    icepunch::Options opts;
    std::string error;
    if (!icepunch::parseOptions(argc, argv, opts, error)) {
        std::fprintf(stderr, "icepunch: %s\n%s", error.c_str(), icepunch::usageText());
        return 2;
    }

    Socket socket(1);
    Address local(opts.bind.ip.c_str(), static_cast<unsigned short>(opts.bind.port));
    Address bound;
    if (socket.bind(local) != 0 || socket.getLocalAddress(bound) != 0) {
        std::fprintf(stderr, "icepunch: cannot bind %s:%d\n", opts.bind.ip.c_str(), opts.bind.port);
        return 2;
    }
    say("bound %s:%d\n", bound.getIp(), bound.getPort());

    if (opts.haveStun) {
        icepunch::Endpoint mapped;
        if (!icepunch::learnMappedAddress(socket.getFd(), opts.stun, mapped)) {
            std::printf("stun-failed\n");
            return 1;
        }
        say("mapped %s:%d\n", mapped.ip.c_str(), mapped.port);
    }

    if (!readPeers(opts)) return 2;

    ensureICEAgentFactory();
    IICEAgent* agent = createICEAgent();
    if (agent == nullptr) {
        std::fprintf(stderr, "icepunch: no ICE agent component\n");
        return 2;
    }
    Outcome outcome;
    ICEConfig cfg = makeConfig(opts, socket.getFd());
    if (!agent->setConfig(cfg) && agent->isTooManyFds())
        std::fprintf(stderr, "icepunch: too many sockets in use, trying the basic flow\n");
    agent->setConnInfoHandler(ConnInfoHandler::fromFunction(&onConnInfo), &outcome);
    if (opts.invert) agent->enableByteInversion();

    bool started = agent->startConnectCheck();
    if (started) {
        std::unique_lock<std::mutex> guard(outcome.lock);
        outcome.done.wait_for(guard, std::chrono::milliseconds(opts.waitMs), [&] { return outcome.called; });
    }
    bool ok;
    ConnInfo info;
    {
        std::lock_guard<std::mutex> guard(outcome.lock);
        ok = outcome.called && outcome.ok;
        info = outcome.info;
    }
    agent->release();

    if (!ok) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("connected fd=%d local=%s:%d remote=%s:%d\n", info.fd, info.local.ip, info.local.port,
                info.remote.ip, info.remote.port);
    std::fflush(stdout);
    // A path found on an extra socket is ours to close now.
    if (info.fd != socket.getFd()) Socket(info.fd, true);
    return 0;
}
