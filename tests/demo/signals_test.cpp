// pellix_demo answers a stop signal at every moment of its start-up: the
// checks that the lab can run here, and each step of a round's layout
// (root only). The demo traces its lab steps to a file and signals itself
// as one of them has started (PELLIX_DEMO_STEPS, PELLIX_DEMO_SIGNAL_AT:
// tools/demo/StepTrace.h): Ctrl-C to its whole process group, as a
// terminal sends it, so that the step's own process gets it too when it
// shares the group; SIGTERM and SIGHUP to the demo alone, as kill(1)
// sends them. Each row holds to the same properties:
// - the exit is 128 + the signal;
// - during the checks nothing is said (no check is called failed);
//   during the layout the interruption is said, no layout step is called
//   failed;
// - no step is made after the one the signal came in (that one may end
//   early): the demo does not wait for the layout's end to look;
// - nothing of the demo's is left: no namespace (the checks' probe
//   included), no lab folder, no process of its group.
// No time is measured: the steps made after the signal are counted.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DemoRun.h"
#include "E2eLab.h"
#include "LeftBehind.h"
#include "TempAppDir.h"
#include "lab/LabFiles.h"

namespace {

struct SignalCase {
    const char* signal;  // as PELLIX_DEMO_SIGNAL_AT names it
    int number;
    const char* at;      // the text of the step it comes at ("make ..." or "remove ...")
    bool inLayout;       // false: in the start-up checks
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// The "make" steps after the first step that holds `at`; -1 when no step held it.
int stepsMadeAfter(const std::vector<std::string>& steps, const std::string& at) {
    int made = -1;
    for (const std::string& step : steps) {
        if (made < 0) {
            if (step.find(at) != std::string::npos) made = 0;
        } else if (step.rfind("make ", 0) == 0) {
            ++made;
        }
    }
    return made;
}

TEST(DemoSignals, AStopSignalAtAnyStepOfTheStartUpEndsTheDemoAndLeavesNothing) {
    const std::string reason = e2e::E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<SignalCase> cases = {
        // The checks: a check's command killed by Ctrl-C is no "not installed".
        {"INT", SIGINT, "make ip netns add vxstchk", false},
        {"INT", SIGINT, "remove ip netns del vxstchk", false},
        {"INT", SIGINT, "make command -v iptables", false},
        {"INT", SIGINT, "make command -v curl", false},
        {"TERM", SIGTERM, "make command -v python3", false},
        {"HUP", SIGHUP, "make command -v sha256sum", false},
        // The layout: the file, the namespaces, the platform's programs.
        {"TERM", SIGTERM, "make mkdir -p", true},
        {"HUP", SIGHUP, "make head -c", true},
        {"INT", SIGINT, "make sha256sum", true},
        {"TERM", SIGTERM, " link add wan0 type veth", true},
        {"INT", SIGINT, " link set lan0 up", true},
        {"HUP", SIGHUP, "iptables -t nat -A POSTROUTING", true},
        {"TERM", SIGTERM, "lab_http.py", true},
        {"HUP", SIGHUP, "simstun --bind", true},
        {"INT", SIGINT, "simserver --bind", true},
        {"TERM", SIGTERM, "curl -s -o /dev/null", true},
        {"HUP", SIGHUP, "simdevice --p2p-server", true},
    };
    for (const SignalCase& c : cases) {
        const std::string row = std::string("SIG") + c.signal + " at \"" + c.at + "\"";
        SCOPED_TRACE(row);
        vxtest::TempAppDir dir;
        const std::string stepsFile = dir / "steps";
        demotest::DemoProcess demo(PELLIX_DEMO_PATH, {"--kinds", "p2p", "--bytes", "1048576"},
                                   {{"PELLIX_DEMO_STEPS", stepsFile},
                                    {"PELLIX_DEMO_SIGNAL_AT", std::string(c.signal) + " " + c.at}});
        ASSERT_GT(demo.pid(), 0);
        const demotest::DemoRun run = demo.finish();
        const std::vector<std::string> steps = lines(labfiles::readFile(stepsFile));
        const int after = stepsMadeAfter(steps, c.at);
        ASSERT_GE(after, 0) << "no step held the text; the steps:\n" << labfiles::readFile(stepsFile);
        EXPECT_EQ(run.exitCode, 128 + c.number) << run.output << run.errors;
        EXPECT_EQ(after, 0) << labfiles::readFile(stepsFile);
        if (c.inLayout) {
            EXPECT_NE(run.errors.find(std::string("pellix_demo: interrupted (SIG") + c.signal +
                                      ") in p2p round 1; its layout is removed"),
                      std::string::npos)
                << run.errors;
            EXPECT_EQ(run.errors.find("lab step failed"), std::string::npos) << run.errors;
            EXPECT_EQ(run.errors.find("the layout failed"), std::string::npos) << run.errors;
        } else {
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(run.output, "");
        }
        EXPECT_EQ(demotest::leftBehind(demo.pid(), run.endedTick), "");
    }
}

// The steps file's text so far.
std::string stepsSoFar(const std::string& path) { return labfiles::readFile(path); }

// What a signal that ended a round's fetch says: "interrupted (SIGTERM) in p2p
// round 1 (the fetch through the tunnel ended at B of N bytes); its layout is
// removed"; B, or -1 when the line is not there.
long long fetchEndedAt(const std::string& errors, const std::string& signal, uint64_t fileBytes) {
    const std::string start = "pellix_demo: interrupted (SIG" + signal +
                              ") in p2p round 1 (the fetch through the tunnel ended at ";
    const size_t at = errors.find(start);
    if (at == std::string::npos) return -1;
    const std::string rest = errors.substr(at + start.size());
    const std::string tail = " of " + std::to_string(fileBytes) + " bytes); its layout is removed\n";
    const size_t of = rest.find(' ');
    if (of == std::string::npos || rest.compare(of, tail.size(), tail) != 0) return -1;
    return std::atoll(rest.substr(0, of).c_str());
}

constexpr uint64_t kFetchedFileBytes = 4 << 20;

// The demo's round fetching a file its HTTP server sends at 256 KiB/s (16 s
// for the file) until a signal comes once 64 KiB arrived.
demotest::DemoProcess* startFetchingDemo(std::unique_ptr<demotest::DemoProcess>& demo, const std::string& stepsFile,
                                         const std::string& signal) {
    demo.reset(new demotest::DemoProcess(
        PELLIX_DEMO_PATH, {"--kinds", "p2p", "--bytes", std::to_string(kFetchedFileBytes)},
        {{"PELLIX_DEMO_STEPS", stepsFile},
         {"PELLIX_DEMO_SERVE_KBPS", "256"},
         {"PELLIX_DEMO_SIGNAL_AT", signal + " fetched 65536"}}));
    return demo.get();
}

// Each stop signal while a round fetches ends the fetch where it is (the
// bytes it brought are counted, fewer than the file: before, SIGTERM and
// SIGHUP waited for the whole file, 82.8 s for 20 MB at this rate), then the
// round, with 128 + the signal and nothing left. Ctrl-\ (SIGQUIT) is one of
// them: it ended the demo at once, its layout left.
TEST(DemoSignals, AStopSignalDuringAFetchEndsTheFetchAndLeavesNothing) {
    const std::string reason = e2e::E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<std::pair<const char*, int>> rows = {
        {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("SIG") + row.first + " during the fetch");
        vxtest::TempAppDir dir;
        std::unique_ptr<demotest::DemoProcess> demo;
        ASSERT_GT(startFetchingDemo(demo, dir / "steps", row.first)->pid(), 0);
        const demotest::DemoRun run = demo->finish();
        EXPECT_EQ(run.exitCode, 128 + row.second) << run.output << run.errors;
        const long long ended = fetchEndedAt(run.errors, row.first, kFetchedFileBytes);
        EXPECT_GE(ended, 65536) << run.errors;
        EXPECT_LT(ended, static_cast<long long>(kFetchedFileBytes)) << run.errors;
        EXPECT_EQ(stepsMadeAfter(lines(stepsSoFar(dir / "steps")), "curl -sS"), 0) << stepsSoFar(dir / "steps");
        EXPECT_EQ(demotest::leftBehind(demo->pid(), run.endedTick), "");
    }
}

// A Ctrl-C ends a round's fetch; while its layout is removed, more signals
// come to the demo's process group, over and over (a second Ctrl-C or
// Ctrl-\, a kill(1) of the group). The first signal decides the exit; every
// removal runs to its end, and the demo says the layout is removed with
// nothing of it left. Before, one such removal in two was cut: its shell,
// spawned in the demo's group a moment before it left for a group of its
// own, was ended by a signal still pending in it, and the demo said "its
// layout is removed" over a namespace or a lab folder left behind. The
// signals are counted, not timed: 20 per 20 ms, from the first removal
// after the fetch to the demo's end.
TEST(DemoSignals, MoreSignalsDuringTheTeardownCutNoRemovalShort) {
    const std::string reason = e2e::E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<std::pair<const char*, int>> rows = {
        {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("Ctrl-C during the fetch, then SIG") + row.first + " during the teardown");
        vxtest::TempAppDir dir;
        const std::string stepsFile = dir / "steps";
        std::unique_ptr<demotest::DemoProcess> demo;
        ASSERT_GT(startFetchingDemo(demo, stepsFile, "INT")->pid(), 0);
        int sent = 0;
        demo->waitWhileRunning([&] {
            const std::string steps = stepsSoFar(stepsFile);
            const size_t fetch = steps.find("curl -sS");
            if (fetch != std::string::npos && steps.find("\nremove ", fetch) != std::string::npos) {
                for (int i = 0; i < 20; ++i, ++sent) {
                    demo->signalGroup(row.second);
                    ::usleep(1000);
                }
            }
            return false;
        });
        const demotest::DemoRun run = demo->finish();
        EXPECT_GT(sent, 0) << stepsSoFar(stepsFile);
        EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.output << run.errors;
        EXPECT_NE(run.errors.find("interrupted (SIGINT) in p2p round 1 (the fetch through the tunnel ended at "),
                  std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("; its layout is removed\n"), std::string::npos) << run.errors;
        EXPECT_EQ(demotest::leftBehind(demo->pid(), run.endedTick), "") << sent << " signals sent";
    }
}

}  // namespace
