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
    std::string output;    // stdout, and stderr unless it has a file of its own
    std::string errors;    // stderr when it has a file of its own
};

// Runs `program` with `args` in `workDir`, with the test's environment plus
// `env` (a value replaces the inherited one), and waits at most `limit`;
// a process that outlives it is killed. Output is collected in `outputFile`,
// standard error too unless `errorFile` is given.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& workDir,
                         const std::string& outputFile,
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const std::string& errorFile = std::string());

// The same in two steps, for tests that act on the process while it runs:
// the process id (-1 when it could not be started), then its result. With
// ownProcessGroup the process leads a process group of its own (as a shell
// starts a job), which a test can signal as a terminal does.
int startProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& workDir,
                 const std::string& outputFile, const std::string& errorFile = std::string(),
                 bool ownProcessGroup = false);
ProcessResult waitProcess(int pid, const std::string& outputFile, std::chrono::milliseconds limit,
                          const std::string& errorFile = std::string());

// The whole of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// Polls `done` every 20 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True while a process with this id exists and is not a zombie.
bool processAlive(int pid);

// How many times `needle` occurs in `text`.
int countOf(const std::string& text, const std::string& needle);

}  // namespace vxtest
