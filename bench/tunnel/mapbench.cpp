// pellix_mapbench: one mapped port in the namespace lab (tests/e2e/E2eLab.h),
// beside socat next to the device on the same path, in one run. Root only:
// everything runs in namespaces it makes and removes.
//
//   pellix_mapbench [--kind p2p|udprelay|local|tcprelay] [--trans-type 0|1]
//                   [--bulk BYTES] [--bursts 1,8,64,256] [--until-close 0|1] [--idle SECONDS]
//
// --bulk: one download and one upload of BYTES through the tunnel and through
//   socat; goodput each way and the CPU seconds per GB of the processes that
//   carry it, from /proc: the client program, the device stand-in
//   (simdevice) and the relay stand-in the kind passes (simrelay,
//   simtcpagent) apart, and socat's processes.
// --bursts: N connections at once each fetching a 1 KiB body; time to the
//   first byte and to the fetch's end p50/p99 through the tunnel and through
//   socat. --until-close 1: each fetch reads until the server closes the
//   connection (an HTTP/1.0 client, nc), not only until Content-Length.
// --idle: the client program left alone with its port mapped and connected:
//   its CPU over the time, per thread, and its system calls per second
//   (strace -c -f for the same time).
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"
#include "LoadFetch.h"

namespace {

constexpr int kLocalPort = 18080;
constexpr uint64_t kBurstBody = 1024;

struct Options {
    e2e::Kind kind = e2e::Kind::p2p;
    int transType = 0;
    uint64_t bulk = 0;
    std::vector<int> bursts;
    bool untilClose = false;
    int idleSeconds = 0;
};

const char kUsage[] =
    "usage: pellix_mapbench [--kind p2p|udprelay|local|tcprelay] [--trans-type 0|1] [--bulk BYTES]\n"
    "                       [--bursts N,N,...] [--until-close 0|1] [--idle SECONDS]\n";

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--kind") {
            if (!e2e::kindFromName(value, o.kind)) return false;
        } else if (arg == "--trans-type") {
            o.transType = std::atoi(value.c_str());
        } else if (arg == "--bulk") {
            o.bulk = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--bursts") {
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ','))
                if (std::atoi(item.c_str()) > 0) o.bursts.push_back(std::atoi(item.c_str()));
        } else if (arg == "--until-close") {
            o.untilClose = value == "1";
        } else if (arg == "--idle") {
            o.idleSeconds = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && (o.transType == 0 || o.transType == 1) && o.idleSeconds >= 0;
}

double nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

double ticksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// utime + stime of a /proc stat file, with what its waited-for children
// used (cutime + cstime: socat's children that ended during a transfer), in
// clock ticks; the name (comm) and parent too.
bool readStat(const std::string& path, long long& ticks, std::string& name, pid_t* parent = nullptr)
{
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return false;
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    name = text.substr(open + 1, close - open - 1);
    std::stringstream rest(text.substr(close + 2));
    std::string field;
    ticks = 0;
    for (int i = 3; rest >> field && i <= 17; ++i) {
        if (i == 4 && parent != nullptr) *parent = static_cast<pid_t>(std::atoi(field.c_str()));
        if (i >= 14) ticks += std::atoll(field.c_str());
    }
    return true;
}

// CPU seconds of a process and its descendants, alive or reaped (a reaped
// child's time is in its parent's cutime): socat with the children it
// forks, the device stand-in. Only the lab's own processes: others of the
// same name on a shared machine are no part of the run.
double cpuOfTree(pid_t root)
{
    if (root <= 0) return 0;
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, long long> own;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        long long ticks = 0;
        std::string name;
        pid_t parent = 0;
        if (!readStat(std::string("/proc/") + entry->d_name + "/stat", ticks, name, &parent)) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        parents[pid] = parent;
        own[pid] = ticks;
    }
    closedir(dir);
    double total = 0;
    for (const auto& entry : own) {
        pid_t at = entry.first;
        for (int depth = 0; depth < 64 && at > 1 && at != root; ++depth) {
            auto up = parents.find(at);
            at = up == parents.end() ? 0 : up->second;
        }
        if (at == root) total += static_cast<double>(entry.second);
    }
    return total / ticksPerSecond();
}

