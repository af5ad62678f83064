// pellixmap's password prompt on a real pseudo-terminal: the program turns
// echo off while the password is typed, and every way out of the prompt
// gives the terminal back as it was (a signal, typed or sent, and end of
// input). A signal still ends the program as that signal does, also when the
// prompt is a stopped or background job of an interactive shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JobShell.h"

namespace {

const char kPrompt[] = "server password (or set PELLIX_SERVER_PASSWORD): ";

// Bounds on lack of progress: the program starts (sanitizer build, loaded
// machine) and reaches its prompt, or ends once signalled.
constexpr std::chrono::seconds kNoProgress(60);

struct Terminal {
    int master = -1;
    int slave = -1;
    ~Terminal()
    {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

bool openTerminal(Terminal& t)
{
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0) return false;
    const char* name = ::ptsname(t.master);
    if (name == nullptr) return false;
    t.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return t.slave >= 0;
}

bool echoOn(int fd)
{
    termios mode{};
    return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

bool sameMode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The test's environment without the server password (and with leak
// checks off), built before the fork: the child only calls what is safe there.
std::vector<std::string> promptEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("PELLIX_SERVER_PASSWORD=", 0) != 0 && text.rfind("ASAN_OPTIONS=", 0) != 0)
            env.push_back(text);
    }
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}

// pellixmap status in a session of its own whose controlling terminal is the
// pseudo-terminal, without a password variable: it prompts there.
pid_t startAtPrompt(const Terminal& t)
{
    const std::vector<std::string> env = promptEnvironment();
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {PELLIXMAP_PATH, "--server", "127.0.0.1:9", "status", nullptr};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setsid();
    ::ioctl(t.slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(t.slave, fd);
    const rlimit noCore = {0, 0};  // SIGQUIT's default action would write one
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(PELLIXMAP_PATH, const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
}

// Reads what the program wrote on the terminal, so that it never waits on a
// full buffer; true once `done` holds.
template <class Done>
bool drainUntil(int master, std::string& seen, Done done)
{
    const auto limit = std::chrono::steady_clock::now() + kNoProgress;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, static_cast<size_t>(n));
        }
    }
    return true;
}

// True once `text` came on the terminal. What a program wrote reaches the
// terminal's other side a moment after its write returned, so its last
// words may come after its end.
bool drainUntilShown(int master, std::string& seen, const char* text)
{
    return drainUntil(master, seen, [&] { return seen.find(text) != std::string::npos; });
}

struct WayOut {
    const char* what;
    const char* typed;  // written to the terminal, or nullptr
    int signal;         // sent with kill() when nothing is typed
    int endedBy;        // the signal that ends the program, 0: it exits
    int exitCode;       // when it exits
};

TEST(PellixmapPrompt, EveryWayOutOfThePromptGivesTheTerminalBackAsItWas)
{
    const WayOut ways[] = {
        {"Ctrl-C", "\x03", 0, SIGINT, 0},
        {"Ctrl-\\", "\x1c", 0, SIGQUIT, 0},
        {"SIGTERM", nullptr, SIGTERM, SIGTERM, 0},
        {"SIGHUP", nullptr, SIGHUP, SIGHUP, 0},
        {"SIGINT sent", nullptr, SIGINT, SIGINT, 0},
        {"end of input (Ctrl-D)", "\x04", 0, 0, 2},
    };
    for (const WayOut& way : ways) {
        SCOPED_TRACE(way.what);
        Terminal t;
        ASSERT_TRUE(openTerminal(t)) << std::strerror(errno);
        termios before{};
        ASSERT_EQ(0, ::tcgetattr(t.slave, &before));
        ASSERT_TRUE(before.c_lflag & ECHO);

        const pid_t pid = startAtPrompt(t);
        ASSERT_GT(pid, 0);
        std::string seen;
        // At the prompt: its text is out and echo is off.
        const bool prompting = drainUntil(
            t.master, seen, [&] { return seen.find(kPrompt) != std::string::npos && !echoOn(t.slave); });
        if (!prompting) ::kill(pid, SIGKILL);
        ASSERT_TRUE(prompting) << seen;

        if (way.typed != nullptr) {
            ASSERT_EQ(1, ::write(t.master, way.typed, 1));
        } else {
            ::kill(pid, way.signal);
        }
        int status = 0;
        const bool ended = drainUntil(t.master, seen, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << seen;

        termios after{};
        ASSERT_EQ(0, ::tcgetattr(t.slave, &after));
        EXPECT_TRUE(after.c_lflag & ECHO) << seen;
        EXPECT_TRUE(sameMode(before, after)) << seen;
        if (way.endedBy != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.endedBy) << "status " << status << "\n" << seen;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == way.exitCode) << "status " << status << "\n"
                                                                                   << seen;
            EXPECT_TRUE(drainUntilShown(t.master, seen, "server password: standard input ended before a line"))
                << seen;
        }
    }
}

