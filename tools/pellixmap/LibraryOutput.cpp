#include "LibraryOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ResultStream.h"

namespace pellixmap {

namespace {

// -v and --log as readArguments reads them (every other option takes a
// value, the next word or after "="), without the heap: this runs before
// the libraries are set up.
void scanOutputOptions(int argc, char** argv, bool& verbose, const char*& logFile) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) return;  // operands only after it
        if (arg[0] != '-' || arg[1] == '\0') continue;
        if (isFlag(arg)) {
            verbose = verbose || isVerbose(arg);
            continue;
        }
        if (std::strncmp(arg, "--", 2) != 0) return;  // a usage error follows
        if (std::strchr(arg, '=') != nullptr) {
            if (std::strncmp(arg, "--log=", 6) == 0) logFile = arg + 6;
            continue;
        }
        if (i + 1 >= argc) return;
        if (std::strcmp(arg, "--log") == 0) logFile = argv[i + 1];
        ++i;
    }
}

// Standard error while the libraries load, given back by main.
int g_standardError = -1;
// The read end of descriptor 1's pipe, for the tap (-1: none).
int g_libraryOutput = -1;

// Descriptor 1 to a pipe the tap reads once main starts it (LibraryLogTap.h),
// which takes its lines to the log file or, with -v, standard error; the
// pipe holds what the libraries print before then. Nothing here opens the
// log file: a FIFO nobody reads would hold the program before main. While
// the libraries load, descriptor 2 goes to the pipe too (without -v): the
// infrastructure logger's debugger output is standard error.
void routeBeforeLibrariesLoad(int argc, char** argv, char**) {
    cli::claimStandardOutputForResults();
    bool verbose = false;
    const char* logFile = nullptr;
    scanOutputOptions(argc, argv, verbose, logFile);
    int ends[2] = {-1, -1};
    int fd = -1;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        g_libraryOutput = ends[0];
        fd = ends[1];
    } else {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) return;
    if (!verbose) g_standardError = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, 1);
    if (g_standardError >= 0) ::dup2(fd, 2);
    ::close(fd);
}
__attribute__((section(".preinit_array"), used)) void (*const kRouteBeforeLibrariesLoad)(int, char**, char**) =
    routeBeforeLibrariesLoad;

}  // namespace

void giveBackStandardError() {
    if (g_standardError < 0) return;
    ::dup2(g_standardError, 2);
    ::close(g_standardError);
    g_standardError = -1;
}

int takeLibraryOutputPipe() {
    const int fd = g_libraryOutput;
    g_libraryOutput = -1;
    return fd;
}

void routeLibraryLog(const Options& o) {
    ::setenv("ZRL_CONSOLE", o.verbose ? "all" : "none", 1);
    if (!o.logFile.empty()) ::setenv("ZRL_LOG_FILE", o.logFile.c_str(), 1);
}

}  // namespace pellixmap
