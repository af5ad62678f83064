#include "LabSteps.h"

#include "NetLab.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace stuntest {

namespace {

std::atomic<LabStopCheck> g_stopCheck{nullptr};
std::atomic<LabStepWatcher> g_watcher{nullptr};

// The wait status of `sh -c command`, or -1 when it could not be run; the
// watcher is told of a step once its shell runs.
int shellStatus(const std::string& command, const LabStepKind* step)
{
    // Not system(): it ignores SIGINT and SIGQUIT in the caller while the
    // command runs, and a Ctrl-C that comes just before the command starts
    // or just after it ended is then lost to the caller (the demo carried on
    // as if nothing had been pressed). Here the caller keeps its own
    // handling throughout; a terminal's Ctrl-C reaches the command and the
    // caller alike, since both are in the terminal's process group.
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return -1;
    }
    if (step != nullptr) {
        tellLabStep(*step, command);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

bool exitedZero(int status)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void setLabStopCheck(LabStopCheck check)
{
    g_stopCheck = check;
}

bool labStopAsked()
{
    const LabStopCheck check = g_stopCheck.load();
    return check != nullptr && check();
}

void setLabStepWatcher(LabStepWatcher watcher)
{
    g_watcher = watcher;
}

void tellLabStep(LabStepKind kind, const std::string& step)
{
    if (const LabStepWatcher watcher = g_watcher.load()) {
        watcher(kind, step);
    }
}

bool runCommand(const std::string& command)
{
    return exitedZero(shellStatus(command, nullptr));
}

int labStepStatus(const std::string& command)
{
    const LabStepKind make = LabStepKind::make;
    return shellStatus(command, &make);
}

bool runLabStep(const std::string& command)
{
    return exitedZero(labStepStatus(command));
}

bool runLabRemoval(const std::string& command)
{
    const LabStepKind remove = LabStepKind::remove;
    return exitedZero(shellStatus(command, &remove));
}

}  // namespace stuntest
