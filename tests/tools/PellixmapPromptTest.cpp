// pellixmap's password prompt on a real pseudo-terminal: the program turns
// echo off while the password is typed, and every way out of the prompt
// gives the terminal back as it was (a signal, typed or sent, and end of
// input). A signal still ends the program as that signal does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
        const bool prompting = drainUntil(t.master, seen, [&] {
            return seen.find("server password (or set PELLIX_SERVER_PASSWORD): ") != std::string::npos &&
                   !echoOn(t.slave);
        });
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
            EXPECT_NE(std::string::npos, seen.find("server password: standard input ended before a line")) << seen;
        }
    }
}

}  // namespace
