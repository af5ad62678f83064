// icepunch: runs one side of an ICE punch and prints the path or the failure.
//
// It binds its UDP socket, optionally learns the socket's mapped address from
// a STUN server, reads the peer's candidates (command line, a file or
// standard input), runs an ICE agent with the given ids and NAT values, and
// prints "connected fd=N local=IP:PORT remote=IP:PORT" or "failed: REASON".
// Results go to standard output, everything else to standard error; --wait
// bounds the whole run.
#include "IcePunchOptions.h"
#include "IcePunchStun.h"
#include "PeerInput.h"
#include "LibraryLines.h"
#include "ResultStream.h"
#include "UsageError.h"

#include "ICEAgent/ICEAgent.h"
#include "Infra3/PrintLog.h"
#include "Net/Address.h"
#include "Net/Socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace Vornex::DAZEzaruz;
using Clock = std::chrono::steady_clock;

namespace {

const int kStunTimeoutMs = 3000;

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

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// The descriptor of the candidate list: -1 when there is none, -2 after a
// usage error for a file that cannot be opened. Opened before anything is
// printed, without blocking on a named pipe that has no writer yet.
int openPeerList(const icepunch::Options& opts) {
    if (opts.peersFile.empty()) return -1;
    if (opts.peersFile == "-") return 0;
    int fd = open(opts.peersFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        cli::usageError("icepunch", cli::badValue("--peers-file", opts.peersFile, std::strerror(errno)),
                        icepunch::synopsisText());
        return -2;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// 0 when the candidates are in, else the exit code after saying why.
int readPeers(icepunch::Options& opts, int fd, Clock::time_point deadline, FILE* results) {
    if (fd < 0) return 0;
    const bool fromStdin = fd == 0;
    std::string error;
    icepunch::PeerInput read = icepunch::readPeerLinesUntil(fd, deadline, opts.peers, error);
    if (!fromStdin) close(fd);
    const std::string source = fromStdin ? "standard input" : cli::shown(opts.peersFile);
    switch (read) {
    case icepunch::PeerInput::Complete:
        break;
    case icepunch::PeerInput::TimedOut:
        std::fprintf(results, "failed: no candidates: the list from %s did not end within --wait %d ms\n",
                     source.c_str(), opts.waitMs);
        return 1;
    case icepunch::PeerInput::BadLine:
        return cli::usageError("icepunch", "--peers-file " + source + ": " + error, icepunch::synopsisText());
    case icepunch::PeerInput::ReadError:
        std::fprintf(results, "failed: cannot read candidates from %s: %s\n", source.c_str(), error.c_str());
        return 1;
    }
    if (opts.peers.empty()) {
        std::fprintf(results, "failed: no candidates: none given and none read from %s\n", source.c_str());
        return 1;
    }
    return 0;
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

// Runs the agent until it reports or the deadline passes; prints the result.
int punch(const icepunch::Options& opts, Socket& socket, Clock::time_point deadline, FILE* results) {
    ensureICEAgentFactory();
    IICEAgent* agent = createICEAgent();
    if (agent == nullptr) {
        std::fprintf(results, "failed: no ICE agent component\n");
        return 1;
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
        outcome.done.wait_until(guard, deadline, [&] { return outcome.called; });
    }
    bool called, ok;
    ConnInfo info;
    {
        std::lock_guard<std::mutex> guard(outcome.lock);
        called = outcome.called;
        ok = outcome.called && outcome.ok;
        info = outcome.info;
    }
    agent->release();

    if (!started) {
        std::fprintf(results, "failed: the ICE agent did not start\n");
        return 1;
    }
    if (!called) {
        std::fprintf(results, "failed: no result within --wait %d ms\n", opts.waitMs);
        return 1;
    }
    if (!ok) {
        std::fprintf(results,
                     "failed: no answer from any candidate within the session time (--timeout %d ms); "
                     "both sides must run at the same time\n",
                     opts.timeoutMs);
        return 1;
    }
    std::fprintf(results, "connected fd=%d local=%s:%d remote=%s:%d\n", info.fd, info.local.ip, info.local.port,
                 info.remote.ip, info.remote.port);
    // A path found on an extra socket is ours to close now.
    if (info.fd != socket.getFd()) Socket(info.fd, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point started = Clock::now();
    FILE* results = cli::claimStandardOutputForResults();
    // The punch's trace lines (which flow, which candidate) belong in the log.
    Vornex::Infra::setLogLevel(Vornex::Infra::logLevelTrace);
    if (cli::wantsHelp(argc, argv)) {
        std::fputs(icepunch::usageText(), results);
        return 0;
    }
    icepunch::Options opts;
    std::string error;
    if (!icepunch::parseOptions(argc, argv, opts, error) || !(error = cli::libraryLogProblem()).empty())
        return cli::usageError("icepunch", error, icepunch::synopsisText());
    const Clock::time_point deadline = started + std::chrono::milliseconds(opts.waitMs);
    const int peerList = openPeerList(opts);
    if (peerList == -2) return cli::kUsageExitCode;

    Socket socket(1);
    Address local(opts.bind.ip.c_str(), static_cast<unsigned short>(opts.bind.port));
    Address bound;
    if (socket.bind(local) != 0 || socket.getLocalAddress(bound) != 0) {
        std::fprintf(results, "failed: cannot bind %s:%d: %s\n", opts.bind.ip.c_str(), opts.bind.port,
                     std::strerror(errno));
        return 1;
    }
    std::fprintf(results, "bound %s:%d\n", bound.getIp(), bound.getPort());

    if (opts.haveStun) {
        icepunch::Endpoint mapped;
        const int stunMs = std::min(kStunTimeoutMs, msLeft(deadline));
        if (stunMs <= 0 || !icepunch::learnMappedAddress(socket.getFd(), opts.stun, stunMs, mapped)) {
            std::fprintf(results, "failed: no STUN answer from %s:%d within %d ms\n", opts.stun.ip.c_str(),
                         opts.stun.port, stunMs);
            return 1;
        }
        std::fprintf(results, "mapped %s:%d\n", mapped.ip.c_str(), mapped.port);
    }

    if (int rc = readPeers(opts, peerList, deadline, results)) return rc;
    return punch(opts, socket, deadline, results);
}
