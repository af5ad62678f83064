// noltxfer: one nolt connection between two processes, without handshake or
// by one of the library's handshakes.
//   noltxfer recv --port P [handshake options]
//   noltxfer send --port P [--host 127.0.0.1] (--bytes N | --seconds T) [--sndbuf BYTES] [--cc bbr2|native]
//            [--hs none|classic|rendezvous|p2p|0rtt|p2p-0rtt] [--hs-side listen|connect]
//            [--mss N] [--padding 0|1] [--nego 0|1] [--ids mirrored|equal]
// Either role also takes --udp-port U (bind the nolt socket there),
// --to-port R (send to port R of the peer's host instead of the peer's
// socket, for a relay in between) and --pmtud 1 (path-MTU discovery on, as
// the nolt channel sets it: option 12 = {1, 30}).
// The two exchange noltfd, MSS and UDP port over a TCP side channel on P,
// open the connection, move the bytes and check length and hash; each
// prints one result line: role, bytes, seconds, goodput, CPU seconds, the
// handshake with state, header version and MSS, control.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Handshake.h"
#include "ModeTrace.h"
#include "LibraryLines.h"
#include "ResultStream.h"
#include "SideChannel.h"
#include "UsageError.h"
#include "ccctrl/nolt_ccctrl.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

const char kSynopsis[] =
    "usage: noltxfer recv --port P [--host LISTEN-ADDR] [HANDSHAKE]\n"
    "       noltxfer send --port P [--host ADDR] (--bytes N | --seconds T) [--sndbuf BYTES] [--cc bbr2|native] [HANDSHAKE]\n"
    "HANDSHAKE: [--hs none|classic|rendezvous|p2p|0rtt|p2p-0rtt] [--hs-side listen|connect]\n"
    "           [--mss N] [--padding 0|1] [--nego 0|1] [--ids mirrored|equal]\n"
    "           (recv listens, send connects by default)\n"
    "either role: [--udp-port U] [--to-port R] [--pmtud 0|1] [-v] [--log FILE]\n"
    "  -v, --verbose: the library's log lines on standard error; --log FILE: appended to FILE\n";

// hs, hsSide and ids hold the words as typed; parse() checks them and turns them into the fields
// of handshake. hs is kept for the result line too.
struct Options {
    bool send = false;
    int port = 0;
    std::string host = "127.0.0.1";
    long long bytes = 0;
    int seconds = 0;
    int sndbuf = 0;
    std::string cc = "bbr2";  // what a version-2 connection runs
    std::string hs = "none";
    std::string hsSide;
    std::string ids = "mirrored";
    noltxfer::HsSettings handshake;
    int udpPort = 0;  // 0: any
    int toPort = 0;   // 0: the peer's own UDP port
    int pmtud = 0;
};

// User and system time of the whole process, the library's threads included. Only the difference
// of two calls is used.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the hash so far and returns it with n more bytes, wrapping modulo 2^64. Hashing "ab" and
// then "c" gives the same as "abc", so the two roles may cut the stream into different pieces and
// still agree.
uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// What the result line says about the connection. The defaults stay when the connection is not
// found.
struct ConnFacts {
    std::string control = "?";
    int version = 0;
    int mss = 0;
};

ConnFacts factsOf(int fd) {
    ConnFacts f;
    nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
    if (conn == nullptr) return f;
    // The name is copied into the string, so it outlives the reference given back below.
    if (conn->bufmgnt != nullptr && conn->bufmgnt->cc.ops.name != nullptr) f.control = conn->bufmgnt->cc.ops.name;
    f.version = conn->hdr_version;
    f.mss = conn->bufmgnt != nullptr ? static_cast<int>(conn->bufmgnt->sk.mss) : 0;
    nolt_connection_put(conn);
    return f;
}

