// pellix_demo: the connection library end to end. For each link kind it
// builds the namespace layout (tests/e2e/E2eLab.h: the platform on a public
// side, the device with an HTTP server behind NAT or on the client's LAN),
// runs `pellixmap map` in the client's namespace (the TCP relay kind, off in
// the shipped options: e2e_tcprelay_map) and fetches a file with curl through
// the mapped port. It prints the winning kind (the library's "Use ... Link!"
// line), the channel codes pellixmap saw, the bytes and whether the SHA-256
// matches, and the time from Pellix_Connect to the first byte; a fetch that
// lasts shows its progress on standard error when that is a terminal
// (FetchProgress.h). Root only: everything runs in namespaces it makes and
// removes.
//
//   pellix_demo [--kinds p2p,udprelay,local,tcprelay] [--bytes N] [--trans-type 0|1]
//               [--rounds N] [--socat]
//
// --rounds repeats each kind on a fresh layout (the first-byte time per
// round); --socat also fetches through socat beside the device (the
// benchmark's comparison, bench/tunnel/mapped.sh), each rate curl's own
// (request to last byte). Options: DemoOptions.h.
//
// A round whose mapping brings no byte ends when its program ends, or 30 s
// after the mapping started, 60 s at most (FirstByteDeadline.h: the
// mapping's retries do not stretch it); while it waits, standard error says
// once why the mapping maps again. It shows the channel codes, what to check
// (RoundWords.h) and the program's last lines, and keeps its logs
// (KeptLogs.h), naming the library log's copy. Ctrl-C ends the round in
// progress, removes its layout, shows the rounds that finished in the table
// and exits 130; SIGTERM, SIGHUP and Ctrl-\ (SIGQUIT) alike, in the middle
// of a layout or a fetch as well (StopSignals.h). One during the start-up checks ends the demo at
// once with 128 + the signal and no line.
//
// PELLIX_DEMO_ABSENT_SERVER_ROUND=N in the environment gives round N of each
// kind a server address where nothing listens (port 9 of the platform's
// host), as if the platform's server were absent: that round gets no byte.
// The demo's test fails a round this way (tests/demo); PELLIX_DEMO_SERVE_KBPS=N
// paces the device's HTTP server at about N KiB/s, so that a round lasts.
// The signal test follows the layout's steps and signals the demo at one
// (StepTrace.h).
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChannelLegend.h"
#include "DemoOptions.h"
#include "E2eLab.h"
#include "FetchProgress.h"
#include "FirstByteDeadline.h"
#include "KeptLogs.h"
#include "RoundWords.h"
#include "StepTrace.h"
#include "StopSignals.h"
#include "UsageError.h"
#include "lab/LabSteps.h"

namespace {

using linkdemo::Options;
using linkdemo::stopSignal;

constexpr int kLocalPort = 18080;
// How many of the mapping program's own last lines a failed round shows.
constexpr size_t kShownProgramLines = 5;

// What one round of a kind came to. It counts as good only once its fetch
// arrived byte-exact: every way out before that leaves it failed.
struct RoundOutcome {
    std::string winner;            // the library's "Use ... Link!" ("" before a fetch)
    std::string codes;             // the channel codes pellixmap printed ("" before a fetch)
    std::string bytes;             // what the fetch brought ("" when nothing was fetched)
    std::string sha = "none";      // "matches", "differs", or "none": nothing fetched
    std::string firstByte = "-";   // milliseconds, "none" (no byte in time) or "-" (no layout)
    std::string failure;           // why the round failed; "" when the file arrived byte-exact
    std::string comparison;        // why the asked socat comparison could not be made, or ""
    bool cut = false;              // a stop signal came before the round's end
    std::string cutFetch;          // the fetch a stop signal ended and how far it came, or ""
    std::string left;              // what of its layout could not be removed ("": all is gone)
};

struct KindSummary {
    std::string kind;
    bool skipped = false;  // its client program is not built
    std::vector<RoundOutcome> rounds;
};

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

// PELLIX_DEMO_SERVE_KBPS=N paces the device's HTTP server at about N KiB/s
// (the demo's test makes a round last this way); 0 when not set.
int servedKBps()
{
    const char* text = std::getenv("PELLIX_DEMO_SERVE_KBPS");
    return text == nullptr ? 0 : std::max(0, std::atoi(text));
}

// The round's fetch through `hostPort` (the mapped port when empty), its
// progress on a terminal while it runs.
e2e::FetchResult fetchShowingProgress(const e2e::E2eLab& lab, const std::string& hostPort, const std::string& label)
{
    linkdemo::FetchProgress progress(label, lab.setup().fileBytes);
    const e2e::FetchWatch watch = [&progress](uint64_t bytes) {
        progress.update(bytes);
        linkdemo::traceFetched(bytes);
    };
    return hostPort.empty() ? lab.fetch(kLocalPort, 1, "", watch) : lab.fetchFrom(hostPort, 1, "", "", watch);
}

// The program that maps a port for the kind, "" when it is not built.
std::string clientProgram(e2e::Kind kind)
{
    return kind == e2e::Kind::tcpRelay ? TCPRELAY_MAP_PATH : PELLIXMAP_PATH;
}

// The last `count` of the mapping program's own lines (its channel states
// and reasons, without the library's), each after the kind's tag.
std::string lastProgramLines(e2e::MappedPort& port, const char* name, size_t count)
{
    const std::vector<std::string> lines = port.ownLines();
    std::string shown;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        shown += std::string("[") + name + "]   " + lines[i] + "\n";
    }
    return shown.empty() ? std::string("[") + name + "]   (nothing)\n" : shown;
}

