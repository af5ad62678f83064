/*
 * Starts child programs with posix_spawn, waits for them against a deadline, and adds small
 * polling, process and text helpers. The child's output goes through files, not pipes: the start
 * step opens them for the child, and the wait step reads them back once the child is reaped, so a
 * full pipe can't block it. The wait step must therefore get the same file names as the start
 * step, and should be called once per pid because it consumes the exit status.
 */
#include "ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vxtest {
namespace {

// Overrides go in last, so they win over inherited values, and the map leaves one entry per name.
// Splitting at the first '=' keeps later ones in the value: `A=b=c` gives `A` the value `b=c`.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& kv : overrides) merged[kv.first] = kv.second;
    std::vector<std::string> out;
    for (const auto& kv : merged) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// The result borrows the strings' buffers, so `texts` must outlive it and stay unmodified. The
// trailing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(&t[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int startProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& workDir,
                 const std::string& outputFile, const std::string& errorFile, bool ownProcessGroup) {
    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = mergedEnvironment(env);
    std::vector<char*> argv = pointers(argTexts);
    std::vector<char*> envp = pointers(envTexts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so descriptor 1 is already the output file when it is
    // duplicated. Both streams then share one file offset and don't overwrite each other.
    if (errorFile.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Added after the opens, so relative output paths resolve against the caller's directory, not
    // `workDir`.
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means the child's own pid becomes its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

ProcessResult waitProcess(int pid, const std::string& outputFile, std::chrono::milliseconds limit,
                          const std::string& errorFile) {
    ProcessResult result;
    // A pid of -1 must not get further: waitpid would take it as any child, and kill as every
    // process it may signal.
    if (pid <= 0) return result;
    result.started = true;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, leaving no zombie; `status` normally
            // reports SIGKILL, so the exit code becomes -9.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = -WTERMSIG(status);
    result.output = readFile(outputFile);
    if (!errorFile.empty()) result.errors = readFile(errorFile);
    return result;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& workDir,
                         const std::string& outputFile, std::chrono::milliseconds limit,
                         const std::string& errorFile) {
    const int pid = startProcess(program, args, env, workDir, outputFile, errorFile);
    return waitProcess(pid, outputFile, limit, errorFile);
}

// The condition is tested before the clock, so even a zero limit gives it one chance.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool processAlive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter follows the command name in parentheses.
    const auto close = text.rfind(')');
    // The command name may itself contain ')', hence the search from the end: in `12 (a)b) S 1`
    // the state is the `S` two places after the last one.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

int countOf(const std::string& text, const std::string& needle) {
    // An empty needle would match without advancing, and the loop below would never end.
    if (needle.empty()) return 0;
    int count = 0;
    // Resumes after each match, so overlaps are not counted: "aa" occurs once in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace vxtest