// Waits (at most 10 s) until root has no child process. socat forks one per
// connection, and the child ends only after its connection closed; read
// while it is being reaped, its time would show in neither its own stat nor
// socat's cutime. Once it is gone its time is in socat's.
void waitForChildrenToEnd(pid_t root)
{
    if (root <= 0) return;
    const std::string path = "/proc/" + std::to_string(root) + "/task/" + std::to_string(root) + "/children";
    for (const double end = nowSeconds() + 10; nowSeconds() < end;) {
        std::ifstream in(path);
        std::string child;
        if (!(in >> child)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

double cpuOfPid(pid_t pid)
{
    long long ticks = 0;
    std::string name;
    return readStat("/proc/" + std::to_string(pid) + "/stat", ticks, name) ? static_cast<double>(ticks) / ticksPerSecond()
                                                                            : 0;
}

// Per thread name: CPU seconds (threads of one name summed).
std::map<std::string, double> cpuPerThread(pid_t pid)
{
    std::map<std::string, double> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        long long ticks = 0;
        std::string name;
        if (readStat(base + "/" + entry->d_name + "/stat", ticks, name))
            out[name] += static_cast<double>(ticks) / ticksPerSecond();
    }
    closedir(dir);
    return out;
}

e2e::LoadResult load(const e2e::E2eLab& lab, const std::string& host, int port, const std::string& path,
                     uint64_t size, const std::string& sha, int connections, bool upload, bool untilClose = false)
{
    e2e::LoadRequest request;
    request.ns = lab.clientNs();
    request.host = host;
    request.port = port;
    request.path = path;
    request.size = size;
    request.sha256 = sha;
    request.connections = connections;
    request.upload = upload;
    request.untilClose = untilClose;
    return e2e::loadFetchReported(request);
}

struct BulkRow {
    double mbit = 0;
    double clientCpuPerGB = 0;  // the client program (0 for socat)
    double relayCpuPerGB = 0;   // the device stand-in, or socat with its children
    double relayStandInCpuPerGB = -1;  // simrelay or simtcpagent; -1: the path has none
    bool exact = false;
};

BulkRow bulk(const e2e::E2eLab& lab, const std::string& host, int port, const std::string& sha, uint64_t bytes,
             bool upload, pid_t relayPid, pid_t clientPid, pid_t standInPid = -1)
{
    waitForChildrenToEnd(relayPid);
    const double relayBefore = cpuOfTree(relayPid);
    const double clientBefore = clientPid > 0 ? cpuOfPid(clientPid) : 0;
    const double standInBefore = standInPid > 0 ? cpuOfTree(standInPid) : 0;
    const e2e::LoadResult got = load(lab, host, port, upload ? "/upload" : "/bulk.bin", bytes, sha, 1, upload);
    waitForChildrenToEnd(relayPid);
    const double relayAfter = cpuOfTree(relayPid);
    const double clientAfter = clientPid > 0 ? cpuOfPid(clientPid) : 0;
    const double standInAfter = standInPid > 0 ? cpuOfTree(standInPid) : 0;
    BulkRow row;
    row.exact = got.allExact();
    row.mbit = got.seconds > 0 ? static_cast<double>(got.bytes) * 8 / got.seconds / 1e6 : 0;
    const double gb = static_cast<double>(got.bytes) / 1e9;
    row.clientCpuPerGB = gb > 0 ? (clientAfter - clientBefore) / gb : 0;
    row.relayCpuPerGB = gb > 0 ? (relayAfter - relayBefore) / gb : 0;
    if (standInPid > 0) row.relayStandInCpuPerGB = gb > 0 ? (standInAfter - standInBefore) / gb : 0;
    return row;
}

// strace -c -f on pid for `seconds`: the summary's lines (calls per name).
std::string straceSummary(pid_t pid, int seconds, long long& totalCalls)
{
    const std::string out = "/tmp/pellix_mapbench_strace." + std::to_string(getpid());
    pid_t tracer = fork();
    if (tracer == 0) {
        const std::string target = std::to_string(pid);
        execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (tracer > 0) {
        kill(tracer, SIGINT);
        int status = 0;
        waitpid(tracer, &status, 0);
    }
    std::ifstream in(out);
    std::string line, text;
    totalCalls = -1;
    while (std::getline(in, line)) {
        text += line + "\n";
        // "100.00    0.001234           1      1960       12 total"
        if (line.find(" total") != std::string::npos) {
            std::stringstream fields(line);
            std::string percent, secs, usecs, calls;
            fields >> percent >> secs >> usecs >> calls;
            totalCalls = std::atoll(calls.c_str());
        }
    }
    unlink(out.c_str());
    return text;
}

// The transport's counters per program (NOLT_STATS_FILE, written by each
// nolt connection's timer once a second, and once more when it parks its
// timer or goes, so its last line is whole): the last line of each connection,
// summed per program name.
struct NoltCounters {
    uint64_t sent = 0, resent = 0, received = 0, fullDrops = 0;
};

std::map<std::string, NoltCounters> readNoltCounters(const std::string& path)
{
    std::map<std::string, std::string> last;  // "name pid conn" -> its counters
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, pid, conn;
        if (!(fields >> name >> pid >> conn)) continue;
        std::string rest;
        std::getline(fields, rest);
        last[name + " " + pid + " " + conn] = name + rest;
    }
    std::map<std::string, NoltCounters> sums;
    for (const auto& entry : last) {
        std::istringstream fields(entry.second);
        std::string name, k1, k2, k3, k4;
        uint64_t sent = 0, resent = 0, received = 0, drops = 0;
        if (!(fields >> name >> k1 >> sent >> k2 >> resent >> k3 >> received >> k4 >> drops)) continue;
        NoltCounters& c = sums[name];
        c.sent += sent;
        c.resent += resent;
        c.received += received;
        c.fullDrops += drops;
    }
    return sums;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!e2e::E2eLab::runsHereOrSays("pellix_mapbench")) return 2;
    const std::string program = o.kind == e2e::Kind::tcpRelay ? TCPRELAY_MAP_PATH : PELLIXMAP_PATH;
    if (program.empty()) {
        std::fprintf(stderr, "pellix_mapbench: the client program of this kind is not built\n");
        return 2;
    }
    e2e::LabSetup setup = e2e::setupFor(o.kind, o.transType);
    setup.fileBytes = kBurstBody;
    setup.uploads = true;
    e2e::E2eLab lab(e2e::builtPrograms(), setup);
    if (!lab.ok()) {
        std::fprintf(stderr, "pellix_mapbench: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string bulkSha = o.bulk > 0 ? lab.addFile("bulk.bin", o.bulk) : "x";
    const std::string relay = lab.startSocatRelay();
    const size_t colon = relay.rfind(':');
    if (bulkSha.empty() || colon == std::string::npos) {
        std::fprintf(stderr, "pellix_mapbench: the files or socat did not come up\n");
        return 1;
    }
    const std::string socatHost = relay.substr(0, colon);
    const int socatPort = std::atoi(relay.c_str() + colon + 1);
    e2e::MappedPort port(lab, program, kLocalPort);
    if (!port.started() || port.connectToFirstByteMs(30000) < 0) {
        std::fprintf(stderr, "pellix_mapbench: the mapped port did not answer\n%s\n", port.output().c_str());
        return 1;
    }
    // The TCP relay carries its sessions on a channel of its own, whatever the transport.
    const std::string label = std::string(e2e::kindName(o.kind)) +
                              (o.kind == e2e::Kind::tcpRelay ? "" : o.transType == 1 ? "/nolt" : "/PTCP");
    std::printf("mapbench %s (%s)\n", label.c_str(), port.useLine().c_str());

    if (o.bulk > 0) {
        const pid_t device = lab.devicePid();
        const pid_t socat = lab.socatPid();
        const pid_t standIn = lab.relayStandInPid();
        const BulkRow tDown = bulk(lab, "127.0.0.1", kLocalPort, bulkSha, o.bulk, false, device, port.pid(), standIn);
        const BulkRow sDown = bulk(lab, socatHost, socatPort, bulkSha, o.bulk, false, socat, 0);
        const BulkRow tUp = bulk(lab, "127.0.0.1", kLocalPort, "", o.bulk, true, device, port.pid(), standIn);
        const BulkRow sUp = bulk(lab, socatHost, socatPort, "", o.bulk, true, socat, 0);
        // The client program's CPU is what the goal weighs against socat's;
        // the stand-ins' are shown apart, never added to it.
        std::printf("| kind | way | tunnel Mbit/s | socat Mbit/s | ratio | client CPU s/GB | device stand-in CPU s/GB "
                    "| relay stand-in CPU s/GB | socat CPU s/GB | client CPU ratio | exact |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
        auto row = [&](const char* way, const BulkRow& t, const BulkRow& s) {
            char standIn[32] = "-";
            if (t.relayStandInCpuPerGB >= 0) std::snprintf(standIn, sizeof standIn, "%.2f", t.relayStandInCpuPerGB);
            std::printf("| %s | %s | %.0f | %.0f | %.2f | %.2f | %.2f | %s | %.2f | %.1f | %s |\n", label.c_str(), way,
                        t.mbit, s.mbit, s.mbit > 0 ? t.mbit / s.mbit : 0, t.clientCpuPerGB, t.relayCpuPerGB, standIn,
                        s.relayCpuPerGB, s.relayCpuPerGB > 0 ? t.clientCpuPerGB / s.relayCpuPerGB : 0,
                        t.exact && s.exact ? "yes" : "NO");
        };
        row("down", tDown, sDown);
        row("up", tUp, sUp);
        std::fflush(stdout);
        if (const char* stats = getenv("NOLT_STATS_FILE")) {
            // Each connection writes its whole counters as its timer parks
            // (idle) or as it goes, a moment after it last carried data.
            ::sleep(2);
            std::map<std::string, NoltCounters> c = readNoltCounters(stats);
            const NoltCounters client = c["pellixmap"], device = c["simdevice"];
            std::printf("nolt counters (NOLT_STATS_FILE, both bulk transfers and the setup; down: the device sends, "
                        "the client receives; up: the other way)\n");
            std::printf("| kind | way | data packets sent | resent | received | receive-buffer drops |\n|---|---|---|---|---|---|\n");
            std::printf("| %s | down | %llu | %llu | %llu | %llu |\n", label.c_str(), (unsigned long long)device.sent,
                        (unsigned long long)device.resent, (unsigned long long)client.received,
                        (unsigned long long)client.fullDrops);
            std::printf("| %s | up | %llu | %llu | %llu | %llu |\n", label.c_str(), (unsigned long long)client.sent,
                        (unsigned long long)client.resent, (unsigned long long)device.received,
                        (unsigned long long)device.fullDrops);
            std::fflush(stdout);
        }
    }

    if (!o.bursts.empty()) {
        std::printf("fetches %s\n", o.untilClose ? "read until the server closes" : "end at Content-Length");
        std::printf("| kind | connections | tunnel first byte p50 / p99 ms | socat first byte p50 / p99 ms "
                    "| tunnel end p50 / p99 ms | socat end p50 / p99 ms | exact and ended |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (int n : o.bursts) {
            const std::string path = std::string("/") + e2e::E2eLab::kFileName;
            const e2e::LoadResult t =
                load(lab, "127.0.0.1", kLocalPort, path, kBurstBody, lab.fileSha256(), n, false, o.untilClose);
            const e2e::LoadResult s =
                load(lab, socatHost, socatPort, path, kBurstBody, lab.fileSha256(), n, false, o.untilClose);
            std::printf("| %s | %d | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %d/%d, %d/%d |\n",
                        label.c_str(), n, t.firstBytePercentile(50), t.firstBytePercentile(99),
                        s.firstBytePercentile(50), s.firstBytePercentile(99), t.endPercentile(50),
                        t.endPercentile(99), s.endPercentile(50), s.endPercentile(99), t.exact, t.connections,
                        s.exact, s.connections);
            std::fflush(stdout);
        }
    }

    if (o.idleSeconds > 0) {
        // Let the fetches above settle first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double before = cpuOfPid(port.pid());
        const double start = nowSeconds();
        long long calls = -1;
        const std::string summary = straceSummary(port.pid(), o.idleSeconds, calls);
        const double seconds = nowSeconds() - start;
        const double cpu = cpuOfPid(port.pid()) - before;
        std::printf("idle %s: %.0f s, CPU %.2f%% of a core (under strace), %.0f system calls/s\n", label.c_str(),
                    seconds, 100 * cpu / seconds, calls >= 0 ? static_cast<double>(calls) / seconds : -1.0);
        // Again without the tracer, which slows every system call down.
        const std::map<std::string, double> threadsMid = cpuPerThread(port.pid());
        const double before2 = cpuOfPid(port.pid());
        const double start2 = nowSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const double seconds2 = nowSeconds() - start2;
        const double cpu2 = cpuOfPid(port.pid()) - before2;
        const std::map<std::string, double> threadsAfter = cpuPerThread(port.pid());
        std::printf("idle %s: %.0f s, CPU %.2f%% of a core (untraced)\n", label.c_str(), seconds2, 100 * cpu2 / seconds2);
        std::printf("per thread (untraced, %% of a core):");
        for (const auto& entry : threadsAfter) {
            auto was = threadsMid.find(entry.first);
            const double used = entry.second - (was == threadsMid.end() ? 0 : was->second);
            std::printf(" %s %.2f;", entry.first.c_str(), 100 * used / seconds2);
        }
        std::printf("\nsystem calls over %.0f s (strace -c -f):\n%s", seconds, summary.c_str());
    }
    return 0;
}
