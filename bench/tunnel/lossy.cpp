// pellix_lossy: the mapped port over a lossy, delayed path, one fetch and
// several parallel fetches, beside kernel TCP (CUBIC and BBR) over the same
// path, in one run. Root only: everything runs in the namespace lab
// (tests/e2e/E2eLab.h), which it makes and removes.
//
//   pellix_lossy --delaybox PATH [--delay-ms 25] [--loss 0.01] [--rate-mbit 100]
//                [--bytes N] [--parallel 8] [--transports ptcp,nolt] [--limit-s 300]
//                [--trace]
//
// The path: the lab's public namespace routes between the client's NAT
// router and the device's; every packet it forwards between the two sides
// goes through delaybox (a TUN program: each packet held --delay-ms, dropped
// with probability --loss) and leaves at most --rate-mbit per direction
// (tbf). The platform's own programs sit in that namespace and are reached
// without delay, so only the P2P kind crosses the path (the relays and the
// local kind do not).
//
// Per transport (PTCP, then nolt with a sub channel per session) a fresh lab:
// one curl fetch of the file through the mapped port, then --parallel at
// once; in the first lab also the same through socat beside the device, with
// the device's route set to CUBIC and then to BBR (`ip route ... congctl`,
// which the sockets socat accepts take). A parallel round ends when every
// fetch has ended or --limit-s has passed. Figures: one fetch's rate, the
// parallel fetches' aggregate rate until the first of them finished, the
// slowest fetch's bytes at that moment as a share of a fair share (its
// bytes over the average), the longest standstill of any fetch, and the
// time until all had ended. --trace prints every fetch's bytes each second.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"

namespace {

constexpr int kLocalPort = 18080;
constexpr int kSampleMs = 200;

struct Options {
    std::string delaybox;
    int delayMs = 25;
    double loss = 0.01;
    int rateMbit = 100;
    uint64_t bytes = 16ull * 1024 * 1024;
    int parallel = 8;
    std::vector<int> transTypes = {0, 1};
    int limitS = 300;
    bool trace = false;
};

const char kUsage[] =
    "usage: pellix_lossy --delaybox PATH [--delay-ms 25] [--loss 0.01] [--rate-mbit 100]\n"
    "                    [--bytes N] [--parallel 8] [--transports ptcp,nolt] [--limit-s 300] [--trace]\n";

bool parseTransports(const std::string& text, std::vector<int>& out)
{
    out.clear();
    std::istringstream words(text);
    std::string word;
    while (std::getline(words, word, ',')) {
        if (word == "ptcp") out.push_back(0);
        else if (word == "nolt") out.push_back(1);
        else return false;
    }
    return !out.empty();
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace") {
            o.trace = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--delaybox") o.delaybox = value;
        else if (arg == "--delay-ms") o.delayMs = std::atoi(value.c_str());
        else if (arg == "--loss") o.loss = std::atof(value.c_str());
        else if (arg == "--rate-mbit") o.rateMbit = std::atoi(value.c_str());
        else if (arg == "--bytes") o.bytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--parallel") o.parallel = std::atoi(value.c_str());
        else if (arg == "--transports") {
            if (!parseTransports(value, o.transTypes)) return false;
        } else if (arg == "--limit-s") o.limitS = std::atoi(value.c_str());
        else return false;
    }
    return !o.delaybox.empty() && o.delayMs >= 0 && o.loss >= 0 && o.loss < 1 && o.rateMbit >= 0 && o.bytes > 0 &&
           o.parallel > 0 && o.parallel <= 64 && o.limitS > 0;
}

