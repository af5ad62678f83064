// Where a program's library lines go: the log lines the linked libraries
// print (their log printer writes to descriptor 1, and to the debugger
// output) are not results and, when all is well, no reason either. Without
// -v or --verbose among the arguments they go to the file that --log FILE
// names (appended), or nowhere; with it they stay on standard error.
//
// Linking LibraryLines.cpp routes them from an entry in the executable's
// pre-initialisation array, before any library's initialiser runs (a library
// that logs while it loads is routed too): it claims the results stream
// (ResultStream.h), points descriptor 1 at /dev/null and takes the debugger
// output, where every logger of the libraries writes each line (the
// infrastructure logger, the nolt logger), to standard error with -v and to
// the --log file. Only a program links it (its
// main calls libraryLogProblem, which brings the hook in); its option
// parser skips the options with takeLibraryLineOption (LibraryLineOptions.h,
// no hook). No locks.
#pragma once

#include <string>
#include <vector>

#include "LibraryLineOptions.h"

namespace cli {

// The same options again, for a child process that is this program:
// "--verbose" and "--log FILE" as this process got them (none: empty).
std::vector<std::string> libraryLineArguments();

// "" or why the --log file could not be opened (the lines then go nowhere).
std::string libraryLogProblem();

}  // namespace cli
