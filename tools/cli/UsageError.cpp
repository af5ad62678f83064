/*
 * Builds the texts that refuse a command-line argument and prints them with the synopsis. The
 * caller returns usageError's result as its exit code.
 */
#include "UsageError.h"

#include <cstdio>
#include <cstring>

namespace cli {

std::string shown(const std::string& argument) {
    if (argument.size() <= kShownArgumentLength) return argument;
    // A 75-character argument shows its first 60 characters, then "... (75 characters)".
    return argument.substr(0, kShownArgumentLength) + "... (" + std::to_string(argument.size()) + " characters)";
}

std::string badValue(const std::string& option, const std::string& value, const std::string& why) {
    return option + " " + shown(value) + ": " + why;
}

int usageError(const char* program, const std::string& message, const char* synopsis) {
    const size_t length = std::strlen(synopsis);
    // Adds a line end only where the synopsis lacks one, so the --help hint starts its own line;
    // the length test guards the index.
    const char* lineEnd = length > 0 && synopsis[length - 1] == '\n' ? "" : "\n";
    std::fprintf(stderr, "%s: %s\n%s%s(%s --help tells more)\n", program, message.c_str(), synopsis, lineEnd,
                 program);
    return kUsageExitCode;
}

bool wantsHelp(int argc, const char* const* argv) {
    // Up to "--", which ends the options: after it "-h" is an operand.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

}  // namespace cli