uint64_t nowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool run(const std::string& command)
{
    if (stuntest::runCommand(command)) return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

// The delay, loss and rate between the lab's two sides, in its public
// namespace (see the head of this file).
class LossyPath {
public:
    bool start(const e2e::E2eLab& lab, const Options& o)
    {
        const std::string ns = lab.serverNs();
        const std::string x = "ip netns exec " + ns + " ";
        const std::string ip = "ip -n " + ns + " ";
        std::vector<std::string> steps = {
            x + "ip tuntap add dev dly0 mode tun",
            x + "ip tuntap add dev dly1 mode tun",
            ip + "link set dly0 up",
            ip + "link set dly1 up",
            x + "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
                "net.ipv4.conf.dly0.rp_filter=0 net.ipv4.conf.dly1.rp_filter=0",
            ip + "route add default dev dly0 table 100",
            // Forwarded packets only: the namespace's own addresses stay in
            // the local table, which is looked up first.
            ip + "rule add iif wan0 lookup 100",
            ip + "rule add iif wan1 lookup 100",
        };
        if (o.rateMbit > 0) {
            for (const char* dev : {"wan0", "wan1"})
                steps.push_back(x + "tc qdisc add dev " + dev + " root tbf rate " + std::to_string(o.rateMbit) +
                                "mbit burst 64kb latency " + std::to_string(o.delayMs * 4 + 100) + "ms");
        }
        for (const std::string& step : steps)
            if (!run(step)) return false;
        char loss[32];
        std::snprintf(loss, sizeof loss, "%g", o.loss);
        return m_box.start(ns, {}, {o.delaybox, "dly0", "dly1", std::to_string(o.delayMs), loss, "0", "36000"},
                           lab.workDir() + "/delaybox.log");
    }

private:
    stuntest::LabProgram m_box;
};

struct Round {
    std::string label;
    int fetches = 0;
    int complete = 0;              // the whole file arrived
    double firstEndS = 0;          // when the first fetch ended
    double allEndS = 0;            // when the last ended (or the limit)
    uint64_t bytesAtFirstEnd = 0;  // all fetches together
    uint64_t slowestAtFirstEnd = 0;
    double longestStillS = 0;      // the longest time any unfinished fetch did not grow
    bool hitLimit = false;

    double rateMBs() const { return firstEndS > 0 ? bytesAtFirstEnd / firstEndS / 1e6 : 0; }
    double slowestShare() const
    {
        return bytesAtFirstEnd > 0 ? static_cast<double>(slowestAtFirstEnd) * fetches / bytesAtFirstEnd : 0;
    }
};

// n curl fetches of url at once from the client's namespace, each into a
// file of its own, sampled every kSampleMs.
Round fetchAll(const e2e::E2eLab& lab, const std::string& url, int n, const Options& o, const std::string& label)
{
    Round r;
    r.label = label;
    r.fetches = n;
    std::vector<std::unique_ptr<stuntest::LabProgram>> curls;
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back(lab.workDir() + "/lossy-" + std::to_string(i));
        std::remove(paths.back().c_str());
        curls.emplace_back(new stuntest::LabProgram);
        curls.back()->start(lab.clientNs(), {},
                            {"curl", "-sS", "--speed-limit", "1", "--speed-time", std::to_string(o.limitS), "-o",
                             paths.back(), url},
                            lab.workDir() + "/lossy-curl-" + std::to_string(i) + ".log");
    }
    const uint64_t begun = nowMs();
    std::vector<uint64_t> bytes(n, 0), lastGrowth(n, begun);
    std::vector<bool> ended(n, false);
    uint64_t nextTrace = begun + 1000;
    for (int left = n; left > 0;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
        const uint64_t now = nowMs();
        for (int i = 0; i < n; ++i) {
            if (ended[i]) continue;
            const uint64_t size = fileSize(paths[i]);
            if (size != bytes[i]) {
                bytes[i] = size;
                lastGrowth[i] = now;
            }
            r.longestStillS = std::max(r.longestStillS, (now - lastGrowth[i]) / 1000.0);
            if (curls[i]->alive()) continue;
            ended[i] = true;
            --left;
            bytes[i] = fileSize(paths[i]);
            if (r.firstEndS == 0) {
                r.firstEndS = (now - begun) / 1000.0;
                for (int k = 0; k < n; ++k) {
                    const uint64_t b = k == i ? bytes[i] : fileSize(paths[k]);
                    r.bytesAtFirstEnd += b;
                    r.slowestAtFirstEnd = k == 0 ? b : std::min(r.slowestAtFirstEnd, b);
                }
            }
        }
        if (o.trace && now >= nextTrace) {
            std::printf("  %s t=%3.0fs", label.c_str(), (now - begun) / 1000.0);
            for (int i = 0; i < n; ++i) std::printf(" %7.2f", bytes[i] / 1e6);
            std::printf(" MB\n");
            std::fflush(stdout);
            nextTrace += 1000;
        }
        if (now - begun > static_cast<uint64_t>(o.limitS) * 1000) {
            r.hitLimit = true;
            break;
        }
    }
    r.allEndS = (nowMs() - begun) / 1000.0;
    if (r.firstEndS == 0) {  // none ended within the limit: the figures as they stand
        r.firstEndS = r.allEndS;
        for (int i = 0; i < n; ++i) {
            r.bytesAtFirstEnd += bytes[i];
            r.slowestAtFirstEnd = i == 0 ? bytes[i] : std::min(r.slowestAtFirstEnd, bytes[i]);
        }
    }
    for (int i = 0; i < n; ++i) {
        curls[i]->stop();
        if (fileSize(paths[i]) == o.bytes) ++r.complete;
        std::remove(paths[i].c_str());
    }
    return r;
}

