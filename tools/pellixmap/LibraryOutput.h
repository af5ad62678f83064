// Where the library's lines go. Quiet by default: standard error carries
// pellixmap's own lines only, every library line (warnings and errors too:
// the library logs a closed connection or its own stop as one) goes to the
// --log file or nowhere; -v puts them all on standard error.
//
// Two ways out of the library: its logger (zrl), told by the environment
// before the first export is called (routeLibraryLog), and descriptor 1,
// where the infrastructure logger prints before the first Pellix_Init (the
// clock line while the library loads, also written to its debugger output,
// standard error). Descriptor 1 is pointed at its place by a hook in the
// executable's pre-initialisation array, which reads -v from argv as
// readArguments reads it, before any shared library's initialiser runs: a
// pipe that the tap (LibraryLogTap.h) reads once main starts it; without -v
// descriptor 2 points there too until main gives it back.
#pragma once

#include "Options.h"

namespace pellixmap {

// Standard error back on descriptor 2 after the libraries loaded: the first
// thing main does.
void giveBackStandardError();

// The read end of the pipe descriptor 1 points at (-1: none), once: the
// tap's (LibraryLogTap.h).
int takeLibraryOutputPipe();

// Sets ZRL_CONSOLE ("none", or "all" with -v) and, with --log,
// ZRL_LOG_FILE. Call before the first export.
void routeLibraryLog(const Options& o);

}  // namespace pellixmap
