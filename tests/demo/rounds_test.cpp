// `./dev.sh demo --rounds N` (pellix_demo) counts every round and ends as a
// user expects. Root only: the demo builds its layout in network namespaces.
//
// - P2P over three rounds, the second without its server
//   (PELLIX_DEMO_ABSENT_SERVER_ROUND=2, so no byte comes through the mapped
//   port): the table's p2p row shows each round, round 2 as failed; standard
//   error names every failed round and the demo exits 1. Rounds 1 and 3 pass
//   or fail on their own (their outcome is only checked to agree between the
//   table and standard error), so a good round after the failed one cannot
//   hide it, nor can one before it. The failed round's output stays short:
//   the library's log is kept in a file that the failure names, never on
//   standard output. Its failure says what it waited for (30 s from the
//   mapping's start, however long pellixmap's retries keep its library log
//   moving: tests/demo/deadline_test.cpp steps that clock), and standard
//   error said once, while it waited, why the mapping mapped again.
// - A mapping program that ended ends its round: the failure says it ended
//   (not that the round's 30 s went by).
// - Ctrl-C (SIGINT to the demo's process group, as a terminal sends it)
//   during the layout (one of its ip commands running, which the demo ends
//   itself), during the mapping, or once a round finished: exit 130, no
//   namespace, lab folder or process of the demo's is left, no layout step
//   is called failed, and the rounds that finished are in the table.
// - --socat whose socat cannot start: the comparison that was asked for is
//   named on standard error and the exit is 1.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DemoRun.h"
#include "LeftBehind.h"
#include "E2eLab.h"
#include "TempAppDir.h"

