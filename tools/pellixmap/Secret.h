// Secrets for pellixmap: from an environment variable, one line of standard
// input when asked for (--password-stdin), or typed at a prompt that does
// not echo when standard input is a terminal. Never from the command line,
// never printed, and never taken from a pipe unasked: a script's next line
// stays where it is.
#pragma once

#include <string>

namespace pellixmap {

struct SecretSource {
    const char* variable;  // "PELLIX_SERVER_PASSWORD"
    const char* prompt;    // "server password"
    const char* option;    // "--password-stdin"
    bool fromStandardInput;  // the option was given
};

constexpr size_t kSecretMaxLength = 4096;

// With the option: one line of standard input, read a byte at a time so
// nothing after its line end is taken (a terminal gets the prompt, echo
// off). Else the variable's value when it is set; else a prompt on the
// terminal (echo off). The terminal's mode comes back however the prompt
// ends: the line, end of input, or SIGINT, SIGTERM, SIGHUP or SIGQUIT, which
// then end the program as they would have, also under the shell's job
// control (QuietTerminal.h). False with why in words
// when none of these gives a secret (standard input not a terminal and the
// variable not set, input ended, a line longer than kSecretMaxLength).
bool readSecret(const SecretSource& source, std::string& secret, std::string& why);

// Overwrites the text before it is dropped.
void wipe(std::string& secret);

}  // namespace pellixmap
