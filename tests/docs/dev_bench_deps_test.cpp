// `./dev.sh bench deps` installs what the benchmarks need and nothing more:
// no build, no benchmark. The package tools and cmake are stand-ins on PATH
// that note each call; cmake fails, so a build the mode must not start ends
// the script instead of running a benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace {

struct DepsCase {
    const char* name;
    bool installed;                         // what dpkg-query answers for every package
    std::vector<std::string> calledWords;   // each in the calls' record
};

// True when a line of the record starts with the program's name.
bool called(const std::string& calls, const std::string& program) {
    return calls.compare(0, program.size() + 1, program + " ") == 0 ||
           calls.find("\n" + program + " ") != std::string::npos;
}

const DepsCase kCases[] = {
    {"every package there: nothing installed", true, {}},
    {"no package there: the benchmarks' packages installed", false,
     {"apt-get update", "apt-get install -y", " iperf3", " tcpdump", " linux-perf"}},
};

TEST(DevBenchDeps, InstallsWhatTheBenchmarksNeedAndBuildsNothing) {
    for (const DepsCase& c : kCases) {
        SCOPED_TRACE(c.name);
        vxtest::TempAppDir dir;
        const std::string record = dir / "calls.txt";
        const std::string note = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + record + "\n";
        dir.write("bin/dpkg-query", note + (c.installed ? "echo 'install ok installed'\n" : "exit 1\n"), true);
        dir.write("bin/apt-get", note, true);
        dir.write("bin/sudo", note + "exec \"$@\"\n", true);
        dir.write("bin/cmake", note + "exit 1\n", true);
        dir.write("calls.txt", "");

        const vxtest::ProcessResult result =
            vxtest::runProcess("/bin/bash", {std::string(VX_SOURCE_DIR) + "/dev.sh", "bench", "deps"},
                               {{"PATH", dir / "bin" + ":" + std::getenv("PATH")}}, dir.path(), dir / "out.txt",
                               std::chrono::seconds(120));
        const std::string calls = dir.read("calls.txt");
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 0) << result.output << calls;
        EXPECT_FALSE(called(calls, "cmake")) << calls;
        EXPECT_EQ(called(calls, "apt-get"), !c.installed) << calls;
        for (const std::string& word : c.calledWords) EXPECT_NE(calls.find(word), std::string::npos) << calls;
    }
}

}  // namespace