void printRound(const Round& r)
{
    std::printf("%-28s %2d fetch%s: %7.2f MB/s until the first ended (%.1f s), slowest %.2f of a fair share, "
                "longest standstill %.1f s, all ended after %.1f s%s, %d of %d complete\n",
                r.label.c_str(), r.fetches, r.fetches == 1 ? "  " : "es", r.rateMBs(), r.firstEndS, r.slowestShare(),
                r.longestStillS, r.allEndS, r.hitLimit ? " (limit)" : "", r.complete, r.fetches);
    std::fflush(stdout);
}

struct Row {
    std::string path;
    Round one, many;
};

bool setRouteCc(const e2e::E2eLab& lab, const std::string& cc)
{
    // The device's default route: the sockets socat accepts there take its
    // congestion control.
    const std::string ns = lab.deviceNs();
    int code = -1;
    const std::string via =
        stuntest::captureCommand("ip -n " + ns + " route show default | awk '{print $3; exit}'", &code);
    const std::string gw = via.substr(0, via.find('\n'));
    return !gw.empty() && run("ip -n " + ns + " route change default via " + gw + " congctl " + cc);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!e2e::E2eLab::runsHereOrSays("pellix_lossy")) return 1;
    std::printf("path: %d ms each way, loss %g each way, %d Mbit/s each way; %llu bytes per fetch\n", o.delayMs,
                o.loss, o.rateMbit, static_cast<unsigned long long>(o.bytes));
    std::vector<Row> rows;
    bool kernelDone = false;
    for (int trans : o.transTypes) {
        e2e::LabSetup setup = e2e::setupFor(e2e::Kind::p2p, trans);
        setup.fileBytes = o.bytes;
        e2e::E2eLab lab(stuntest::builtSimPrograms(), setup);
        LossyPath path;
        if (!lab.ok() || !path.start(lab, o)) {
            std::fprintf(stderr, "the lab failed: %s\n", lab.error().c_str());
            return 1;
        }
        e2e::MappedPort port(lab, PELLIXMAP_PATH, kLocalPort);
        if (port.connectToFirstByteMs(60000) < 0) {
            std::fprintf(stderr, "no byte through the mapped port; pellixmap:\n%s\n", port.output().c_str());
            return 1;
        }
        const std::string name = trans == 1 ? "tunnel P2P/nolt" : "tunnel P2P/PTCP";
        const std::string url = "http://127.0.0.1:" + std::to_string(kLocalPort) + "/" + e2e::E2eLab::kFileName;
        Row row;
        row.path = name;
        row.one = fetchAll(lab, url, 1, o, name);
        printRound(row.one);
        row.many = fetchAll(lab, url, o.parallel, o, name);
        printRound(row.many);
        rows.push_back(row);
        if (kernelDone) continue;
        kernelDone = true;
        const std::string relay = lab.startSocatRelay();
        if (relay.empty()) {
            std::fprintf(stderr, "socat beside the device did not start\n");
            continue;
        }
        for (const char* cc : {"cubic", "bbr"}) {
            if (!setRouteCc(lab, cc)) continue;
            Row k;
            k.path = std::string("kernel TCP ") + cc;
            const std::string plain = "http://" + relay + "/" + e2e::E2eLab::kFileName;
            k.one = fetchAll(lab, plain, 1, o, k.path);
            printRound(k.one);
            k.many = fetchAll(lab, plain, o.parallel, o, k.path);
            printRound(k.many);
            rows.push_back(k);
        }
    }
    double cubic = 0, bbr = 0, cubicMany = 0, bbrMany = 0;
    for (const Row& r : rows) {
        if (r.path == "kernel TCP cubic") cubic = r.one.rateMBs(), cubicMany = r.many.rateMBs();
        if (r.path == "kernel TCP bbr") bbr = r.one.rateMBs(), bbrMany = r.many.rateMBs();
    }
    std::printf("\n| path | 1 fetch MB/s | ÷ CUBIC | ÷ BBR | %d fetches MB/s | ÷ CUBIC | ÷ BBR | slowest share | "
                "longest standstill s | all ended s |\n|---|---|---|---|---|---|---|---|---|---|\n",
                o.parallel);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (const Row& r : rows) {
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f%s |\n", r.path.c_str(),
                    r.one.rateMBs(), ratio(r.one.rateMBs(), cubic), ratio(r.one.rateMBs(), bbr), r.many.rateMBs(),
                    ratio(r.many.rateMBs(), cubicMany), ratio(r.many.rateMBs(), bbrMany), r.many.slowestShare(),
                    r.many.longestStillS, r.many.allEndS, r.many.hitLimit ? " (limit)" : "");
    }
    return 0;
}
