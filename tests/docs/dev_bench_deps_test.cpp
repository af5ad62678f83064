// `./dev.sh bench deps` installs what the benchmarks need and nothing more:
// no build, no benchmark; a part of `bench` it does not know is refused
// before anything is installed or built; `./dev.sh demo` on a configured
// build-demo does not configure again and asks for the packages once. The
// package tools and cmake are stand-ins on PATH that note each call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace {

// True when a line of the record starts with the program's name.
bool called(const std::string& calls, const std::string& program) {
    return calls.compare(0, program.size() + 1, program + " ") == 0 ||
           calls.find("\n" + program + " ") != std::string::npos;
}

// A folder with stand-ins that note each call in calls.txt. dpkg-query
// answers for every package it is asked about at once, installed or not;
// cmake exits with cmakeExit.
struct StandIns {
    vxtest::TempAppDir dir;
    StandIns(bool installed, int cmakeExit) {
        const std::string note = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + dir / "calls.txt" + "\n";
        const std::string answer =
            "for p in \"$@\"; do case \"$p\" in -*) ;; *) echo \"$p install ok installed\" ;; esac; done\n";
        dir.write("bin/dpkg-query", note + (installed ? answer : "exit 1\n"), true);
        dir.write("bin/apt-get", note, true);
        dir.write("bin/sudo", note + "exec \"$@\"\n", true);
        dir.write("bin/cmake", note + "exit " + std::to_string(cmakeExit) + "\n", true);
        dir.write("calls.txt", "");
    }
    // Runs dev.sh (the tree's own, or a copy in the folder) with the stand-ins first on PATH.
    vxtest::ProcessResult run(const std::string& devSh, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {devSh};
        argv.insert(argv.end(), args.begin(), args.end());
        return vxtest::runProcess("/bin/bash", argv, {{"PATH", dir / "bin" + ":" + std::getenv("PATH")}}, dir.path(),
                                  dir / "out.txt", std::chrono::seconds(120), dir / "err.txt");
    }
    std::string calls() { return dir.read("calls.txt"); }
};

struct DepsCase {
    const char* name;
    bool installed;                         // what dpkg-query answers for every package
    std::vector<std::string> calledWords;   // each in the calls' record
};

const DepsCase kCases[] = {
    {"every package there: nothing installed", true, {}},
    {"no package there: the benchmarks' packages installed", false,
     {"apt-get update", "apt-get install -y", " iperf3", " tcpdump", " linux-perf"}},
};

TEST(DevBenchDeps, InstallsWhatTheBenchmarksNeedAndBuildsNothing) {
    for (const DepsCase& c : kCases) {
        SCOPED_TRACE(c.name);
        StandIns stand(c.installed, 1);  // cmake fails: a build the mode must not start ends the script
        const vxtest::ProcessResult result = stand.run(std::string(VX_SOURCE_DIR) + "/dev.sh", {"bench", "deps"});
        const std::string calls = stand.calls();
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors << calls;
        EXPECT_FALSE(called(calls, "cmake")) << calls;
        EXPECT_EQ(called(calls, "dpkg-query"), true) << calls;
        EXPECT_EQ(calls.find("dpkg-query", calls.find("dpkg-query") + 1), std::string::npos) << "one query: " << calls;
        EXPECT_EQ(called(calls, "apt-get"), !c.installed) << calls;
        for (const std::string& word : c.calledWords) EXPECT_NE(calls.find(word), std::string::npos) << calls;
    }
}