// A round whose mapping brought no byte: why (what it waited for, and what
// to check), the channel codes and the program's last lines, and its logs
// kept (the layout's folder goes with the round). The failure names the
// library log's copy.
void sayNoByte(e2e::MappedPort& port, const e2e::E2eLab& lab, const std::string& program, const char* name,
               int round, const std::string& waitedFor, const linkdemo::NoByteFacts& facts,
               linkdemo::KeptLogs& kept, RoundOutcome& outcome)
{
    const std::string programName = program.substr(program.rfind('/') + 1);
    const bool ended = !port.running();
    outcome.codes = linkdemo::channelCodes(facts.programLines);
    outcome.failure =
        ended ? programName + " ended before a byte came through port " + std::to_string(kLocalPort) : waitedFor;
    outcome.failure += "; " + linkdemo::whatToCheck(facts);
    const std::string tag = std::string(name) + "-round" + std::to_string(round);
    const std::string libraryLog = kept.keep(port.libraryLogPath(), tag + "-library.log");
    const std::string output = kept.keep(port.outputPath(), tag + "-" + programName + ".txt");
    const std::string deviceLog = kept.keep(lab.workDir() + "/device.log", tag + "-device.log");
    outcome.failure += libraryLog.empty() ? " (its library log could not be kept)" : "; its library log: " + libraryLog;
    std::printf("[%s] round %d: %s\n[%s] channel codes: %s\n[%s] %s's last lines:\n%s", name, round,
                outcome.failure.c_str(), name, outcome.codes.c_str(), name, programName.c_str(),
                lastProgramLines(port, name, kShownProgramLines).c_str());
    if (!output.empty() || !deviceLog.empty()) {
        std::printf("[%s] its whole output: %s; the device's log: %s\n", name, output.empty() ? "-" : output.c_str(),
                    deviceLog.empty() ? "-" : deviceLog.c_str());
    }
}

// --socat: the same file through socat beside the device. "" when both
// rates were measured, else why the comparison could not be made. Each
// rate is curl's: the bytes over its time from the request to the last
// byte (FetchResult::transferMbit).
std::string compareWithSocat(e2e::E2eLab& lab, const char* name, int round, double tunnelMbit)
{
    const std::string relay = lab.startSocatRelay();
    if (relay.empty()) {
        std::printf("[%s] rate from request to last byte (curl's timing): through the tunnel %.1f Mbit/s; socat "
                    "beside the device did not answer\n",
                    name, tunnelMbit);
        return "the socat comparison could not be made: socat beside the device did not answer (its log: " +
               lab.workDir() + "/socat.log, removed with the layout)";
    }
    e2e::FetchResult plain =
        fetchShowingProgress(lab, relay, "[" + std::string(name) + "] round " + std::to_string(round) + ", through socat");
    if (round == 1) {
        for (const std::string& line : plain.lines) {
            std::printf("[%s] socat: %s\n", name, line.c_str());
        }
    }
    std::printf("[%s] rates from request to last byte (curl's timing): through the tunnel %.1f Mbit/s, through "
                "socat beside the device %.1f Mbit/s (%s)\n",
                name, tunnelMbit, plain.transferMbit(), plain.allMatch() ? "SHA-256 matches" : "failed");
    if (plain.allMatch()) {
        return "";
    }
    return "the socat comparison could not be made: the fetch through socat brought " + std::to_string(plain.bytes) +
           " bytes, not byte-exact";
}

