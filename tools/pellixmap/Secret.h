// Secrets for pellixmap: from an environment variable, or typed at a prompt
// that does not echo. Never from the command line, never printed.
#pragma once

#include <string>

namespace pellixmap {

// The variable's value when it is set; else a prompt on the terminal
// (echo off) or, without a terminal, one line of standard input. False when
// nothing could be read.
bool readSecret(const char* variable, const char* prompt, std::string& secret);

// Overwrites the text before it is dropped.
void wipe(std::string& secret);

}  // namespace pellixmap
