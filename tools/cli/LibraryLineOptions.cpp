/*
 * Matches the library-line options by exact word and steps an option loop's index onto the value
 * that follows --log.
 */
#include "LibraryLineOptions.h"

#include <cstring>

namespace cli {

bool isVerboseWord(const char* arg) { return std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0; }

bool takeLibraryLineOption(int argc, const char* const* argv, int& i) {
    if (isVerboseWord(argv[i])) return true;
    if (std::strcmp(argv[i], "--log") != 0 || i + 1 >= argc) return false;
    ++i;
    return true;
}

}  // namespace cli