// The first byte through the round's mapped port, or -1: no byte within the
// round's time (FirstByteDeadline), the program ended or a stop signal came.
// The program's first reason for mapping again is said on standard error.
long waitForFirstByte(e2e::MappedPort& port, linkdemo::FirstByteDeadline& deadline, const char* name, int round)
{
    // The deadline bounds the wait, however the library log moves.
    return port.connectToFirstByteMs(INT_MAX, [&] {
        if (stopSignal() != 0) {
            return false;
        }
        const bool goOn = deadline.goOn();
        const std::string waiting = deadline.takeWaitingReason();
        if (!waiting.empty()) {
            std::fprintf(stderr, "pellix_demo: waiting in %s round %d for a first byte through port %d: %s\n", name,
                         round, kLocalPort, waiting.c_str());
        }
        return goOn;
    });
}

// A round on its layout, once that came up: the mapping, its first byte,
// the fetch (a stop signal ends it after the step in progress, marked cut).
// The mapping program is stopped as it returns.
RoundOutcome roundOn(e2e::E2eLab& lab, const Options& o, const char* name, const std::string& program, int round,
                     linkdemo::KeptLogs& kept)
{
    RoundOutcome outcome;
    outcome.cut = true;  // until its end
    const std::vector<std::string> absentServer = absentServerArguments(lab, round);
    if (!absentServer.empty()) {
        std::printf("[%s] round %d: the server is absent (PELLIX_DEMO_ABSENT_SERVER_ROUND): the mapping is given %s\n",
                    name, round, absentServer[1].c_str());
        std::fflush(stdout);
    }
    e2e::MappedPort port(lab, program, kLocalPort, absentServer);
    linkdemo::FirstByteDeadline deadline(port.libraryLogPath(), port.outputPath());
    const long firstByte = waitForFirstByte(port, deadline, name, round);
    if (stopSignal() != 0) {
        return outcome;
    }
    outcome.firstByte = firstByte < 0 ? "none" : std::to_string(firstByte);
    if (firstByte < 0) {
        linkdemo::NoByteFacts facts;
        facts.programLines = port.ownLines();
        facts.mappingAgainReason = deadline.mappingAgainReason();
        facts.server = absentServer.empty() ? lab.serverAddress() : absentServer[1];
        if (!absentServer.empty()) {
            facts.absentServerSetting = "PELLIX_DEMO_ABSENT_SERVER_ROUND=" + std::to_string(round);
        }
        sayNoByte(port, lab, program, name, round, deadline.waitedFor(kLocalPort), facts, kept, outcome);
        std::fflush(stdout);
        outcome.cut = false;
        return outcome;
    }
    e2e::FetchResult got =
        fetchShowingProgress(lab, "", "[" + std::string(name) + "] round " + std::to_string(round) + ", through the tunnel");
    if (stopSignal() != 0) {
        // A stop ends the fetch where it is, however slowly it comes.
        if (got.bytes < o.bytes) {
            outcome.cutFetch = "the fetch through the tunnel ended at " + std::to_string(got.bytes) + " of " +
                               std::to_string(o.bytes) + " bytes";
        }
        return outcome;
    }
    const double tunnelMbit = got.transferMbit();
    if (round == 1) {
        for (const std::string& line : got.lines) {
            std::printf("[%s] %s\n", name, line.c_str());
        }
    }
    // The program shows the channel state once a second: the fetch may end
    // before it has said "connected" (a stop signal ends the wait, and the
    // program with it).
    for (int waited = 0; waited < 3000 && stopSignal() == 0 &&
                         linkdemo::channelCodes(port.ownLines()).find(" connected") == std::string::npos;
         waited += 100) {
        usleep(100 * 1000);
    }
    const std::string useText = libraryText(port.useLine());
    outcome.winner = winningLink(useText);
    outcome.codes = linkdemo::channelCodesOfFetchedRound(port.ownLines());
    outcome.bytes = std::to_string(got.bytes);
    outcome.sha = got.allMatch() ? "matches" : "differs";
    if (!got.allMatch()) {
        outcome.failure =
            "the fetched file is not byte-exact (" + outcome.bytes + " of " + std::to_string(o.bytes) + " bytes)";
    }
    std::printf("[%s] %s\n[%s] channel codes: %s\n[%s] Pellix_Connect to first byte: %ld ms\n", name,
                useText.c_str(), name, outcome.codes.c_str(), name, firstByte);
    if (o.socat && stopSignal() == 0) {
        outcome.comparison = compareWithSocat(lab, name, round, tunnelMbit);
    }
    std::fflush(stdout);
    outcome.cut = stopSignal() != 0;
    return outcome;
}

