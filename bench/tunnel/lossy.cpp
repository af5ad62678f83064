// pellix_lossy: the mapped port over a lossy, delayed path, one fetch,
// several parallel fetches and as many parallel uploads, beside kernel TCP
// (CUBIC and BBR) over the same path, in one run. Root only: everything runs
// in the namespace lab (tests/e2e/E2eLab.h), which it makes and removes.
//
//   pellix_lossy [--delay-ms 25] [--loss 0.01] [--rate-mbit 100]
//                [--bytes N] [--parallel 8] [--transports ptcp,nolt] [--limit-s 300]
//                [--trace]
//
// The path: the lab's public namespace routes between the client's NAT
// router and the device's; every packet it forwards between the two sides
// goes through the rig's impairment (bench/rig/impair.sh: delaybox holds
// each packet --delay-ms and drops it with probability --loss, tbf lets at
// most --rate-mbit leave per direction). The platform's own programs sit in that namespace and are reached
// without delay, so only the P2P kind crosses the path (the relays and the
// local kind do not).
//
// Per transport (PTCP, then nolt with a sub channel per session) a fresh lab:
// one curl fetch of the file through the mapped port, then --parallel
// fetches at once, then --parallel uploads (PUT) at once; in the first lab
// also the same through socat beside the device, with the default routes of
// the device and of the client set to CUBIC and then to BBR (`ip route ...
// congctl`, which the sockets of both ends take: kernel TCP sends with it
// either way). A round ends when every transfer has ended or --limit-s has
// passed. Figures (lossy_rounds.h): one fetch's rate, the parallel
// transfers' aggregate rate until the first of them finished, each one's
// rate until then, the slowest one's bytes at that moment as a share of a
// fair share (its bytes over the average), the longest standstill of any
// transfer, and the time until all had ended. --trace prints every
// transfer's bytes each second.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"
#include "lossy_rounds.h"

namespace {

constexpr int kLocalPort = 18080;

struct Options {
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
    "usage: pellix_lossy [--delay-ms 25] [--loss 0.01] [--rate-mbit 100]\n"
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
        if (arg == "--delay-ms") o.delayMs = std::atoi(value.c_str());
        else if (arg == "--loss") o.loss = std::atof(value.c_str());
        else if (arg == "--rate-mbit") o.rateMbit = std::atoi(value.c_str());
        else if (arg == "--bytes") o.bytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--parallel") o.parallel = std::atoi(value.c_str());
        else if (arg == "--transports") {
            if (!parseTransports(value, o.transTypes)) return false;
        } else if (arg == "--limit-s") o.limitS = std::atoi(value.c_str());
        else return false;
    }
    return o.delayMs >= 0 && o.loss >= 0 && o.loss < 1 && o.rateMbit >= 0 && o.bytes > 0 &&
           o.parallel > 0 && o.parallel <= 64 && o.limitS > 0;
}

bool run(const std::string& command)
{
    if (stuntest::runCommand(command)) return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

// What the rig dropped, and where (bench/rig/README.md): at the rate limit's
// queue (tbf, both ways), by the loss (the box), at the TUN devices and the
// box's own queue, and at the public namespace's two other devices. Only the
// first two are the path's own; the others are the machine's.
struct RigDrops {
    long long bottleneck = 0, loss = 0, tun = 0, devices = 0;

    RigDrops operator-(const RigDrops& o) const
    {
        return {bottleneck - o.bottleneck, loss - o.loss, tun - o.tun, devices - o.devices};
    }
    std::string text() const
    {
        std::ostringstream out;
        out << bottleneck << " / " << loss << " / " << tun << " / " << devices;
        return out.str();
    }
};

// The sum of the whitespace-separated numbers a command prints.
long long sumOf(const std::string& command)
{
    int code = -1;
    std::istringstream words(stuntest::captureCommand(command, &code));
    long long sum = 0, n = 0;
    while (words >> n) sum += n;
    return sum;
}

// The 1-minute load average.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string load;
    in >> load;
    return load.empty() ? "-" : load;
}

// The delay, loss and rate between the lab's two sides, in its public
// namespace (see the head of this file); stopped with the box.
class LossyPath {
public:
    bool start(const e2e::E2eLab& lab, const Options& o)
    {
        char loss[32];
        std::snprintf(loss, sizeof loss, "%g", o.loss);
        const bool ok = m_box.start({}, {},
                                    {RIG_IMPAIR_PATH, DELAYBOX_PATH, lab.serverNs(), "wan0", "wan1",
                                     std::to_string(o.delayMs), loss, std::to_string(o.rateMbit)},
                                    lab.workDir() + "/delaybox.log", "delaybox: ready");
        if (!ok) std::fprintf(stderr, "the lossy path did not come up:\n%s\n", m_box.log().c_str());
        m_ns = lab.serverNs();
        return ok;
    }

