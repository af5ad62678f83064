// -v, --verbose and --log FILE: where a program's library lines go
// (LibraryLines.h). Skipped here by the program's own option parser; nothing
// else happens by linking this.
#pragma once

namespace cli {

// "-v" or "--verbose".
bool isVerboseWord(const char* arg);

// Takes -v, --verbose, or --log FILE at argv[i] for a program's own option
// loop: true when argv[i] was one of them (i then stands on the last word
// taken). A --log without a value is left to the caller's parser.
bool takeLibraryLineOption(int argc, const char* const* argv, int& i);

}  // namespace cli
