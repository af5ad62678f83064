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
//
// PELLIX_DEMO_ABSENT_SERVER_ROUND=N in the environment gives round N of each
// kind a server address where nothing listens (port 9 of the platform's
// host), as if the platform's server were absent: that round gets no byte.
// The demo's test fails a round this way (tests/demo).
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

// What one round of a kind came to. It counts as good only once its fetch
// arrived byte-exact: every way out before that leaves it failed.
struct RoundOutcome {
    std::string winner;            // the library's "Use ... Link!" ("" before a fetch)
    std::string codes;             // the channel codes pellixmap printed ("" before a fetch)
    std::string bytes;             // what the fetch brought ("" when nothing was fetched)
    std::string sha = "none";      // "matches", "differs", or "none": nothing fetched
    std::string firstByte = "-";   // milliseconds, "none" (no byte in time) or "-" (no layout)
    std::string failure;           // why the round failed; "" when the file arrived byte-exact
};

struct KindSummary {
    std::string kind;
    bool skipped = false;  // its client program is not built
    std::vector<RoundOutcome> rounds;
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

// "Use P2P Link!" alone: the ports after it differ from round to round.
std::string winningLink(const std::string& text)
{
    const size_t end = text.find("Link!");
    return end == std::string::npos ? text : text.substr(0, end + 5);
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

// The round PELLIX_DEMO_ABSENT_SERVER_ROUND names, or 0.
int absentServerRound()
{
    const char* text = std::getenv("PELLIX_DEMO_ABSENT_SERVER_ROUND");
    return text == nullptr ? 0 : std::atoi(text);
}

// `--server` to the platform's host at a port where nothing listens, in the
// round PELLIX_DEMO_ABSENT_SERVER_ROUND names (the last --server counts).
std::vector<std::string> absentServerArguments(const e2e::E2eLab& lab, int round)
{
    if (round != absentServerRound()) {
        return {};
    }
    const std::string address = lab.serverAddress();
    return {"--server", address.substr(0, address.find(':')) + ":9"};
}

double mbit(const e2e::FetchResult& got)
{
    return got.seconds > 0 ? static_cast<double>(got.bytes) * 8 / got.seconds / 1e6 : 0;
}

// The program that maps a port for the kind, "" when it is not built.
std::string clientProgram(e2e::Kind kind)
{
    return kind == e2e::Kind::tcpRelay ? TCPRELAY_MAP_PATH : PELLIXMAP_PATH;
}

RoundOutcome runRound(const Options& o, e2e::Kind kind, const std::string& program, int round)
{
    const char* name = e2e::kindName(kind);
    RoundOutcome outcome;
    e2e::LabSetup setup = e2e::setupFor(kind, o.transType);
    setup.fileBytes = o.bytes;
    std::printf("[%s] round %d: layout: device %s, Policy \"%s\", transport %s\n", name, round,
                setup.deviceOnLan ? "on the client's LAN" : "behind its own NAT", setup.policy.c_str(),
                o.transType == 1 ? "nolt" : "PTCP");
    std::fflush(stdout);
    e2e::E2eLab lab(stuntest::builtSimPrograms(), setup);
    if (!lab.ok()) {
        outcome.failure = "the layout failed: " + lab.error();
        std::printf("[%s] %s\n", name, outcome.failure.c_str());
        return outcome;
    }
    const std::vector<std::string> absentServer = absentServerArguments(lab, round);
    if (!absentServer.empty()) {
        std::printf("[%s] round %d: the server is absent (PELLIX_DEMO_ABSENT_SERVER_ROUND): the mapping is given %s\n",
                    name, round, absentServer[1].c_str());
    }
    e2e::MappedPort port(lab, program, kLocalPort, absentServer);
    const long firstByte = port.connectToFirstByteMs(30000);
    outcome.firstByte = firstByte < 0 ? "none" : std::to_string(firstByte);
    if (firstByte < 0) {
        outcome.failure = "no byte through port " + std::to_string(kLocalPort) + " (its library log showed no move for 30 s)";
        std::printf("[%s] %s; the client's output:\n%s\nthe device's:\n%s\n", name, outcome.failure.c_str(),
                    port.output().c_str(), lab.deviceLog().c_str());
        return outcome;
    }
    e2e::FetchResult got = lab.fetch(kLocalPort, 1);
    const double tunnelMbit = mbit(got);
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
    const std::string useText = libraryText(port.useLine());
    outcome.winner = winningLink(useText);
    outcome.codes = channelCodes(port.ownLines());
    outcome.bytes = std::to_string(got.bytes);
    outcome.sha = got.allMatch() ? "matches" : "differs";
    if (!got.allMatch()) {
        outcome.failure =
            "the fetched file is not byte-exact (" + outcome.bytes + " of " + std::to_string(o.bytes) + " bytes)";
    }
    std::printf("[%s] %s\n[%s] channel codes: %s\n[%s] Pellix_Connect to first byte: %ld ms\n", name,
                useText.c_str(), name, outcome.codes.c_str(), name, firstByte);
    if (o.socat) {
        const std::string relay = lab.startSocatRelay();
        e2e::FetchResult plain = relay.empty() ? e2e::FetchResult() : lab.fetchFrom(relay, 1);
        std::printf("[%s] through the tunnel %.1f Mbit/s, through socat beside the device %.1f Mbit/s (%s)\n", name,
                    tunnelMbit, mbit(plain), plain.allMatch() ? "SHA-256 matches" : "failed");
    }
    std::fflush(stdout);
    return outcome;
}

// A cell of the kind's row: each round's value, a space between them.
std::string perRoundCell(const std::vector<RoundOutcome>& rounds, std::string RoundOutcome::*field)
{
    std::string cell;
    for (const RoundOutcome& round : rounds) {
        cell += (cell.empty() ? "" : " ") + round.*field;
    }
    return cell.empty() ? "-" : cell;
}

// A cell of the kind's row: the values the rounds reached, each once, in
// the order they came (usually one; the local kind's race may differ).
std::string distinctCell(const std::vector<RoundOutcome>& rounds, std::string RoundOutcome::*field)
{
    std::vector<std::string> seen;
    for (const RoundOutcome& round : rounds) {
        const std::string& value = round.*field;
        if (!value.empty() && std::find(seen.begin(), seen.end(), value) == seen.end()) {
            seen.push_back(value);
        }
    }
    std::string cell;
    for (const std::string& value : seen) {
        cell += (cell.empty() ? "" : " / ") + value;
    }
    return cell.empty() ? "-" : cell;
}

// The table of the kinds, every cell whole (each column as wide as its
// widest cell), and the legend of the channel codes. The SHA-256 and
// first-byte cells hold one word per round.
void printTable(const std::vector<KindSummary>& summaries)
{
    std::vector<std::vector<std::string>> rows = {
        {"kind", "winner (library)", "channel codes", "bytes", "SHA-256", "Pellix_Connect to first byte (ms)"}};
    for (const KindSummary& s : summaries) {
        rows.push_back({s.kind, s.skipped ? "skipped" : distinctCell(s.rounds, &RoundOutcome::winner),
                        distinctCell(s.rounds, &RoundOutcome::codes), distinctCell(s.rounds, &RoundOutcome::bytes),
                        perRoundCell(s.rounds, &RoundOutcome::sha), perRoundCell(s.rounds, &RoundOutcome::firstByte)});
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
    std::fflush(stdout);
}

// Every round counts: each that failed is said on standard error, and one
// fails the demo whatever the others did. True when any failed.
bool saidFailedRounds(const std::vector<KindSummary>& summaries)
{
    bool failed = false;
    for (const KindSummary& s : summaries) {
        for (size_t i = 0; i < s.rounds.size(); ++i) {
            if (!s.rounds[i].failure.empty()) {
                std::fprintf(stderr, "pellix_demo: %s round %zu: %s\n", s.kind.c_str(), i + 1,
                             s.rounds[i].failure.c_str());
                failed = true;
            }
        }
    }
    return failed;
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
        const std::string program = clientProgram(kind);
        summary.skipped = program.empty();
        if (summary.skipped) {
            std::printf("[%s] skipped: %s\n", summary.kind.c_str(),
                        kind == e2e::Kind::tcpRelay ? "e2e_tcprelay_map is not built (the proxy client takes no option store yet)"
                                                    : "pellixmap is not built");
        }
        for (int round = 1; round <= o.rounds && !summary.skipped; ++round) {
            summary.rounds.push_back(runRound(o, kind, program, round));
        }
        summaries.push_back(summary);
    }
    printTable(summaries);
    return saidFailedRounds(summaries) ? 1 : 0;
}
