// noltxfer: one nolt connection without handshake between two processes.
//   noltxfer recv --port P
//   noltxfer send --port P [--host 127.0.0.1] (--bytes N | --seconds T) [--sndbuf BYTES] [--cc bbr2|native]
// The two exchange noltfd, MSS and UDP port over a TCP side channel on P,
// open the connection, move the bytes and check length and hash; each
// prints one result line: role, bytes, seconds, goodput, CPU seconds, control.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ModeTrace.h"
#include "ResultStream.h"
#include "SideChannel.h"
#include "UsageError.h"
#include "ccctrl/nolt_ccctrl.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

const char kSynopsis[] =
    "usage: noltxfer recv --port P [--host LISTEN-ADDR]\n"
    "       noltxfer send --port P [--host ADDR] (--bytes N | --seconds T) [--sndbuf BYTES] [--cc bbr2|native]\n";

struct Options {
    bool send = false;
    int port = 0;
    std::string host = "127.0.0.1";
    long long bytes = 0;
    int seconds = 0;
    int sndbuf = 0;
    std::string cc = "bbr2";  // what a version-2 connection runs
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

std::string controlName(int fd) {
    nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
    if (conn == nullptr) return "?";
    std::string name = conn->bufmgnt != nullptr && conn->bufmgnt->cc.ops.name != nullptr ? conn->bufmgnt->cc.ops.name : "?";
    nolt_connection_put(conn);
    return name;
}

int parse(int argc, char **argv, Options &o) {
    if (argc < 2) return -1;
    std::string role = argv[1];
    if (role != "send" && role != "recv") return -1;
    o.send = role == "send";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--port") o.port = atoi(v);
        else if (k == "--host") o.host = v;
        else if (k == "--bytes") o.bytes = atoll(v);
        else if (k == "--seconds") o.seconds = atoi(v);
        else if (k == "--sndbuf") o.sndbuf = atoi(v);
        else if (k == "--cc") o.cc = v;
        else return -1;
    }
    if ((argc - 2) % 2 != 0 || o.port < 1 || o.port > 65535 || (o.cc != "native" && o.cc != "bbr2")) return -1;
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
    nolt_init_config_t config{};
    config.thread_count = 2;
    if (nolt_initialization(&config) != 0) return 1;
    if (o.cc == "native") nolt_ccctrl_pin(NOLT_CC_NATIVE);
    int side = o.send ? noltxfer::sideConnect(o.host.c_str(), o.port) : noltxfer::sideListen(o.host.c_str(), o.port);
    if (side < 0) {
        fprintf(stderr, "noltxfer: side channel on port %d failed\n", o.port);
        return 1;
    }
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, o.send ? "0.0.0.0" : "0.0.0.0", &local.sin_addr);
    int len = 16;
    if (nolt_bind(fd, reinterpret_cast<sockaddr *>(&local), 16) != 0 ||
        nolt_getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        return 1;
    }
    if (o.sndbuf > 0) nolt_setsockopt(fd, 0, 1, &o.sndbuf, sizeof(int));
    noltxfer::sendLine(side, std::to_string(fd) + " 1316 " + std::to_string(ntohs(local.sin_port)));
    std::string line;
    int peerFd = 0, peerMss = 0, peerPort = 0;
    if (!noltxfer::readLine(side, line, 30000) || sscanf(line.c_str(), "%d %d %d", &peerFd, &peerMss, &peerPort) != 3) {
        return 1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(peerPort));
    sockaddr_in sideAddr{};
    socklen_t sl = sizeof(sideAddr);
    getpeername(side, reinterpret_cast<sockaddr *>(&sideAddr), &sl);
    peer.sin_addr = sideAddr.sin_addr;
    nolt_handshake_info_t info{};
    info.peer_noltfd = peerFd;
    info.peer_mss = peerMss;
    if (nolt_connect_without_hs(fd, reinterpret_cast<sockaddr *>(&peer), 16) != 0 || nolt_set_handshakeinfo(fd, &info) != 0) {
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpuSeconds();
    uint64_t hash = 0xcbf29ce484222325ull;
    long long moved = 0;
    bool ok = true;
    noltxfer::ModeTrace modes(fd);
    if (o.send) {
        std::mt19937 gen(12345);
        std::vector<uint8_t> chunk(1 << 16);
        size_t at = chunk.size();
        auto stopAt = start + std::chrono::seconds(o.seconds);
        while (o.bytes > 0 ? moved < o.bytes : std::chrono::steady_clock::now() < stopAt) {
            modes.sample();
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
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            hash = fnv(hash, chunk.data() + at, static_cast<size_t>(rc));
            at += static_cast<size_t>(rc);
            moved += rc;
        }
        noltxfer::sendLine(side, "done " + std::to_string(moved) + " " + std::to_string(hash));
        ok = ok && noltxfer::readLine(side, line, 600000) && line == "ok";
    } else {
        std::vector<uint8_t> buf(1 << 16);
        long long expected = -1;
        uint64_t expectedHash = 0;
        auto giveUp = start + std::chrono::seconds(600);
        while ((expected < 0 || moved < expected) && std::chrono::steady_clock::now() < giveUp) {
            int n = nolt_recv(fd, reinterpret_cast<char *>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n > 0) {
                hash = fnv(hash, buf.data(), static_cast<size_t>(n));
                moved += n;
                continue;
            }
            if (n < 0) break;
            if (expected < 0 && noltxfer::readLine(side, line, 0)) {
                unsigned long long h = 0;
                if (sscanf(line.c_str(), "done %lld %llu", &expected, &h) != 2) break;
                expectedHash = h;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ok = expected == moved && expectedHash == hash;
        noltxfer::sendLine(side, ok ? "ok" : "mismatch");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuSeconds() - cpu0;
    fprintf(results, "role=%s bytes=%lld seconds=%.3f goodput_mbit=%.1f cpu_s=%.3f cpu_s_per_gb=%.2f control=%s check=%s\n",
            o.send ? "send" : "recv", moved, secs, moved * 8 / secs / 1e6, cpu,
            moved > 0 ? cpu / (moved / 1e9) : 0.0, controlName(fd).c_str(), ok ? "ok" : "FAILED");
    if (o.send) fprintf(results, "role=send modes_s=%s\n", modes.summary().c_str());
    fflush(results);
    nolt_close(fd);
    close(side);
    nolt_deinitialization();
    return ok ? 0 : 1;
}