namespace {

using demotest::DemoProcess;
using demotest::DemoRun;

// The cells of a table row ("a | b | c"), each trimmed.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> found;
    size_t start = 0;
    for (;;) {
        const size_t bar = row.find(" | ", start);
        std::string cell = row.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        cell.erase(cell.find_last_not_of(' ') + 1);
        found.push_back(cell);
        if (bar == std::string::npos) return found;
        start = bar + 3;
    }
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

std::string skipReason() { return e2e::E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built"); }

// The path after "its library log: " in the failure line of `kind round N`.
std::string keptLibraryLog(const std::string& errors, const std::string& kindRound) {
    const std::vector<std::string> lines = demotest::linesStartingWith(errors, "pellix_demo: " + kindRound + ": ");
    const std::string marker = "its library log: ";
    if (lines.size() != 1 || lines[0].find(marker) == std::string::npos) return "";
    return lines[0].substr(lines[0].find(marker) + marker.size());
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes the folder the demo kept a failed round's logs in.
void removeKeptFolder(const std::string& keptFile) {
    if (keptFile.rfind("/tmp/pellix_demo-", 0) == 0) {
        std::system(("rm -rf '" + keptFile.substr(0, keptFile.rfind('/')) + "'").c_str());
    }
}

TEST(DemoRounds, AFailedRoundFailsTheDemo) {
    const std::string reason = skipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const DemoRun run = demotest::runDemo(PELLIX_DEMO_PATH, {"--kinds", "p2p", "--rounds", "3", "--bytes", "1048576"},
                                          {{"PELLIX_DEMO_ABSENT_SERVER_ROUND", "2"}});
    const std::string libraryLog = keptLibraryLog(run.errors, "p2p round 2");
    EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
    const std::vector<std::string> header = demotest::linesStartingWith(run.output, "kind ");
    const std::vector<std::string> rows = demotest::linesStartingWith(run.output, "p2p ");
    ASSERT_EQ(header.size(), 1u) << run.output;
    ASSERT_EQ(rows.size(), 1u) << run.output;
    const std::vector<std::string> titles = cells(header[0]);
    const std::vector<std::string> row = cells(rows[0]);
    ASSERT_EQ(row.size(), titles.size()) << rows[0];
    ASSERT_EQ(titles[4], "SHA-256");
    const std::vector<std::string> sha = words(row[4]);
    const std::vector<std::string> firstByte = words(row[5]);
    ASSERT_EQ(sha.size(), 3u) << rows[0];
    ASSERT_EQ(firstByte.size(), 3u) << rows[0];
    EXPECT_EQ(sha[1], "none") << rows[0];
    EXPECT_EQ(firstByte[1], "none") << rows[0];
    // The failed round's channel codes are in the cell (pellixmap printed
    // them: its link tries failed without a server), and its failure says
    // what to check in words.
    ASSERT_EQ(titles[2], "channel codes");
    EXPECT_NE(row[2].find("1 failed or disconnected"), std::string::npos) << rows[0];
    const std::string absent = std::string(stuntest::NatLab::kServerIp) + ":9";
    EXPECT_NE(run.errors.find("p2p round 2: no byte through port 18080 within 30 s of the mapping's start; it was "
                              "mapping again: "),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("check that the P2P server runs and answers at " + absent +
                              " (PELLIX_DEMO_ABSENT_SERVER_ROUND=2 gave this round " + absent + ", where nothing listens)"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("pellix_demo: p2p round 2: no byte through port 18080 within 30 s of the mapping's "
                              "start; it was mapping again: "),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(demotest::linesStartingWith(run.errors, "pellix_demo: waiting in p2p round 2 for a first byte through "
                                                      "port 18080: mapping again: ")
                  .size(),
              1u)
        << run.errors;
    for (int round = 1; round <= 3; ++round) {
        const bool named = run.errors.find("p2p round " + std::to_string(round) + ": ") != std::string::npos;
        EXPECT_EQ(named, sha[round - 1] != "matches") << "round " << round << "\n" << rows[0] << "\n" << run.errors;
    }
    // The library's lines are in the kept file, none on standard output
    // (the whole run's output is a few dozen lines).
    ASSERT_FALSE(libraryLog.empty()) << run.errors;
    EXPECT_NE(fileText(libraryLog).find(e2e::MappedPort::kBoundText), std::string::npos) << libraryLog;
    EXPECT_EQ(run.output.find("Pellix_log"), std::string::npos) << run.output;
    EXPECT_LT(std::count(run.output.begin(), run.output.end(), '\n'), 60) << run.output;
    EXPECT_NE(run.output.find("pellixmap's last lines:\n[p2p]   "), std::string::npos) << run.output;
    removeKeptFolder(libraryLog);
}

TEST(DemoRounds, TheRoundEndsWhenTheMappingProgramEnds) {
    const std::string reason = skipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    DemoProcess demo(PELLIX_DEMO_PATH, {"--kinds", "p2p", "--bytes", "1048576"},
                     {{"PELLIX_DEMO_ABSENT_SERVER_ROUND", "1"}});
    ASSERT_GT(demo.pid(), 0);
    // Without its server the mapping tries again and again; it ends here.
    std::vector<pid_t> mapping;
    ASSERT_TRUE(demo.waitWhileRunning([&] {
        mapping = demotest::processesInGroup(demo.pid(), "pellixmap");
        return !mapping.empty();
    })) << demo.outputSoFar();
    for (pid_t pid : mapping) ::kill(pid, SIGKILL);
    const DemoRun run = demo.finish();
    const std::string libraryLog = keptLibraryLog(run.errors, "p2p round 1");
    EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
    EXPECT_NE(run.errors.find("pellix_demo: p2p round 1: pellixmap ended before a byte came through port "),
              std::string::npos)
        << run.errors;
    EXPECT_FALSE(libraryLog.empty()) << run.errors;
    removeKeptFolder(libraryLog);
}

enum class Await { ownNamespace, layoutStep, output };

struct InterruptCase {
    const char* name;
    const char* absentRound;  // PELLIX_DEMO_ABSENT_SERVER_ROUND: that round waits for a byte that never comes
    Await await;              // what the test waits for before Ctrl-C
    std::string shown;        // with Await::output: what standard output shows by then
    std::string interrupted;  // the end of standard error's line
    size_t finishedRounds;    // the rounds in the table's p2p row (0: no table)
};

TEST(DemoRounds, CtrlCEndsTheDemoAndLeavesNothing) {
    const std::string reason = skipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<InterruptCase> cases = {
        {"during the layout", "1", Await::ownNamespace, "", "in p2p round 1", 0},
        // The demo ends the layout command in progress: it was no failed step.
        {"during a layout command", "1", Await::layoutStep, "", "in p2p round 1", 0},
        {"during the mapping", "1", Await::output, "round 1: the server is absent", "in p2p round 1", 0},
        {"after a finished round", "2", Await::output, "round 2: the server is absent", "in p2p round 2", 1},
    };
    // An ip first on PATH that holds the layout's second command (the public
    // namespace's loopback up) after it did its work, until a signal ends it
    // (or a minute went by), so that Ctrl-C surely finds a command running.
    int code = 0;
    std::string realIp = stuntest::captureCommand("command -v ip", &code);
    realIp.erase(realIp.find_last_not_of('\n') + 1);
    ASSERT_FALSE(realIp.empty());
    vxtest::TempAppDir bin;
    const std::string held = bin / "held";
    bin.write("ip",
              "#!/bin/sh\n"
              "case \"$*\" in\n"
              "  \"-n vxst\"*\"s link set lo up\") " + realIp + " \"$@\" || exit; touch " + held + "; sleep 60; exit 0 ;;\n"
              "esac\n"
              "exec " + realIp + " \"$@\"\n",
              true);
    const char* path = std::getenv("PATH");
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = {{"PELLIX_DEMO_ABSENT_SERVER_ROUND", c.absentRound}};
        if (c.await == Await::layoutStep) env["PATH"] = bin.path() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
        DemoProcess demo(PELLIX_DEMO_PATH, {"--kinds", "p2p", "--rounds", "2", "--bytes", "1048576"}, env);
        ASSERT_GT(demo.pid(), 0);
        const std::string ownNamespaces = "vxst" + std::to_string(demo.pid()) + "x";
        ASSERT_TRUE(demo.waitWhileRunning([&] {
            if (c.await == Await::output) return demo.outputSoFar().find(c.shown) != std::string::npos;
            if (c.await == Await::layoutStep) return bin.exists("held");
            int code = 0;
            return stuntest::captureCommand("ip netns list 2>/dev/null", &code).find(ownNamespaces) !=
                   std::string::npos;
        })) << demo.outputSoFar();
        demo.signalGroup(SIGINT);
        const DemoRun run = demo.finish();
        EXPECT_EQ(run.exitCode, 130) << run.output << run.errors;
        EXPECT_NE(run.errors.find("pellix_demo: interrupted (SIGINT) " + c.interrupted + "; its layout is removed"),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(run.errors.find("the layout failed"), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("lab step failed"), std::string::npos) << run.errors;
        const std::vector<std::string> rows = demotest::linesStartingWith(run.output, "p2p ");
        if (c.finishedRounds == 0) {
            EXPECT_TRUE(rows.empty()) << run.output;
        } else {
            ASSERT_EQ(rows.size(), 1u) << run.output;
            EXPECT_EQ(words(cells(rows[0]).at(4)).size(), c.finishedRounds) << rows[0];
        }
        EXPECT_EQ(demotest::leftBehind(demo.pid(), run.endedTick), "");
    }
}

TEST(DemoRounds, AnAskedComparisonThatCannotBeMadeFailsTheDemo) {
    const std::string reason = skipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // A socat that cannot start: it ends at once, as a missing one would.
    vxtest::TempAppDir bin;
    bin.write("socat", "#!/bin/sh\necho 'socat: cannot start' >&2\nexit 1\n", true);
    const char* path = std::getenv("PATH");
    const DemoRun run = demotest::runDemo(PELLIX_DEMO_PATH, {"--kinds", "p2p", "--bytes", "1048576", "--socat"},
                                          {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
    EXPECT_NE(run.errors.find("pellix_demo: p2p round 1: the socat comparison could not be made: "),
              std::string::npos)
        << run.errors;
    const std::vector<std::string> rows = demotest::linesStartingWith(run.output, "p2p ");
    ASSERT_EQ(rows.size(), 1u) << run.output;
    // The round itself came through: only the comparison failed.
    EXPECT_EQ(cells(rows[0]).at(4), "matches") << rows[0];
}

}  // namespace
