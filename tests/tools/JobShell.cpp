#include "JobShell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vxtest {
namespace {

struct Request {
    char what;  // 't' take, 'g' give, 'k' kill, 'w' wait
    int argument;
};

// The job's side of the fork: its own process group holding the terminal,
// the terminal as its standard streams, signals as a fresh program has them
// (an interactive shell ignores SIGTTOU and others, and ignored signals stay
// ignored across exec).
[[noreturn]] void becomeJob(int terminal, const char* path, char* const argv[], char* const envp[])
{
    ::setpgid(0, 0);
    ::tcsetpgrp(terminal, ::getpid());
    for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore = {0, 0};  // SIGQUIT's default action would write one
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::execve(path, argv, envp);
    ::_exit(127);
}

// A stop the job made that the shell has not waited for yet (bash hears of
// it at once, from SIGCHLD), left to be waited for.
bool stopPending(pid_t job)
{
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(job), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == job && info.si_code == CLD_STOPPED;
}

// `kill -SIG %1` as bash's builtin sends it: the signal to the job's process
// group and, only when the job is stopped and the signal is SIGTERM or
// SIGHUP, SIGCONT after it, so that it can take the signal. Any other signal
// waits in a stopped job until it is continued (fg, bg, kill -CONT). 0 or
// the error.
int sendAsBashDoes(pid_t job, int signal, bool& stopped)
{
    stopped = stopped || stopPending(job);
    if (::killpg(job, signal) != 0) return errno;
    const bool continues = stopped && (signal == SIGTERM || signal == SIGHUP);
    if (continues) ::killpg(job, SIGCONT);
    if (continues || signal == SIGCONT) stopped = false;
    return 0;
}

// The shell: leads a session on the terminal, starts the job, then answers
// the test's requests until the test closes its end; then the job is killed.
[[noreturn]] void runShell(int terminal, int channel, const char* path, char* const argv[], char* const envp[])
{
    ::setsid();
    ::ioctl(terminal, TIOCSCTTY, 0);
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    for (int number : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT}) ::sigaction(number, &ignored, nullptr);
    const pid_t job = ::fork();
    if (job == 0) becomeJob(terminal, path, argv, envp);
    ::setpgid(job, job);
    ::tcsetpgrp(terminal, job);
    if (::send(channel, &job, sizeof job, MSG_NOSIGNAL) != sizeof job) ::_exit(1);
    bool ended = job < 0;
    bool stopped = false;  // the job's last stop seen, and not continued since
    for (;;) {
        Request request{};
        if (::recv(channel, &request, sizeof request, MSG_WAITALL) != sizeof request) break;
        int reply[2] = {0, 0};
        if (request.what == 't') {
            reply[0] = ::tcsetpgrp(terminal, ::getpgrp()) == 0 ? 0 : errno;
        } else if (request.what == 'g') {
            reply[0] = ::tcsetpgrp(terminal, job) == 0 ? 0 : errno;
        } else if (request.what == 'k') {
            reply[0] = ended ? ESRCH : sendAsBashDoes(job, request.argument, stopped);
        } else if (!ended) {
            const pid_t got = ::waitpid(job, &reply[1], WNOHANG | WUNTRACED);
            reply[0] = got == job ? 1 : 0;
            ended = got == job && !WIFSTOPPED(reply[1]);
            if (got == job) stopped = WIFSTOPPED(reply[1]);
        }
        if (::send(channel, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
    }
    if (!ended) {
        ::kill(job, SIGKILL);
        ::waitpid(job, nullptr, 0);
    }
    ::_exit(0);
}

}  // namespace

JobShell::JobShell(int terminal, const char* path, char* const argv[], char* const envp[])
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    m_shell = ::fork();
    if (m_shell == 0) {
        ::close(ends[0]);
        runShell(terminal, ends[1], path, argv, envp);
    }
    ::close(ends[1]);
    m_channel = ends[0];
    if (m_shell < 0 || ::recv(m_channel, &m_job, sizeof m_job, MSG_WAITALL) != sizeof m_job) m_job = -1;
}

JobShell::~JobShell()
{
    if (m_channel >= 0) ::close(m_channel);  // the shell kills the job and ends
    if (m_shell > 0) ::waitpid(m_shell, nullptr, 0);
}

bool JobShell::ask(char what, int argument, int reply[2])
{
    const Request request{what, argument};
    return m_channel >= 0 && ::send(m_channel, &request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
           ::recv(m_channel, reply, 2 * sizeof(int), MSG_WAITALL) == 2 * sizeof(int);
}

bool JobShell::takeTerminal()
{
    int reply[2];
    return ask('t', 0, reply) && reply[0] == 0;
}

bool JobShell::giveTerminal()
{
    int reply[2];
    return ask('g', 0, reply) && reply[0] == 0;
}

bool JobShell::signal(int number)
{
    int reply[2];
    return ask('k', number, reply) && reply[0] == 0;
}

JobShell::Change JobShell::poll()
{
    int reply[2] = {0, 0};
    Change change;
    change.seen = ask('w', 0, reply) && reply[0] == 1;
    change.status = reply[1];
    return change;
}

}  // namespace vxtest
