// PellixDll's load-time table, watched from a child process that loads and
// unloads the library twice: the entries present are built in ascending
// order before anything else runs, the library works (logging, version
// record, timer, NAT event driver, a STUN binding against our responder, a
// PTCP and a nolt channel pair and a TCP-relay channel left open, the UDP-client thread, the device-information
// cache, the proxy worker pool, the port blocks, the type census and a login freed on a thread of its
// own that is still in the library's code when the unload begins), and unloading releases the entries
// exactly backwards, once every thread of the library has ended; the child exits 0, clean under the
// sanitizers.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Round {
    std::vector<int> built;
    std::vector<int> released;
    std::vector<int> threadsAtRelease;
    std::vector<std::string> facts;  // every other line
    bool builtBeforeLoadReturned = true;
};

struct ChildRun {
    int exitStatus = -1;
    int baselineThreads = -1;  // the program's own, before any load
    std::string output;
    std::vector<Round> rounds;
};

ChildRun runChild(const std::string& library, const char* mode) {
    ChildRun run;
    const std::string command = std::string(LOAD_CHILD_PATH) + " '" + library + "' " + mode + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char line[4096];
    bool loaded = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        run.output += line;
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        int order = 0, threads = 0;
        if (std::sscanf(text.c_str(), "baseline threads %d", &threads) == 1) {
            run.baselineThreads = threads;
        } else if (text.rfind("round ", 0) == 0) {
            run.rounds.emplace_back();
            loaded = false;
        } else if (run.rounds.empty()) {
            continue;
        } else if (std::sscanf(text.c_str(), "built %d", &order) == 1) {
            run.rounds.back().built.push_back(order);
            if (loaded) run.rounds.back().builtBeforeLoadReturned = false;
        } else if (std::sscanf(text.c_str(), "released %d threads %d", &order, &threads) == 2) {
            run.rounds.back().released.push_back(order);
            run.rounds.back().threadsAtRelease.push_back(threads);
        } else {
            if (text == "loaded") loaded = true;
            run.rounds.back().facts.push_back(text);
        }
    }
    const int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool hasFact(const Round& round, const std::string& prefix) {
    for (const std::string& fact : round.facts)
        if (fact.rfind(prefix, 0) == 0) return true;
    return false;
}

// The entries with something to build; the others are compile-time
// constants or built with an earlier entry.
const std::vector<int> kPresentEntries = {3,  6,  7,  8,  9,  10, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                          26, 27, 28, 29, 30, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43};

void expectOrderedLoadAndUnload(const ChildRun& run) {
    ASSERT_EQ(0, run.exitStatus) << run.output;
    ASSERT_GE(run.baselineThreads, 1) << run.output;
    ASSERT_EQ(2u, run.rounds.size()) << run.output;
    for (const Round& round : run.rounds) {
        EXPECT_EQ(kPresentEntries, round.built) << run.output;
        EXPECT_TRUE(round.builtBeforeLoadReturned) << run.output;
        std::vector<int> backwards(round.built.rbegin(), round.built.rend());
        EXPECT_EQ(backwards, round.released) << run.output;
        // The first release comes after every first-use singleton's, whose
        // exit handlers stop and join their threads: only the threads the
        // program had before loading are left.
        ASSERT_FALSE(round.threadsAtRelease.empty());
        EXPECT_EQ(run.baselineThreads, round.threadsAtRelease.front()) << run.output;
        EXPECT_TRUE(hasFact(round, "unloaded yes")) << run.output;
    }
    EXPECT_NE(std::string::npos, run.output.find("\ndone\n")) << run.output;
}

TEST(PellixLoadTable, ProbeLibraryBuildsInOrderWorksAndUnloadsBackwards) {
    const ChildRun run = runChild(LOAD_PROBE_PATH, "probe");
    expectOrderedLoadAndUnload(run);
    for (const Round& round : run.rounds) {
        // touLog without a callback reaches the Infra logger, one level up (info).
        EXPECT_TRUE(hasFact(round, "touLog [")) << run.output;
        bool viaInfra = false;
        for (const std::string& fact : round.facts)
            viaInfra = viaInfra || (fact.find(" libDAZEzaruz ") != std::string::npos &&
                                    fact.find("]load probe 7") != std::string::npos);
        EXPECT_TRUE(viaInfra) << run.output;
        EXPECT_TRUE(hasFact(round, "version DAZEzaruz 5.3.4 0 2025-10-24")) << run.output;
        EXPECT_TRUE(hasFact(round, "timer 1")) << run.output;
        EXPECT_TRUE(hasFact(round, "natdriver 1")) << run.output;
        EXPECT_TRUE(hasFact(round, "stun mapped 127.0.0.1")) << run.output;
        EXPECT_TRUE(hasFact(round, "ptcp 1")) << run.output;  // left open for the unload
        EXPECT_TRUE(hasFact(round, "nolt 1")) << run.output;
        EXPECT_TRUE(hasFact(round, "tcp 1")) << run.output;
        EXPECT_TRUE(hasFact(round, "udpclient 1")) << run.output;
        EXPECT_TRUE(hasFact(round, "deviceinfo 1")) << run.output;
        EXPECT_TRUE(hasFact(round, "proxypool 1")) << run.output;  // its worker left running for the unload
        // Every round starts from the load-time range and an empty map: the
        // first load's blocks went with its unload.
        EXPECT_TRUE(hasFact(round, "portblocks 10000 10200")) << run.output;
        EXPECT_TRUE(hasFact(round, "census 1 0")) << run.output;
        // A login's free thread was still in the library when the unload
        // began: the thread count at release shows it was joined first.
        EXPECT_TRUE(hasFact(round, "heldfree 1")) << run.output;
    }
}

#ifdef PELLIX_DLL_PATH
TEST(PellixLoadTable, LibraryBuildsInOrderAndUnloadsBackwards) {
    const ChildRun run = runChild(PELLIX_DLL_PATH, "plain");
    expectOrderedLoadAndUnload(run);
    for (const Round& round : run.rounds) EXPECT_TRUE(hasFact(round, "export nolt_strerror answered")) << run.output;
}
#endif

}  // namespace
