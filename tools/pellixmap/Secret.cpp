#include "Secret.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pellixmap {
namespace {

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
    termios saved;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const LineRead read = readLine(secret);
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
    return lineOrWhy(read, source.prompt, why);
}

void wipe(std::string& secret) {
    volatile char* bytes = &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

}  // namespace pellixmap
