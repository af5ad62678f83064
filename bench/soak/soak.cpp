// pellix_soak: a mapped port kept in mixed use for a while, in the
// namespace lab (tests/e2e/E2eLab.h), beside socat on the same path. Root
// only: everything runs in namespaces it makes and removes.
//
//   pellix_soak [--minutes N] [--kind p2p|udprelay|local] [--trans-type 0|1]
//               [--idle S] [--body BYTES] [--bulk BYTES] [--bulk-connections N]
//
// pellixmap maps the device's HTTP port; then, until the minutes are over,
// each cycle is an idle stretch (65 s), a burst of 64, 128 or 256 connections
// at once (in turn) fetching a small body through the tunnel and the same
// burst through socat, and bulk both ways (downloads, then uploads whose
// SHA-256 the server answers). Every 10 s it samples pellixmap's RSS, open
// descriptors and threads. Goals: no failed fetch, no channel failure (no
// state but connecting and connected), RSS at the end at most 5% above its
// value after the warm-up (the first round of the three burst sizes, or the
// first cycle in a run too short for more), descriptors back to that
// baseline; the
// first-byte p99 at 256 connections is printed beside socat's. Exit 0 when
// the goals are met.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"
#include "LoadFetch.h"

namespace {

constexpr int kLocalPort = 18080;
constexpr int kSampleSeconds = 10;
const int kBursts[] = {64, 128, 256};

struct Options {
    double minutes = 30;
    e2e::Kind kind = e2e::Kind::p2p;
    int transType = 0;
    int idleSeconds = 65;
    uint64_t body = 64 * 1024;
    uint64_t bulk = 4ull * 1024 * 1024;
    int bulkConnections = 16;
};

const char kUsage[] =
    "usage: pellix_soak [--minutes N] [--kind p2p|udprelay|local] [--trans-type 0|1] [--idle S]\n"
    "                   [--body BYTES] [--bulk BYTES] [--bulk-connections N]\n";

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--minutes") {
            o.minutes = std::atof(value.c_str());
        } else if (arg == "--kind") {
            if (!e2e::kindFromName(value, o.kind) || o.kind == e2e::Kind::tcpRelay) return false;
        } else if (arg == "--trans-type") {
            o.transType = std::atoi(value.c_str());
        } else if (arg == "--idle") {
            o.idleSeconds = std::atoi(value.c_str());
        } else if (arg == "--body") {
            o.body = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--bulk") {
            o.bulk = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--bulk-connections") {
            o.bulkConnections = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.minutes > 0 && o.idleSeconds >= 0 && o.body > 0 && o.bulk > 0 &&
           o.bulkConnections > 0 && (o.transType == 0 || o.transType == 1);
}

double nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// One sample of a process: resident memory (KiB), open descriptors, threads.
struct Sample {
    double at = 0;  // seconds since the start
    std::string phase;
    long rssKiB = -1;
    int fds = -1;
    int threads = -1;
};

Sample sampleOf(pid_t pid)
{
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) s.rssKiB = std::atol(line.c_str() + 6);
        if (line.compare(0, 8, "Threads:") == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        s.fds = 0;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++s.fds;
        closedir(dir);
    }
    return s;
}

// Samples every kSampleSeconds on a thread of its own, tagged with the phase
// the main thread is in.
class Sampler {
public:
    Sampler(pid_t pid, double start) : m_pid(pid), m_start(start)
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                take();
                for (int i = 0; i < kSampleSeconds * 10 && !m_stop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Sampler()
    {
        m_stop = true;
        m_thread.join();
    }
    void phase(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_phase = name;
    }
    Sample take()
    {
        Sample s = sampleOf(m_pid);
        std::lock_guard<std::mutex> guard(m_lock);
        s.at = nowSeconds() - m_start;
        s.phase = m_phase;
        m_samples.push_back(s);
        return s;
    }
    std::vector<Sample> samples()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_samples;
    }

private:
    pid_t m_pid;
    double m_start;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_phase = "start";
    std::vector<Sample> m_samples;
    std::thread m_thread;
};

struct Round {
    int connections = 0;
    int exact = 0;
    double p99 = -1;
    double seconds = 0;
    uint64_t bytes = 0;
};

Round run(const e2e::E2eLab& lab, const std::string& host, int port, const std::string& path, uint64_t size,
          const std::string& sha, int connections, bool upload)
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
    const e2e::LoadResult got = e2e::loadFetchReported(request);
    return Round{connections, got.exact, got.firstBytePercentile(99), got.seconds, got.bytes};
}

