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

#include <sstream>
#include <string>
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

}  // namespace
