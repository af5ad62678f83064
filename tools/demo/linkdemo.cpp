// pellix_demo: the connection library end to end. For each link kind it
// builds the namespace layout (tests/e2e/E2eLab.h: the platform on a public
// side, the device with an HTTP server behind NAT or on the client's LAN),
// runs `pellixmap map` in the client's namespace (the TCP relay kind, off in
// the shipped options: e2e_tcprelay_map) and fetches a file with curl through
// the mapped port. It prints the winning kind (the library's "Use ... Link!"
// line), the channel codes pellixmap saw, the bytes and whether the SHA-256
// matches, and the time from Pellix_Connect to the first byte. Root only:
// everything runs in namespaces it makes and removes.
//
//   pellix_demo [--kinds p2p,udprelay,local,tcprelay] [--bytes N] [--trans-type 0|1]
//               [--rounds N] [--socat]
//
// --rounds repeats each kind on a fresh layout (the first-byte time per
// round); --socat also fetches through socat beside the device (the
// benchmark's comparison, bench/tunnel/mapped.sh).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ChannelLegend.h"
#include "E2eLab.h"

namespace {

constexpr int kLocalPort = 18080;

struct Options {
    std::vector<e2e::Kind> kinds = {e2e::Kind::p2p, e2e::Kind::udpRelay, e2e::Kind::local, e2e::Kind::tcpRelay};
    uint64_t bytes = 20ull * 1024 * 1024;
    int transType = 0;
    int rounds = 1;
    bool socat = false;
};

struct KindSummary {
    std::string kind;
    std::string winner = "-";
    std::string codes = "-";
    std::string bytes = "-";
    std::string sha = "-";
    std::vector<long> firstByteMs;
    double tunnelMbit = 0;
    double socatMbit = 0;
    bool ok = false;
};

const char kUsage[] =
    "usage: pellix_demo [--kinds p2p,udprelay,local,tcprelay] [--bytes N] [--trans-type 0|1]\n"
    "                   [--rounds N] [--socat]\n";

bool parseKinds(const std::string& text, std::vector<e2e::Kind>& kinds)
{
    kinds.clear();
    std::istringstream words(text);
    std::string word;
    while (std::getline(words, word, ',')) {
        e2e::Kind kind;
        if (!e2e::kindFromName(word, kind)) return false;
        kinds.push_back(kind);
    }
    return !kinds.empty();
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socat") {
            o.socat = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--kinds" && parseKinds(value, o.kinds)) {
        } else if (arg == "--bytes" && std::atoll(value.c_str()) > 0) {
            o.bytes = static_cast<uint64_t>(std::atoll(value.c_str()));
        } else if (arg == "--trans-type" && (value == "0" || value == "1")) {
            o.transType = value[0] - '0';
        } else if (arg == "--rounds" && std::atoi(value.c_str()) > 0 && std::atoi(value.c_str()) <= 20) {
            o.rounds = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    return true;
}

// "Use P2P Link! localPort:..." out of the library's whole log line.
std::string libraryText(const std::string& line)
{
    const size_t use = line.find("Use ");
    return use == std::string::npos ? line : line.substr(use);
}

// pellixmap's "channel C meaning" lines, each change once: "11 connecting -> 0 connected".
std::string channelCodes(const std::vector<std::string>& lines)
{
    std::string codes, last;
    for (const std::string& line : lines) {
        if (line.rfind("channel ", 0) != 0 || line == last) {
            continue;
        }
        codes += (codes.empty() ? "" : " -> ") + line.substr(8);
        last = line;
    }
    return codes.empty() ? "-" : codes;
}

double mbit(const e2e::FetchResult& got)
{
    return got.seconds > 0 ? static_cast<double>(got.bytes) * 8 / got.seconds / 1e6 : 0;
}

void runRound(const Options& o, e2e::Kind kind, int round, KindSummary& summary)
{
    const char* name = e2e::kindName(kind);
    const std::string program = kind == e2e::Kind::tcpRelay ? TCPRELAY_MAP_PATH : PELLIXMAP_PATH;
    if (program.empty()) {
        std::printf("[%s] skipped: %s\n", name,
                    kind == e2e::Kind::tcpRelay ? "e2e_tcprelay_map is not built (the proxy client takes no option store yet)"
                                                : "pellixmap is not built");
        summary.winner = "skipped";
        return;
    }
    e2e::LabSetup setup = e2e::setupFor(kind, o.transType);
    setup.fileBytes = o.bytes;
    std::printf("[%s] round %d: layout: device %s, Policy \"%s\", transport %s\n", name, round,
                setup.deviceOnLan ? "on the client's LAN" : "behind its own NAT", setup.policy.c_str(),
                o.transType == 1 ? "nolt" : "PTCP");
    std::fflush(stdout);
    e2e::E2eLab lab(stuntest::builtSimPrograms(), setup);
    if (!lab.ok()) {
        std::printf("[%s] the layout failed: %s\n", name, lab.error().c_str());
        return;
    }
    e2e::MappedPort port(lab, program, kLocalPort);
    const long firstByte = port.connectToFirstByteMs(30000);
    summary.firstByteMs.push_back(firstByte);
    if (firstByte < 0) {
        std::printf("[%s] no byte through port %d within 30 s; the client's output:\n%s\nthe device's:\n%s\n", name,
                    kLocalPort, port.output().c_str(), lab.deviceLog().c_str());
        return;
    }
    e2e::FetchResult got = lab.fetch(kLocalPort, 1);
    summary.tunnelMbit = mbit(got);
    if (round == 1) {
        for (const std::string& line : got.lines) {
            std::printf("[%s] %s\n", name, line.c_str());
        }
    }
    // The program shows the channel state once a second: the fetch may end
    // before it has said "connected".
    for (int waited = 0; waited < 3000 && channelCodes(port.ownLines()).find(" connected") == std::string::npos;
         waited += 100) {
        usleep(100 * 1000);
    }
    summary.winner = libraryText(port.useLine());
    summary.codes = channelCodes(port.ownLines());
    summary.bytes = std::to_string(got.bytes);
    summary.sha = got.allMatch() ? "matches" : "differs";
    summary.ok = got.allMatch();
    std::printf("[%s] %s\n[%s] channel codes: %s\n[%s] Pellix_Connect to first byte: %ld ms\n", name,
                summary.winner.c_str(), name, summary.codes.c_str(), name, firstByte);
    if (o.socat) {
        const std::string relay = lab.startSocatRelay();
        e2e::FetchResult plain = relay.empty() ? e2e::FetchResult() : lab.fetchFrom(relay, 1);
        summary.socatMbit = mbit(plain);
        std::printf("[%s] through the tunnel %.1f Mbit/s, through socat beside the device %.1f Mbit/s (%s)\n", name,
                    summary.tunnelMbit, summary.socatMbit, plain.allMatch() ? "SHA-256 matches" : "failed");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!e2e::E2eLab::runsHereOrSays("pellix_demo")) return 1;
    std::vector<KindSummary> summaries;
    for (e2e::Kind kind : o.kinds) {
        KindSummary summary;
        summary.kind = e2e::kindName(kind);
        for (int round = 1; round <= o.rounds && summary.winner != "skipped"; ++round) {
            runRound(o, kind, round, summary);
        }
        summaries.push_back(summary);
    }
    // Every cell whole: each column as wide as its widest cell.
    std::vector<std::vector<std::string>> rows = {
        {"kind", "winner (library)", "channel codes", "bytes", "SHA-256", "Pellix_Connect to first byte (ms)"}};
    bool allOk = true;
    for (const KindSummary& s : summaries) {
        std::string times;
        for (long ms : s.firstByteMs) {
            times += (times.empty() ? "" : " ") + (ms < 0 ? std::string("none") : std::to_string(ms));
        }
        rows.push_back({s.kind, s.winner, s.codes, s.bytes, s.sha, times.empty() ? "-" : times});
        allOk = allOk && (s.ok || s.winner == "skipped");
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::printf("\n");
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += i == 0 ? "" : " | ";
            line += i + 1 == row.size() ? row[i] : row[i] + std::string(widths[i] - row[i].size(), ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    std::printf("%s\n", pellixmap::channelLegend().c_str());
    return allOk ? 0 : 1;
}
