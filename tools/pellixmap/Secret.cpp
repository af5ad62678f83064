/*
 * Fetches one secret for the caller and erases it afterwards. readSecret picks the source,
 * readLine collects the bytes from a pipe or from the quiet prompt, and lineOrWhy turns the
 * outcome into true or a reason. The caller owns the string and must pass it to wipe once it is
 * used.
 */
#include "Secret.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "QuietTerminal.h"

namespace pellixmap {
namespace {

enum class LineRead { ok, ended, tooLong };

// One line of descriptor 0, a byte at a time: what follows its line end
// stays for whoever reads next. At a prompt the terminal reads it.
LineRead readLine(std::string& line, QuietTerminal* prompt = nullptr) {
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = prompt != nullptr ? prompt->readByte(c) : ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Input that ends without a line feed still counts as a line if bytes came before it.
        if (n <= 0) return line.empty() ? LineRead::ended : LineRead::ok;
        if (c == '\n') break;
        // Tested before the append, so 4096 characters pass and a 4097th is refused.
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
    // A variable that is set but empty counts as set: no prompt follows.
    if (value != nullptr) {
        secret = value;
        return true;
    }
    if (!terminalInput) {
        why = std::string(source.variable) + " is not set and standard input is not a terminal (set it, or give " +
              source.option + " to read one line of standard input)";
        return false;
    }
    const std::string prompt = std::string(source.prompt) + " (or set " + source.variable + "): ";
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    LineRead read;
    {
        QuietTerminal quiet(prompt.c_str());
        read = readLine(secret, &quiet);
    }
    // The typed Enter was not echoed, so later messages would otherwise continue the prompt's
    // line.
    std::fputc('\n', stderr);
    return lineOrWhy(read, source.prompt, why);
}

void wipe(std::string& secret) {
    // Writes through volatile must be carried out; plain ones just before clear() could be
    // optimised away.
    volatile char* bytes = &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

}  // namespace pellixmap
