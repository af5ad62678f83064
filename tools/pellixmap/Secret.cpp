#include "Secret.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pellixmap {
namespace {

// The signals whose default action ends the program while echo is off.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// The terminal's mode before the prompt, for the signal handler.
termios g_savedMode;

// Gives the terminal back its mode, then lets the signal end the program as
// it would have (the shell sees the usual status). Only async-signal-safe
// calls.
void restoreAndEnd(int signal)
{
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedMode);
    const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

// Echo off on the terminal for one prompt; the mode it had comes back when
// this ends, and also when one of the ending signals arrives meanwhile.
class QuietTerminal {
public:
    QuietTerminal()
    {
        if (tcgetattr(STDIN_FILENO, &g_savedMode) != 0) return;
        struct sigaction restore = {};
        restore.sa_handler = restoreAndEnd;
        sigemptyset(&restore.sa_mask);
        for (int signal : kEndingSignals) sigaddset(&restore.sa_mask, signal);
        for (size_t i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &restore, &m_previous[i]);
        termios quiet = g_savedMode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        m_active = true;
    }
    ~QuietTerminal()
    {
        if (!m_active) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedMode);
        for (size_t i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &m_previous[i], nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    bool m_active = false;
    struct sigaction m_previous[kEndingSignalCount];
};

enum class LineRead { ok, ended, tooLong };

// One line of descriptor 0, a byte at a time: what follows its line end
// stays for whoever reads next.
LineRead readLine(std::string& line) {
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? LineRead::ended : LineRead::ok;
        if (c == '\n') break;
        if (line.size() >= kSecretMaxLength) return LineRead::tooLong;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::ok;
}

bool lineOrWhy(LineRead read, const std::string& from, std::string& why) {
    if (read == LineRead::ended) why = from + ": standard input ended before a line";
    if (read == LineRead::tooLong) why = from + ": the line is longer than " + std::to_string(kSecretMaxLength) + " characters";
    return read == LineRead::ok;
}

}  // namespace

bool readSecret(const SecretSource& source, std::string& secret, std::string& why) {
    const bool terminalInput = isatty(STDIN_FILENO) == 1;
    if (source.fromStandardInput && !terminalInput) return lineOrWhy(readLine(secret), source.option, why);
    const char* value = source.fromStandardInput ? nullptr : std::getenv(source.variable);
    if (value != nullptr) {
        secret = value;
        return true;
    }
    if (!terminalInput) {
        why = std::string(source.variable) + " is not set and standard input is not a terminal (set it, or give " +
              source.option + " to read one line of standard input)";
        return false;
    }
    std::fprintf(stderr, "%s (or set %s): ", source.prompt, source.variable);
    std::fflush(stderr);
    LineRead read;
    {
        const QuietTerminal quiet;
        read = readLine(secret);
    }
    std::fputc('\n', stderr);
    return lineOrWhy(read, source.prompt, why);
}

void wipe(std::string& secret) {
    volatile char* bytes = &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

}  // namespace pellixmap
