#include "LabSteps.h"

#include "NetLab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace stuntest {

namespace {

std::atomic<LabStopCheck> g_stopCheck{nullptr};
std::atomic<LabStepWatcher> g_watcher{nullptr};

// How often a step's wait looks at the stop check (more often without a
// pidfd: then it also looks for the step's end), and how long an ended
// step's processes have for SIGTERM before SIGKILL.
constexpr int kLookMs = 50;
constexpr int kLookWithoutPidfdMs = 5;
constexpr auto kKillAfter = std::chrono::seconds(2);

// Where `sh -c command` runs.
enum class Group {
    caller,   // the caller's process group: a terminal's Ctrl-C reaches both
    own,      // one of its own, its input /dev/null: only the caller ends it
    removal,  // one of its own as well, the stop signals ignored throughout
};

// A removal's shell ignores the stop signals from its first instruction
// on. posix_spawn's child leaves the caller's process group only once it
// runs, with the caller's handlers set back to the default: a signal sent to
// that group a moment before (a second Ctrl-C) was still pending in it and
// ended the shell before `ip netns del` or `rm -rf` started, while the demo
// said its layout was removed. Blocking them for the command was not enough:
// the shell clears its signal mask as it starts. An ignored signal is
// dropped, pending or not, and stays ignored through exec in the shell and
// the commands it runs. Between fork and sigaction the child runs the
// caller's own handler, which only notes the signal in the child's memory.
pid_t spawnRemovalShell(const std::string& command)
{
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::sigaction(signal, &ignore, nullptr);
    }
    ::setpgid(0, 0);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input > 0) {
        ::dup2(input, 0);
        ::close(input);
    }
    ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
    ::_exit(127);
}

pid_t spawnShell(const std::string& command, Group group)
{
    if (group == Group::removal) {
        return spawnRemovalShell(command);
    }
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (group != Group::caller) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // A process group that is not the terminal's own may not read it.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed == 0 ? pid : -1;
}

// The child's wait status, or -1.
int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// The same for a make step, which ends once a stop is asked: its process
// group (a step may be a pipeline, or a program that starts more) is sent
// SIGTERM, then SIGKILL.
int waitEndingOnStop(pid_t pid)
{
    // The child's pidfd turns readable as it ends; a signal to the caller
    // ends the poll early as well.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            status = done == pid ? status : -1;
            break;
        }
        if (!ended && labStopAsked()) {
            ::kill(-pid, SIGTERM);
            ended = true;
            endedAt = std::chrono::steady_clock::now();
        } else if (ended && std::chrono::steady_clock::now() - endedAt > kKillAfter) {
            ::kill(-pid, SIGKILL);
        }
        if (pidfd >= 0) {
            pollfd child{pidfd, POLLIN, 0};
            ::poll(&child, 1, kLookMs);
        } else {
            ::usleep(kLookWithoutPidfdMs * 1000);
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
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
    // Not system(): it ignores SIGINT and SIGQUIT in the caller while the
    // command runs, and a Ctrl-C that comes just before the command starts
    // or just after it ended is then lost to the caller (the demo carried on
    // as if nothing had been pressed). Here the caller keeps its own
    // handling throughout; a terminal's Ctrl-C reaches the command and the
    // caller alike, since both are in the terminal's process group.
    const pid_t pid = spawnShell(command, Group::caller);
    return pid > 0 && exitedZero(waitFor(pid));
}

// The lab's own commands run in a process group of their own: a terminal's
// Ctrl-C reaches the caller, not them. A check killed by it was read as
// "not installed", a killed `ip netns del` left its namespace; now the
// caller ends a make step itself once it sees the stop, and a removal
// always runs to its end.
int labStepStatus(const std::string& command)
{
    if (labStopAsked()) {
        return -1;
    }
    const pid_t pid = spawnShell(command, Group::own);
    if (pid <= 0) {
        return -1;
    }
    tellLabStep(LabStepKind::make, command);
    return waitEndingOnStop(pid);
}

bool runLabStep(const std::string& command)
{
    return exitedZero(labStepStatus(command));
}

bool runLabRemoval(const std::string& command)
{
    const pid_t pid = spawnShell(command, Group::removal);
    if (pid <= 0) {
        return false;
    }
    tellLabStep(LabStepKind::remove, command);
    return exitedZero(waitFor(pid));
}

}  // namespace stuntest