// The prompt as a job of an interactive shell (vxtest::JobShell) on a
// pseudo-terminal of its own.
class PromptJob {
public:
    PromptJob() : m_env(promptEnvironment())
    {
        for (std::string& entry : m_env) m_envp.push_back(&entry[0]);
        m_envp.push_back(nullptr);
        if (!openTerminal(m_terminal) || ::tcgetattr(m_terminal.slave, &m_before) != 0) return;
        m_master = m_terminal.master;
        m_slave = m_terminal.slave;
        m_shell.reset(new vxtest::JobShell(m_slave, PELLIXMAP_PATH, const_cast<char* const*>(kArgv), m_envp.data()));
    }
    bool started() const { return m_shell && m_shell->started(); }
    vxtest::JobShell& shell() { return *m_shell; }
    std::string& seen() { return m_seen; }
    // The terminal's mode is the one it had before the program started.
    bool modeAsBefore() const { return modeIs(m_before); }
    // The shell sets a mode of its own while it reads a command line (as
    // readline does: no echo, no line editing by the terminal).
    bool setShellMode()
    {
        m_shellMode = m_before;
        m_shellMode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        return ::tcsetattr(m_slave, TCSANOW, &m_shellMode) == 0;
    }
    bool modeAsTheShellSetIt() const { return modeIs(m_shellMode); }
    std::string echo() const { return echoOn(m_slave) ? "echo on" : "echo off"; }

    // True once the prompt has been shown `times` times, echo is off and the
    // program waits for standard input: from then on a job that lost the
    // terminal stops only if it sets the terminal's mode.
    bool prompting(size_t times = 1)
    {
        return drainUntil(m_master, m_seen,
                          [&] { return count(m_seen, kPrompt) >= times && !echoOn(m_slave) && readingInput(); });
    }
    bool shows(const char* text) { return drainUntilShown(m_master, m_seen, text); }
    bool type(const char* text) { return ::write(m_master, text, std::strlen(text)) == ssize_t(std::strlen(text)); }
    // The job's next stop or end, as waitpid words it; "" when none came.
    std::string nextChange()
    {
        vxtest::JobShell::Change change;
        drainUntil(m_master, m_seen, [&] { return (change = m_shell->poll()).seen; });
        return change.seen ? described(change.status) : "";
    }

    // The job is stopped and `signal` waits for it (the process's own or its
    // group's pending set, /proc/PID/status).
    bool stoppedWithPending(int signal) const
    {
        const std::string proc = "/proc/" + std::to_string(m_shell->job());
        std::ifstream stat(proc + "/stat");
        std::string pid, name, state;
        if (!(stat >> pid >> name >> state) || state != "T") return false;
        std::ifstream status(proc + "/status");
        unsigned long long pending = 0;
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 7, "SigPnd:") == 0 || line.compare(0, 7, "ShdPnd:") == 0)
                pending |= std::stoull(line.substr(7), nullptr, 16);
        return (pending & (1ull << (signal - 1))) != 0;
    }

    static std::string described(int status)
    {
        if (WIFSTOPPED(status)) return std::string("stopped by ") + sigabbrev_np(WSTOPSIG(status));
        if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
        return "exited " + std::to_string(WEXITSTATUS(status));
    }

private:
    bool modeIs(const termios& mode) const
    {
        termios now{};
        return ::tcgetattr(m_slave, &now) == 0 && sameMode(mode, now);
    }

    // Blocked in a call that waits for standard input (read on descriptor
    // 0, or a poll).
    bool readingInput() const
    {
        std::ifstream call("/proc/" + std::to_string(m_shell->job()) + "/syscall");
        long number = -1;
        std::string first;
        if (!(call >> number >> first)) return false;
        return (number == SYS_read && first == "0x0") || number == SYS_ppoll || number == SYS_poll ||
               number == SYS_pselect6 || number == SYS_select;
    }

    static size_t count(const std::string& text, const char* what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    static constexpr const char* kArgv[] = {PELLIXMAP_PATH, "--server", "127.0.0.1:9", "status", nullptr};
    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
    Terminal m_terminal;
    termios m_before{};
    termios m_shellMode{};
    int m_master = -1, m_slave = -1;
    std::string m_seen;
    std::unique_ptr<vxtest::JobShell> m_shell;
};