    // The counts so far; a round's own are the difference around it.
    RigDrops drops()
    {
        RigDrops d;
        d.loss = boxCounts(d.tun);
        const std::string ns = m_ns;
        d.bottleneck = sumOf("for dev in wan0 wan1; do tc -n " + ns +
                             " -s qdisc show dev $dev | sed -n 's/.*(dropped \\([0-9]*\\),.*/\\1/p' | head -1; done");
        const std::string stats = "ip netns exec " + ns + " sh -c 'for d; do cat /sys/class/net/$d/statistics/rx_dropped "
                                  "/sys/class/net/$d/statistics/tx_dropped; done' _ ";
        d.tun += sumOf(stats + "dly0 dly1");
        d.devices = sumOf(stats + "wan0 wan1");
        return d;
    }

private:
    // The box's drops by the loss so far; its full queue and failed writes
    // added to tun. It prints its counts on SIGUSR1.
    long long boxCounts(long long& tun)
    {
        const char* kLine = "delaybox: forwarded";
        auto lines = [&] {
            std::vector<std::string> found;
            std::istringstream log(m_box.log());
            for (std::string line; std::getline(log, line);)
                if (line.rfind(kLine, 0) == 0) found.push_back(line);
            return found;
        };
        const size_t before = lines().size();
        if (m_box.pid() <= 0 || ::kill(m_box.pid(), SIGUSR1) != 0) return 0;
        for (int i = 0; i < 100; ++i) {
            const std::vector<std::string> now = lines();
            if (now.size() > before) {
                long long fwd = 0, dropped = 0, full = 0, failed = 0;
                std::sscanf(now.back().c_str(), "delaybox: forwarded %lld dropped %lld queue-full %lld write-failed %lld",
                            &fwd, &dropped, &full, &failed);
                tun += full + failed;
                return dropped;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    stuntest::LabProgram m_box;
    std::string m_ns;
};

struct Row {
    std::string path;
    lossy::Round one, many, up;
    RigDrops oneDrops, manyDrops, upDrops;  // the rig's, during each round
    std::string load;                       // at the row's start
};

// The default route of ns: its sockets, connecting or accepted, take its
// congestion control.
bool setRouteCc(const std::string& ns, const std::string& cc)
{
    int code = -1;
    const std::string via =
        stuntest::captureCommand("ip -n " + ns + " route show default | awk '{print $3; exit}'", &code);
    const std::string gw = via.substr(0, via.find('\n'));
    return !gw.empty() && run("ip -n " + ns + " route change default via " + gw + " congctl " + cc);
}

// A file of random bytes to upload, and its SHA-256 ("" on failure).
std::string writeUpload(const std::string& path, uint64_t bytes)
{
    if (!run("head -c " + std::to_string(bytes) + " /dev/urandom > '" + path + "'")) return "";
    int code = -1;
    const std::string out = stuntest::captureCommand("sha256sum '" + path + "'", &code);
    return code == 0 ? out.substr(0, out.find(' ')) : "";
}

// One fetch, --parallel fetches and --parallel uploads through "host:port",
// each with the rig's drops during it.
Row measure(const e2e::E2eLab& lab, LossyPath& path, const std::string& hostPort, const Options& o,
            const std::string& upload, const std::string& uploadSha, const std::string& name)
{
    const lossy::RoundLimits limits{o.limitS, o.trace};
    const std::string file = "http://" + hostPort + "/" + e2e::E2eLab::kFileName;
    Row row;
    row.path = name;
    row.load = loadAverage();
    RigDrops start = path.drops();
    auto dropsSince = [&] {
        const RigDrops now = path.drops();
        const RigDrops d = now - start;
        start = now;
        return d;
    };
    row.one = lossy::fetchRound(lab, file, 1, o.bytes, limits, name);
    row.oneDrops = dropsSince();
    lossy::printRound(row.one, "fetch  ");
    row.many = lossy::fetchRound(lab, file, o.parallel, o.bytes, limits, name);
    row.manyDrops = dropsSince();
    lossy::printRound(row.many, "fetches");
    row.up = lossy::uploadRound(lab, "http://" + hostPort + "/upload", o.parallel, upload, o.bytes, uploadSha, limits,
                                name);
    row.upDrops = dropsSince();
    lossy::printRound(row.up, "uploads");
    return row;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void printTables(const std::vector<Row>& rows, int parallel)
{
    const Row* cubic = nullptr;
    const Row* bbr = nullptr;
    for (const Row& r : rows) {
        if (r.path == "kernel TCP cubic") cubic = &r;
        if (r.path == "kernel TCP bbr") bbr = &r;
    }
    auto against = [&](const Row* k, const lossy::Round Row::*round) {
        return k == nullptr ? 0.0 : (k->*round).rateMBs();
    };
    std::printf("\nrig drops: at the bottleneck queue / by the loss / TUN / other devices, during the round\n");
    std::printf("\n| path | 1 fetch MB/s | ÷ CUBIC | ÷ BBR | %d fetches MB/s | ÷ CUBIC | ÷ BBR | slowest share | "
                "longest standstill s | all ended s | rig drops, 1 fetch | rig drops, %d fetches | load |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                parallel, parallel);
    for (const Row& r : rows) {
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f%s | %s | %s | %s |\n",
                    r.path.c_str(),
                    r.one.rateMBs(), ratio(r.one.rateMBs(), against(cubic, &Row::one)),
                    ratio(r.one.rateMBs(), against(bbr, &Row::one)), r.many.rateMBs(),
                    ratio(r.many.rateMBs(), against(cubic, &Row::many)),
                    ratio(r.many.rateMBs(), against(bbr, &Row::many)), r.many.slowestShare(), r.many.longestStillS,
                    r.many.allEndS, r.many.hitLimit ? " (limit)" : "", r.oneDrops.text().c_str(),
                    r.manyDrops.text().c_str(), r.load.c_str());
    }
    std::printf("\n| path | %d uploads MB/s | ÷ CUBIC | ÷ BBR | each upload MB/s, slowest first | fair share MB/s | "
                "slowest ÷ fair share (goal ≥ 0.25) | longest standstill s | all ended s | complete | rig drops | load |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                parallel);
    for (const Row& r : rows) {
        std::string each;
        for (double rate : r.up.eachMBs()) {
            char one[32];
            std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : " ", rate);
            each += one;
        }
        std::printf("| %s | %.2f | %.2f | %.2f | %s | %.2f | %.2f | %.1f | %.1f%s | %d/%d | %s | %s |\n", r.path.c_str(),
                    r.up.rateMBs(), ratio(r.up.rateMBs(), against(cubic, &Row::up)),
                    ratio(r.up.rateMBs(), against(bbr, &Row::up)), each.c_str(), r.up.rateMBs() / r.up.transfers,
                    r.up.slowestShare(), r.up.longestStillS, r.up.allEndS, r.up.hitLimit ? " (limit)" : "",
                    r.up.complete, r.up.transfers, r.upDrops.text().c_str(), r.load.c_str());
    }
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
    std::printf("path: %d ms each way, loss %g each way, %d Mbit/s each way; %llu bytes per transfer\n", o.delayMs,
                o.loss, o.rateMbit, static_cast<unsigned long long>(o.bytes));
    std::vector<Row> rows;
    bool kernelDone = false;
    for (int trans : o.transTypes) {
        e2e::LabSetup setup = e2e::setupFor(e2e::Kind::p2p, trans);
        setup.fileBytes = o.bytes;
        setup.uploads = true;
        e2e::E2eLab lab(stuntest::builtSimPrograms(), setup);
        LossyPath path;
        if (!lab.ok() || !path.start(lab, o)) {
            std::fprintf(stderr, "the lab failed: %s\n", lab.error().c_str());
            return 1;
        }
        const std::string upload = lab.workDir() + "/upload.bin";
        const std::string uploadSha = writeUpload(upload, o.bytes);
        if (uploadSha.empty()) return 1;
        e2e::MappedPort port(lab, PELLIXMAP_PATH, kLocalPort);
        if (port.connectToFirstByteMs(60000) < 0) {
            std::fprintf(stderr, "no byte through the mapped port; pellixmap:\n%s\n", port.output().c_str());
            return 1;
        }
        const std::string name = trans == 1 ? "tunnel P2P/nolt" : "tunnel P2P/PTCP";
        rows.push_back(measure(lab, path, "127.0.0.1:" + std::to_string(kLocalPort), o, upload, uploadSha, name));
        if (kernelDone) continue;
        kernelDone = true;
        const std::string relay = lab.startSocatRelay();
        if (relay.empty()) {
            std::fprintf(stderr, "socat beside the device did not start\n");
            continue;
        }
        for (const char* cc : {"cubic", "bbr"}) {
            if (!setRouteCc(lab.deviceNs(), cc) || !setRouteCc(lab.clientNs(), cc)) continue;
            rows.push_back(measure(lab, path, relay, o, upload, uploadSha, std::string("kernel TCP ") + cc));
        }
    }
    printTables(rows, o.parallel);
    return 0;
}