// One round of a kind on a layout of its own, removed when the round ends,
// however it ends: each removal runs to its end whatever signal comes, and
// what could not be removed is kept in the outcome.
RoundOutcome runRound(const Options& o, e2e::Kind kind, const std::string& program, int round,
                      linkdemo::KeptLogs& kept)
{
    const char* name = e2e::kindName(kind);
    e2e::LabSetup setup = e2e::setupFor(kind, o.transType);
    setup.fileBytes = o.bytes;
    setup.serveKBps = servedKBps();
    std::printf("[%s] round %d: layout: device %s, Policy \"%s\", transport %s\n", name, round,
                setup.deviceOnLan ? "on the client's LAN" : "behind its own NAT", setup.policy.c_str(),
                o.transType == 1 ? "nolt" : "PTCP");
    std::fflush(stdout);
    e2e::E2eLab lab(stuntest::builtSimPrograms(), setup);
    RoundOutcome outcome;
    if (stopSignal() != 0) {
        outcome.cut = true;
    } else if (!lab.ok()) {
        outcome.failure = "the layout failed: " + lab.error();
        std::printf("[%s] %s\n", name, outcome.failure.c_str());
    } else {
        outcome = roundOn(lab, o, name, program, round, kept);
    }
    outcome.left = lab.remove();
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

// Every round counts: each that failed, and each asked comparison that
// could not be made, is said on standard error, and one fails the demo
// whatever the others did. True when any failed.
bool saidFailedRounds(const std::vector<KindSummary>& summaries)
{
    bool failed = false;
    for (const KindSummary& s : summaries) {
        for (size_t i = 0; i < s.rounds.size(); ++i) {
            for (const std::string* why : {&s.rounds[i].failure, &s.rounds[i].comparison}) {
                if (!why->empty()) {
                    std::fprintf(stderr, "pellix_demo: %s round %zu: %s\n", s.kind.c_str(), i + 1, why->c_str());
                    failed = true;
                }
            }
        }
    }
    return failed;
}

// Whether the round's layout is gone, in words.
std::string layoutWords(const RoundOutcome& outcome)
{
    if (outcome.left.empty()) {
        return "its layout is removed";
    }
    std::string left = outcome.left;
    left.pop_back();
    return "its layout could not all be removed, left: " + left;
}

bool finishedAny(const std::vector<KindSummary>& summaries)
{
    return std::any_of(summaries.begin(), summaries.end(), [](const KindSummary& s) { return !s.rounds.empty(); });
}

}  // namespace

int main(int argc, char** argv)
{
    if (cli::wantsHelp(argc, argv)) {
        std::printf("%s%s", linkdemo::kSynopsis, linkdemo::kHelpText);
        return 0;
    }
    Options o;
    const std::string bad = linkdemo::parseOptions(argc, argv, o);
    if (!bad.empty()) {
        return cli::usageError("pellix_demo", bad, linkdemo::kSynopsis);
    }
    linkdemo::catchStopSignals();
    // The layout's steps end at a stop signal, not the layout's end.
    stuntest::setLabStopCheck([] { return stopSignal() != 0; });
    linkdemo::traceLabSteps();
    const bool runsHere = e2e::E2eLab::runsHereOrSays("pellix_demo");
    // A stop signal during the checks: nothing was made, nothing to say.
    if (stopSignal() != 0) {
        return 128 + stopSignal();
    }
    if (!runsHere) {
        return 1;
    }
    std::vector<KindSummary> summaries;
    linkdemo::KeptLogs kept;
    bool leftSomething = false;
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
            RoundOutcome outcome = runRound(o, kind, program, round, kept);
            if (!outcome.left.empty()) {
                leftSomething = true;
            }
            if (!outcome.cut) {
                summary.rounds.push_back(outcome);
            }
            if (stopSignal() != 0) {
                // The round's layout went with it; nothing else was
                // started. The rounds that finished are shown.
                summaries.push_back(summary);
                if (finishedAny(summaries)) {
                    printTable(summaries);
                    saidFailedRounds(summaries);
                }
                std::fprintf(stderr, "pellix_demo: interrupted (%s) %s %s round %d%s; %s\n",
                             linkdemo::stopSignalName(stopSignal()), outcome.cut ? "in" : "after",
                             summary.kind.c_str(), round,
                             outcome.cutFetch.empty() ? "" : (" (" + outcome.cutFetch + ")").c_str(),
                             layoutWords(outcome).c_str());
                return 128 + stopSignal();
            }
            if (!outcome.left.empty()) {
                std::fprintf(stderr, "pellix_demo: %s round %d: %s\n", summary.kind.c_str(), round,
                             layoutWords(outcome).c_str());
            }
        }
        summaries.push_back(summary);
    }
    printTable(summaries);
    return saidFailedRounds(summaries) || leftSomething ? 1 : 0;
}