double mbps(const Round& r) { return r.seconds > 0 ? static_cast<double>(r.bytes) * 8 / r.seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!e2e::E2eLab::runsHereOrSays("pellix_soak")) return 2;
    e2e::LabSetup setup = e2e::setupFor(o.kind, o.transType);
    setup.fileBytes = 64 * 1024;
    setup.uploads = true;
    e2e::E2eLab lab(e2e::builtPrograms(), setup);
    if (!lab.ok()) {
        std::fprintf(stderr, "pellix_soak: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string bodySha = lab.addFile("body.bin", o.body);
    const std::string bulkSha = lab.addFile("bulk.bin", o.bulk);
    const std::string relay = lab.startSocatRelay();
    const size_t colon = relay.rfind(':');
    if (bodySha.empty() || bulkSha.empty() || colon == std::string::npos) {
        std::fprintf(stderr, "pellix_soak: the files or socat did not come up\n");
        return 1;
    }
    const std::string socatHost = relay.substr(0, colon);
    const int socatPort = std::atoi(relay.c_str() + colon + 1);
    e2e::MappedPort port(lab, PELLIXMAP_PATH, kLocalPort);
    if (!port.started() || port.connectToFirstByteMs(30000) < 0) {
        std::fprintf(stderr, "pellix_soak: the mapped port did not answer\n%s\n", port.output().c_str());
        return 1;
    }
    std::printf("soak: %s%s, %.1f minutes, idle %d s, bursts of 64/128/256 x %llu bytes, bulk %d x %llu bytes each way\n",
                e2e::kindName(o.kind), o.transType == 1 ? " over nolt" : "", o.minutes, o.idleSeconds,
                static_cast<unsigned long long>(o.body), o.bulkConnections, static_cast<unsigned long long>(o.bulk));
    std::printf("| cycle | minute | burst | tunnel exact | tunnel p99 ms | socat exact | socat p99 ms | bulk down Mbit/s | bulk up Mbit/s | RSS MiB | fds | threads |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    const double start = nowSeconds();
    Sampler sampler(port.pid(), start);
    int fetches = 0, failed = 0, socatFailed = 0;
    std::vector<Sample> idleSamples;  // at the start of each cycle
    std::vector<double> p99At256, socatP99At256;
    for (int cycle = 0; cycle == 0 || nowSeconds() - start < o.minutes * 60; ++cycle) {
        sampler.phase("idle");
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        idleSamples.push_back(sampler.take());
        const int burst = kBursts[cycle % 3];
        sampler.phase("burst");
        const Round tunnel = run(lab, "127.0.0.1", kLocalPort, "/body.bin", o.body, bodySha, burst, false);
        const Round socat = run(lab, socatHost, socatPort, "/body.bin", o.body, bodySha, burst, false);
        sampler.phase("bulk");
        const Round down = run(lab, "127.0.0.1", kLocalPort, "/bulk.bin", o.bulk, bulkSha, o.bulkConnections, false);
        const Round up = run(lab, "127.0.0.1", kLocalPort, "/upload", o.bulk, "", o.bulkConnections, true);
        fetches += tunnel.connections + down.connections + up.connections;
        failed += tunnel.connections - tunnel.exact + down.connections - down.exact + up.connections - up.exact;
        socatFailed += socat.connections - socat.exact;
        if (burst == 256) {
            p99At256.push_back(tunnel.p99);
            socatP99At256.push_back(socat.p99);
        }
        const Sample after = sampler.take();
        std::printf("| %d | %.1f | %d | %d/%d | %.0f | %d/%d | %.0f | %.1f | %.1f | %.1f | %d | %d |\n", cycle,
                    (nowSeconds() - start) / 60, burst, tunnel.exact, tunnel.connections, tunnel.p99, socat.exact,
                    socat.connections, socat.p99, mbps(down), mbps(up), after.rssKiB / 1024.0, after.fds,
                    after.threads);
        std::fflush(stdout);
    }
    sampler.phase("idle");
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const Sample end = sampler.take();
    // After the warm-up: the first round of the three burst sizes when the
    // run had cycles after it, else the first cycle.
    const size_t cycles = idleSamples.size();
    const Sample baseline = idleSamples[cycles > 3 ? 3 : cycles > 1 ? 1 : 0];

    // Channel failures: any state pellixmap printed but connecting and connected.
    int channelFailures = 0;
    for (const std::string& line : port.ownLines())
        if ((line.compare(0, 8, "channel ") == 0 && line.compare(0, 10, "channel 0 ") != 0 &&
             line.compare(0, 11, "channel 11 ") != 0) ||
            line.compare(0, 9, "unmapped ") == 0)
            ++channelFailures;
    const double rssChange =
        baseline.rssKiB > 0 ? 100.0 * static_cast<double>(end.rssKiB - baseline.rssKiB) / baseline.rssKiB : 0;
    std::printf("\nsamples every %d s (RSS MiB / fds / threads):", kSampleSeconds);
    for (const Sample& s : sampler.samples())
        std::printf(" %.0fs %s %.1f/%d/%d;", s.at, s.phase.c_str(), s.rssKiB / 1024.0, s.fds, s.threads);
    std::printf("\n\n| goal | result |\n|---|---|\n");
    std::printf("| no failed fetch | %d failed of %d (socat: %d failed) |\n", failed, fetches, socatFailed);
    std::printf("| no channel failure | %d failed or unknown states |\n", channelFailures);
    std::printf("| RSS at most 5%% above its value after warm-up | %.1f MiB after warm-up, %.1f MiB at the end: %+.1f%% |\n",
                baseline.rssKiB / 1024.0, end.rssKiB / 1024.0, rssChange);
    std::printf("| descriptors back to baseline | %d after warm-up, %d at the end |\n", baseline.fds, end.fds);
    std::printf("| threads | %d after warm-up, %d at the end |\n", baseline.threads, end.threads);
    auto worst = [](const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("| first byte p99 at 256 connections (worst cycle) | tunnel %.0f ms, socat %.0f ms |\n",
                worst(p99At256), worst(socatP99At256));
    const bool met = failed == 0 && channelFailures == 0 && (baseline.rssKiB <= 0 || rssChange <= 5.0) &&
                     end.fds <= baseline.fds;
    std::printf("goals %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
