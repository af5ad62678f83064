// Usage errors of the command-line programs: "PROGRAM: MESSAGE" and the
// synopsis on standard error, exit code 2. Messages name the argument and
// why it is refused; arguments are cut to a readable length.
#pragma once

#include <string>

namespace cli {

constexpr int kUsageExitCode = 2;
constexpr size_t kShownArgumentLength = 60;

// The text itself, or its first characters and "... (N characters)".
std::string shown(const std::string& argument);

// "OPTION VALUE: WHY" with the value cut by shown().
std::string badValue(const std::string& option, const std::string& value, const std::string& why);

// Prints the message and the synopsis line on standard error; returns 2.
int usageError(const char* program, const std::string& message, const char* synopsis);

// True when the arguments ask for the usage text ("--help" or "-h" anywhere
// before "--", which ends the options).
bool wantsHelp(int argc, const char* const* argv);

}  // namespace cli
