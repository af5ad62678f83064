#include "QuietTerminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellixmap {
namespace {

// The signals whose default action ends the program while echo is off, then
// the one that stops it (Ctrl-Z).
const int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
const int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handled signals that came, one bit each. The handler only notes them:
// the program acts on them outside it, where stopping and setting the
// terminal's mode work as they do anywhere (also under a sanitizer that
// runs handlers with every signal blocked).
volatile sig_atomic_t g_caught = 0;
void note(int signal) { g_caught = g_caught | (1 << signal); }

bool caught(int signal) { return (g_caught & (1 << signal)) != 0; }

// Sets the mode also when the program is no longer the terminal's foreground
// job (a stopped prompt killed from the shell with `kill %1` or `kill -HUP
// %1`: the signal, then SIGCONT).
// There tcsetattr would raise SIGTTOU and the program would stay stopped;
// with SIGTTOU blocked the call goes through, as shells and readline do it.
void setModeAnyway(const termios& mode)
{
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void say(const char* text)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

}  // namespace

QuietTerminal::QuietTerminal(const char* prompt) : m_prompt(prompt)
{
    static_assert(sizeof kHandled / sizeof kHandled[0] == kHandledCount, "one previous action each");
    if (tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    m_quiet = m_saved;
    m_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    sigemptyset(&m_handled);
    for (int signal : kHandled) sigaddset(&m_handled, signal);
    sigprocmask(SIG_BLOCK, &m_handled, &m_before);
    m_open = m_before;
    for (int signal : kHandled) sigdelset(&m_open, signal);
    g_caught = 0;
    struct sigaction noting = {};
    noting.sa_handler = note;  // no SA_RESTART: a wait it interrupts returns
    sigfillset(&noting.sa_mask);
    for (int i = 0; i < kHandledCount; ++i) sigaction(kHandled[i], &noting, &m_previous[i]);
    m_active = true;
    // Started in the background, this stops the program (SIGTTOU) until it
    // is brought to the foreground, as any job that wants the terminal.
    if (!turnEchoOff()) takeSignals();
}

QuietTerminal::~QuietTerminal()
{
    if (!m_active) return;
    giveModeBack();
    for (int i = 0; i < kHandledCount; ++i) sigaction(kHandled[i], &m_previous[i], nullptr);
    for (int signal : kHandled)
        if (caught(signal)) raise(signal);  // taken when the mask is back
    g_caught = 0;
    sigprocmask(SIG_SETMASK, &m_before, nullptr);
}

bool QuietTerminal::turnEchoOff()
{
    m_echoOff = letSignalsThrough([&] { return tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_quiet); }) == 0;
    return m_echoOff;
}

// Only while echo is off as this prompt set it: once the mode was given back
// (a stopped prompt), the shell has set its own, which stays.
bool QuietTerminal::giveModeBack()
{
    if (!m_echoOff) return false;
    setModeAnyway(m_saved);
    m_echoOff = false;
    return true;
}

template <class Call>
auto QuietTerminal::letSignalsThrough(Call call) -> decltype(call())
{
    sigprocmask(SIG_SETMASK, &m_open, nullptr);
    const auto result = call();
    const int error = errno;
    sigprocmask(SIG_BLOCK, &m_handled, nullptr);
    errno = error;
    return result;
}

ssize_t QuietTerminal::readByte(char& byte)
{
    if (!m_active) return ::read(STDIN_FILENO, &byte, 1);  // no terminal after all
    for (;;) {
        takeSignals();
        // The handled signals come only while it waits here or reads: none
        // is lost between the check above and the wait.
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&input, 1, nullptr, &m_open) < 0 && errno == EINTR) continue;
        // In the background read() stops the program (SIGTTIN); a signal
        // then ends the wait.
        const ssize_t n = letSignalsThrough([&] { return ::read(STDIN_FILENO, &byte, 1); });
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void QuietTerminal::takeSignals()
{
    while (g_caught != 0) {
        for (int signal : kEnding)
            if (caught(signal)) endBy(signal);
        g_caught = 0;  // Ctrl-Z alone
        stopUntilContinued();
    }
}

// Gives the terminal back its mode, then lets the signal end the program as
// it would have (the shell sees the usual status).
void QuietTerminal::endBy(int signal)
{
    if (giveModeBack()) say("\n");  // the prompt's line ends
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);  // not reached: the signal ends the program
}

// Ctrl-Z: the terminal gets its mode back while the program is stopped, as
// password prompts do. Continued in the foreground (fg), echo goes off again
// and the prompt is shown anew (the terminal dropped what was typed before
// the stop); continued in the background (bg), turning echo off stops it on
// SIGTTOU until it is brought to the foreground. An ending signal sent while
// it is stopped ends it once continued.
void QuietTerminal::stopUntilContinued()
{
    giveModeBack();
    struct sigaction byDefault = {}, noting;
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &byDefault, &noting);
    raise(SIGTSTP);
    sigprocmask(SIG_SETMASK, &m_open, nullptr);  // stopped here until SIGCONT
    sigprocmask(SIG_BLOCK, &m_handled, nullptr);
    sigaction(SIGTSTP, &noting, nullptr);
    if (g_caught != 0) return;
    if (turnEchoOff()) say(m_prompt);
}

}  // namespace pellixmap