// `kill -SIG %1` on the prompt as a background job, as bash sends it
// (vxtest::JobShell): the signal, and SIGCONT after it only when the job is
// stopped and the signal is SIGTERM or SIGHUP. The program ends by that
// signal; the terminal's mode comes back though the job no longer holds the
// terminal (the call that sets it would stop a background job with SIGTTOU,
// and the program would stay stopped). A prompt stopped with Ctrl-Z and sent
// SIGINT or SIGQUIT stays stopped with the signal pending, as any program
// does, and ends by it once continued (fg, kill -CONT). Stopped with Ctrl-Z,
// the prompt gives the terminal back its mode while it is stopped, and leaves
// the mode the shell then sets alone; continued in the background (`bg`) it
// stops again when it wants the terminal, without turning echo off behind
// the shell's back.
TEST(PellixmapPrompt, SignalsEndThePromptStoppedOrInTheBackground)
{
    enum Continued { no, byFg, byKillCont };
    const struct {
        const char* what;
        bool ctrlZ;  // typed: the job stops and the shell takes the terminal back
        bool bg;     // then SIGCONT alone
        int signal;  // then `kill -SIG %1`
        Continued continued;  // the job stays stopped until this continues it
    } rows[] = {
        {"Ctrl-Z, kill %1", true, false, SIGTERM, no},
        {"Ctrl-Z, kill -HUP %1", true, false, SIGHUP, no},
        {"Ctrl-Z, kill -INT %1, fg", true, false, SIGINT, byFg},
        {"Ctrl-Z, kill -QUIT %1, kill -CONT %1", true, false, SIGQUIT, byKillCont},
        {"Ctrl-Z, bg, kill %1", true, true, SIGTERM, no},
        {"Ctrl-Z, bg, kill -INT %1, kill -CONT %1", true, true, SIGINT, byKillCont},
        {"the terminal taken back, kill %1", false, false, SIGTERM, no},
        {"the terminal taken back, kill -INT %1", false, false, SIGINT, no},
        {"the terminal taken back, kill -QUIT %1", false, false, SIGQUIT, no},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PromptJob job;
        ASSERT_TRUE(job.started()) << std::strerror(errno);
        ASSERT_TRUE(job.prompting()) << job.seen();
        if (row.ctrlZ) {
            ASSERT_TRUE(job.type("\x1a"));
            ASSERT_EQ("stopped by TSTP", job.nextChange()) << job.seen();
        }
        ASSERT_TRUE(job.shell().takeTerminal());
        if (row.ctrlZ) {
            EXPECT_TRUE(job.modeAsBefore()) << "stopped with " << job.echo();
            ASSERT_TRUE(job.setShellMode());
        }
        if (row.bg) {
            ASSERT_TRUE(job.shell().signal(SIGCONT));
            EXPECT_EQ("stopped by TTOU", job.nextChange()) << job.seen();
            EXPECT_TRUE(job.modeAsTheShellSetIt()) << job.echo();
        }
        ASSERT_TRUE(job.shell().signal(row.signal));
        if (row.continued != no) {
            // What the user sees: the job still stopped, the signal waiting.
            EXPECT_TRUE(job.stoppedWithPending(row.signal)) << job.seen();
            EXPECT_FALSE(job.shell().poll().seen);
            if (row.continued == byFg) {
                ASSERT_TRUE(job.shell().giveTerminal());
            }
            ASSERT_TRUE(job.shell().signal(SIGCONT));
        }
        EXPECT_EQ(std::string("killed by ") + sigabbrev_np(row.signal), job.nextChange()) << job.seen();
        if (row.ctrlZ) {
            EXPECT_TRUE(job.modeAsTheShellSetIt()) << job.echo();
        } else {
            EXPECT_TRUE(job.modeAsBefore()) << job.echo();
        }
    }
}

// `fg` after Ctrl-Z: the prompt is shown again and echo goes off again, as
// password prompts do; the line typed then is read as usual (here: end of
// input), and the mode comes back at the end.
TEST(PellixmapPrompt, FgAfterCtrlZPromptsAgainWithoutEcho)
{
    PromptJob job;
    ASSERT_TRUE(job.started()) << std::strerror(errno);
    ASSERT_TRUE(job.prompting()) << job.seen();
    ASSERT_TRUE(job.type("\x1a"));
    ASSERT_EQ("stopped by TSTP", job.nextChange()) << job.seen();
    ASSERT_TRUE(job.shell().takeTerminal());
    EXPECT_TRUE(job.modeAsBefore()) << "stopped with " << job.echo();

    ASSERT_TRUE(job.shell().giveTerminal());
    ASSERT_TRUE(job.shell().signal(SIGCONT));
    ASSERT_TRUE(job.prompting(2)) << job.seen();
    ASSERT_TRUE(job.type("\x04"));
    EXPECT_EQ("exited 2", job.nextChange()) << job.seen();
    EXPECT_TRUE(job.shows("server password: standard input ended before a line")) << job.seen();
    EXPECT_TRUE(job.modeAsBefore()) << job.echo();
}

}  // namespace
