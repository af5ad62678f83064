// Echo off on the terminal (standard input) while a password is typed, and
// the terminal's mode given back on every way out of the prompt, job control
// included.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

namespace pellixmap {

class QuietTerminal {
public:
    // Turns echo off. `prompt` is shown again when the prompt, stopped with
    // Ctrl-Z, is continued; it must outlive this object.
    explicit QuietTerminal(const char* prompt);
    // The mode as it was, the signals' previous handling back; a signal that
    // came with the last byte is then taken as it would have been.
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    // One byte of standard input, as read(2) gives it. While it waits:
    // SIGINT, SIGTERM, SIGHUP or SIGQUIT gives the terminal back its mode and
    // ends the program by that signal; Ctrl-Z (SIGTSTP) gives it back its
    // mode while the program is stopped, and once continued in the
    // foreground turns echo off again and shows the prompt anew.
    ssize_t readByte(char& byte);

private:
    static constexpr int kHandledCount = 5;  // SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP

    bool turnEchoOff();
    bool giveModeBack();
    void takeSignals();
    [[noreturn]] void endBy(int signal);
    void stopUntilContinued();
    // Runs call with the handled signals let through (they are held off
    // elsewhere, so none comes between a check and a wait).
    template <class Call>
    auto letSignalsThrough(Call call) -> decltype(call());

    bool m_active = false;
    bool m_echoOff = false;  // the terminal has this prompt's mode
    const char* m_prompt;
    termios m_saved{};
    termios m_quiet{};
    sigset_t m_handled{};  // the signals above
    sigset_t m_open{};     // the mask before, without them
    sigset_t m_before{};   // the mask before
    struct sigaction m_previous[kHandledCount];
};

}  // namespace pellixmap
