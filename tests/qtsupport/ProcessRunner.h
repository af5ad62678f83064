#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vxtest {

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1000;  // exit status 0..255, or -signal when killed
    std::string output;    // stdout and stderr together
};

// Runs `program` with `args` in `workDir`, with the test's environment plus
// `env` (a value replaces the inherited one), and waits at most `limit`;
// a process that outlives it is killed. Output is collected in `outputFile`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& workDir,
                         const std::string& outputFile,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls `done` every 20 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True while a process with this id exists and is not a zombie.
bool processAlive(int pid);

// How many times `needle` occurs in `text`.
int countOf(const std::string& text, const std::string& needle);

}  // namespace vxtest