// Returns 0 with o complete, or -1 for a usage error. Numbers are read with atoi, so text gives 0,
// which the range check refuses for --port but which means "not set" for --udp-port and --to-port.
int parse(int argc, char **argv, Options &o) {
    if (argc < 2) return -1;
    std::string role = argv[1];
    if (role != "send" && role != "recv") return -1;
    o.send = role == "send";
    for (int i = 2; i < argc; ++i) {
        // Tried before the check for a value, because -v stands alone.
        if (cli::takeLibraryLineOption(argc, argv, i)) continue;
        if (i + 1 >= argc) return -1;
        // Moves i on to the value; the loop's own step then reaches the next name.
        std::string k = argv[i++];
        const char *v = argv[i];
        if (k == "--port") o.port = atoi(v);
        else if (k == "--host") o.host = v;
        else if (k == "--bytes") o.bytes = atoll(v);
        else if (k == "--seconds") o.seconds = atoi(v);
        else if (k == "--sndbuf") o.sndbuf = atoi(v);
        else if (k == "--cc") o.cc = v;
        else if (k == "--hs") o.hs = v;
        else if (k == "--hs-side") o.hsSide = v;
        else if (k == "--mss") o.handshake.mss = atoi(v);
        else if (k == "--padding") o.handshake.padding = atoi(v) != 0;
        else if (k == "--nego") o.handshake.nego = atoi(v) != 0;
        else if (k == "--ids") o.ids = v;
        else if (k == "--udp-port") o.udpPort = atoi(v);
        else if (k == "--to-port") o.toPort = atoi(v);
        else if (k == "--pmtud") o.pmtud = atoi(v);
        else return -1;
    }
    if (o.port < 1 || o.port > 65535 || (o.cc != "native" && o.cc != "bbr2")) return -1;
    if (!noltxfer::parseHsKind(o.hs, &o.handshake.kind)) return -1;
    if (o.udpPort < 0 || o.udpPort > 65535 || o.toPort < 0 || o.toPort > 65535) return -1;
    if (o.pmtud != 0 && o.pmtud != 1) return -1;
    if (!o.hsSide.empty() && o.hsSide != "listen" && o.hsSide != "connect") return -1;
    // Without --hs-side the receiver listens and the sender connects; with it the handshake side
    // no longer depends on who sends.
    o.handshake.listening = o.hsSide.empty() ? !o.send : o.hsSide == "listen";
    if (o.ids != "mirrored" && o.ids != "equal") return -1;
    o.handshake.equalIds = o.ids == "equal";
    // A sender needs exactly one of the two limits. With neither, both tests are true; with both,
    // both are false; either way they are equal and refused. A receiver needs none, since it
    // learns the length from the sender.
    if (o.send && (o.bytes <= 0) == (o.seconds <= 0)) return -1;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    FILE *results = cli::claimStandardOutputForResults();
    if (cli::wantsHelp(argc, argv)) {
        fputs(kSynopsis, results);
        return 0;
    }
    Options o;
    if (parse(argc, argv, o) != 0) return cli::usageError("noltxfer", "bad arguments", kSynopsis);
    const std::string logProblem = cli::libraryLogProblem();
    if (!logProblem.empty()) return cli::usageError("noltxfer", logProblem, kSynopsis);
    nolt_init_config_t config{};
    config.thread_count = 2;
    if (nolt_initialization(&config) != 0) return 1;
    // Only "native" pins a control; with bbr2 the library chooses, and the result line shows the
    // control that was found.
    if (o.cc == "native") nolt_ccctrl_pin(NOLT_CC_NATIVE);
    // The side channel comes first, since everything the peers must know of each other travels
    // over it.
    int side = o.send ? noltxfer::sideConnect(o.host.c_str(), o.port) : noltxfer::sideListen(o.host.c_str(), o.port);
    if (side < 0) {
        fprintf(stderr, "noltxfer: side channel on port %d failed\n", o.port);
        return 1;
    }
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(o.udpPort));
    int len = 16;
    // nolt_getsockname overwrites local, so its port is the real one even when --udp-port was left
    // at 0.
    if (nolt_bind(fd, reinterpret_cast<sockaddr *>(&local), 16) != 0 ||
        nolt_getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        return 1;
    }
    if (o.sndbuf > 0) nolt_setsockopt(fd, 0, 1, &o.sndbuf, sizeof(int));
    const int32_t pmtud[2] = {1, 30};  // enable, packet count (two 32-bit words)
    if (o.pmtud == 1 && nolt_setsockopt(fd, 0, 12, pmtud, sizeof(pmtud)) != 0) {
        fprintf(stderr, "noltxfer: path-MTU discovery refused\n");
        return 1;
    }
    if (noltxfer::hsPrepare(fd, o.handshake) != 0) return 1;
    // Sent after hsPrepare, so a listening side is already listening when the peer learns its
    // port. Both roles send before they read, so neither waits for the other. Descriptor 5 on port
    // 40000 gives "5 1316 40000".
    noltxfer::sendLine(side, std::to_string(fd) + " 1316 " + std::to_string(ntohs(local.sin_port)));
    std::string line;
    int peerFd = 0, peerMss = 0, peerPort = 0;
    if (!noltxfer::readLine(side, line, 30000) || sscanf(line.c_str(), "%d %d %d", &peerFd, &peerMss, &peerPort) != 3) {
        return 1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(o.toPort != 0 ? o.toPort : peerPort));
    // The peer's host is taken from the side channel's TCP connection, so the receiver needs no
    // option for the sender's address, and with --to-port a relay must run on that host.
    sockaddr_in sideAddr{};
    socklen_t sl = sizeof(sideAddr);
    getpeername(side, reinterpret_cast<sockaddr *>(&sideAddr), &sl);
    peer.sin_addr = sideAddr.sin_addr;
    // A 0-RTT sender's first bytes travel with its request.
    std::mt19937 gen(12345);
    // The generator has a fixed seed, so every run sends the same byte sequence.
    std::vector<uint8_t> chunk(1 << 16);
    for (auto &c : chunk) c = static_cast<uint8_t>(gen());
    int first = 0;
    bool zeroRtt = o.handshake.kind == noltxfer::HsKind::Ortt || o.handshake.kind == noltxfer::HsKind::P2pOrtt;
    // With --bytes 1000 all 1000 bytes go with the request, with --bytes 1000000 the first 4096.
    // With --seconds it stays 0 and all data goes through nolt_send.
    if (o.send && zeroRtt && !o.handshake.listening && o.bytes > 0) first = static_cast<int>(std::min<long long>(o.bytes, 4096));
    // On a listener hsOpen returns the accepted descriptor, so the listening one is kept here to
    // be closed at the end.
    int listenFd = fd;
    fd = noltxfer::hsOpen(fd, o.handshake, peer, peerFd, peerMss, chunk.data(), first);
    if (fd < 0) {
        fprintf(stderr, "noltxfer: the %s handshake did not complete\n", o.hs.c_str());
        return 1;
    }
    // Read straight after opening, because the state may have changed by the time it is printed.
    int connectedState = nolt_getsockstatus(fd);
    // Waits for room (sender) or data (receiver) on an epoll set.
    int eid = nolt_epoll_create();
    if (eid < 0 || nolt_epoll_add(eid, fd, o.send ? NOLT_EPOLL_OUT : NOLT_EPOLL_IN) != 0) return 1;
    nolt_epoll_event_t ready[1];
    // The clock starts once the connection is open, so the handshake is not part of the seconds or
    // the goodput.
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpuSeconds();
    uint64_t hash = 0xcbf29ce484222325ull;
    long long moved = 0;
    bool ok = true;
    noltxfer::ModeTrace modes(fd);
    if (o.send) {
        // The bytes sent with the request have left the chunk already: they are hashed and counted
        // here, and the loop goes on behind them.
        size_t at = static_cast<size_t>(first);
        hash = fnv(hash, chunk.data(), at);
        moved = first;
        auto stopAt = start + std::chrono::seconds(o.seconds);
        while (o.bytes > 0 ? moved < o.bytes : std::chrono::steady_clock::now() < stopAt) {
            modes.sample();
            // New bytes are made only when the chunk is used up, so a partial send resumes where
            // it stopped: after 20000 accepted bytes the next call offers the remaining 45536.
            if (at == chunk.size()) {
                for (auto &c : chunk) c = static_cast<uint8_t>(gen());
                at = 0;
            }
            long long want = static_cast<long long>(chunk.size() - at);
            if (o.bytes > 0 && want > o.bytes - moved) want = o.bytes - moved;
            int rc = nolt_send(fd, reinterpret_cast<const char *>(chunk.data() + at), static_cast<int>(want), 8);
            if (rc < 0) {
                ok = false;
                break;
            }
            if (rc == 0) {
                nolt_epoll_wait(eid, ready, 1, 5);  // at most the mode trace's 5 ms
                continue;
            }
            // Hashes only what nolt_send accepted; hashing all that was offered would count the
            // rest again on the next round.
            hash = fnv(hash, chunk.data() + at, static_cast<size_t>(rc));
            at += static_cast<size_t>(rc);
            moved += rc;
        }
        // Tells the receiver the final length and hash, which with --seconds are not known
        // earlier. It may overtake data still in flight, so the receiver goes on reading up to
        // that length.
        noltxfer::sendLine(side, "done " + std::to_string(moved) + " " + std::to_string(hash));
        // Waits up to ten minutes for the verdict, but not at all when sending has failed.
        ok = ok && noltxfer::readLine(side, line, 600000) && line == "ok";
    } else {
        std::vector<uint8_t> buf(1 << 16);
        // Stays at -1 until the sender's "done" line is read.
        long long expected = -1;
        uint64_t expectedHash = 0;
        auto giveUp = start + std::chrono::seconds(600);
        // Ends when the announced length has arrived, or after 600 s.
        while ((expected < 0 || moved < expected) && std::chrono::steady_clock::now() < giveUp) {
            int n = nolt_recv(fd, reinterpret_cast<char *>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n > 0) {
                hash = fnv(hash, buf.data(), static_cast<size_t>(n));
                moved += n;
                continue;
            }
            if (n < 0) break;
            // Reached only when no data is waiting. The time-out of 0 makes the call return at
            // once if no line has started, so the transfer is not held up.
            if (expected < 0 && noltxfer::readLine(side, line, 0)) {
                unsigned long long h = 0;
                if (sscanf(line.c_str(), "done %lld %llu", &expected, &h) != 2) break;
                expectedHash = h;
                continue;
            }
            nolt_epoll_wait(eid, ready, 1, 50);  // the side channel is read between waits
        }
        // If the "done" line never came, expected is -1 and cannot equal moved, so an early end
        // counts as a mismatch.
        ok = expected == moved && expectedHash == hash;
        noltxfer::sendLine(side, ok ? "ok" : "mismatch");
    }
    // Taken after the verdict, so the sender's seconds include the delivery of its last bytes and
    // not just their queueing.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuSeconds() - cpu0;
    // Read before nolt_close, while the descriptor can still be looked up.
    ConnFacts facts = factsOf(fd);
    int actualMss = 0;  // the payload size path-MTU discovery settled on (the MSS's without it)
    if (nolt_get_actualMSS(fd, &actualMss) != 0) actualMss = -1;
    // 125000000 bytes in 10 s give 100.0 Mbit/s, and 0.5 CPU seconds for them give 4.00 per GB.
    // With nothing moved the CPU figure is 0.0 instead of a division by zero.
    fprintf(results,
            "role=%s bytes=%lld seconds=%.3f goodput_mbit=%.1f cpu_s=%.3f cpu_s_per_gb=%.2f hs=%s state=%d version=%d "
            "mss=%d control=%s check=%s revision=%s actual_mss=%d\n",
            o.send ? "send" : "recv", moved, secs, moved * 8 / secs / 1e6, cpu, moved > 0 ? cpu / (moved / 1e9) : 0.0,
            o.hs.c_str(), connectedState, facts.version, facts.mss, facts.control.c_str(), ok ? "ok" : "FAILED",
            nolt_profile()->revision, actualMss);
    if (o.send) fprintf(results, "role=send modes_s=%s\n", modes.summary().c_str());
    fflush(results);
    nolt_epoll_release(eid);
    nolt_close(fd);
    // Without a separate accepted descriptor the two are the same, and it must not be closed
    // twice.
    if (listenFd != fd) nolt_close(listenFd);
    close(side);
    nolt_deinitialization();
    return ok ? 0 : 1;
}
