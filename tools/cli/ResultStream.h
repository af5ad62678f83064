// Keeps a program's results apart from everything else it prints.
#pragma once

#include <cstdio>

namespace cli {

// Returns a line-buffered stream on the standard output the program was
// started with, and points descriptor 1 at standard error from then on: text
// the libraries print to "standard output" (log lines included) lands on
// standard error instead of between the results. Call it once, first thing
// in main. When the descriptors cannot be moved it returns stdout itself.
// Linking it moves the descriptors before any shared library's initialiser
// runs (so load-time log lines miss the results); later calls return the
// same stream.
FILE* claimStandardOutputForResults();

}  // namespace cli