// A word `bench` does not take ends the script with 2, naming the word and
// the usage with `bench deps`, before a package is looked at or a build starts.
// An empty word is such a word (it was taken as `all`: two packages
// installed, build-bench built, the benchmark run), and so is one more word
// after a part.
TEST(DevBenchDeps, AnUnknownPartIsRefusedBeforeAnythingIsInstalledOrBuilt) {
    struct Refused {
        std::vector<std::string> words;  // after `bench`
        std::string said;                // after "DEV.SH: bench "
    };
    const std::vector<Refused> rows = {
        {{"dep"}, "dep: unknown part"},
        {{"depps"}, "depps: unknown part"},
        {{"--help-me"}, "--help-me: unknown part"},
        {{""}, "\"\": unknown part"},
        {{"all", "extra"}, "all extra: unexpected word"},
        {{"deps", ""}, "deps : unexpected word"},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.said);
        StandIns stand(false, 1);
        const std::string devSh = std::string(VX_SOURCE_DIR) + "/dev.sh";
        std::vector<std::string> args = {"bench"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        const vxtest::ProcessResult result = stand.run(devSh, args);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors.rfind(devSh + ": bench " + row.said + "\n", 0), 0u) << result.errors;
        EXPECT_NE(result.errors.find("usage: "), std::string::npos) << result.errors;
        EXPECT_NE(result.errors.find("bench deps"), std::string::npos) << result.errors;
        EXPECT_EQ(stand.calls(), "");
    }
}

// `--help` and `-h` print what each command does and the usage line on
// standard output and exit 0, before anything is looked at; `./dev.sh` run
// from another folder finds its own text.
TEST(DevHelp, HelpGoesToStandardOutputWithExitZero) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        StandIns stand(false, 1);
        const vxtest::ProcessResult result = stand.run(std::string(VX_SOURCE_DIR) + "/dev.sh", {word});
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.errors, "");
        EXPECT_NE(result.output.find("./dev.sh bench deps"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("usage: "), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("# "), std::string::npos) << result.output;
        EXPECT_EQ(stand.calls(), "");
    }
}

// ./dev.sh demo ARGS with build-demo configured: one package query, the
// build alone (ninja configures again itself when a CMakeLists.txt changed),
// then the demo with the arguments; standard output carries the demo's lines
// alone. Without build-demo the configure runs first, once.
TEST(DevDemo, AConfiguredBuildIsNotConfiguredAgain) {
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "build-demo configured" : "no build-demo");
        StandIns stand(true, 0);
        stand.dir.write("dev.sh", vxtest::readFile(std::string(VX_SOURCE_DIR) + "/dev.sh"), true);
        if (configured) stand.dir.write("build-demo/build.ninja", "");
        stand.dir.write("build-demo/tools/demo/pellix_demo",
                        "#!/bin/sh\necho \"pellix_demo $*\"\n[ \"$1\" = --help ] && exit 0\n"
                        "echo \"pellix_demo: $1: unknown option\" >&2; exit 2\n",
                        true);
        const vxtest::ProcessResult help = stand.run(stand.dir / "dev.sh", {"demo", "--help"});
        ASSERT_TRUE(help.started);
        EXPECT_EQ(help.exitCode, 0) << help.errors;
        EXPECT_EQ(help.output, "pellix_demo --help\n");
        const vxtest::ProcessResult typo = stand.run(stand.dir / "dev.sh", {"demo", "--kinds-typo"});
        EXPECT_EQ(typo.exitCode, 2) << typo.errors;
        EXPECT_EQ(typo.output, "pellix_demo --kinds-typo\n");

        const std::string calls = stand.calls();
        EXPECT_EQ(calls.find("cmake -S . -B build-demo") == std::string::npos, configured) << calls;
        if (!configured) {  // the first run configured; the stand-in wrote no build.ninja, so the second did too
            EXPECT_NE(calls.find("cmake -S . -B build-demo"), std::string::npos) << calls;
        }
        size_t builds = 0, queries = 0;
        for (size_t at = calls.find("cmake --build build-demo"); at != std::string::npos;
             at = calls.find("cmake --build build-demo", at + 1))
            ++builds;
        for (size_t at = calls.find("dpkg-query"); at != std::string::npos; at = calls.find("dpkg-query", at + 1))
            ++queries;
        EXPECT_EQ(builds, 2u) << calls;
        EXPECT_EQ(queries, 2u) << "one query per run: " << calls;
    }
}

}  // namespace
