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

// Descriptor 1 to the log file, or nowhere; with -v it stays standard error
// (where claiming the results stream pointed it). While the libraries load,
// descriptor 2 goes there too: the infrastructure logger's debugger output
// is standard error.
void routeBeforeLibrariesLoad(int argc, char** argv, char**) {
    cli::claimStandardOutputForResults();
    bool verbose = false;
    const char* logFile = nullptr;
    scanOutputOptions(argc, argv, verbose, logFile);
    if (verbose) return;
    int fd = logFile != nullptr && *logFile != '\0'
                 ? ::open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                 : -1;
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    g_standardError = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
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

void routeLibraryLog(const Options& o) {
    ::setenv("ZRL_CONSOLE", o.verbose ? "all" : "none", 1);
    if (!o.logFile.empty()) ::setenv("ZRL_LOG_FILE", o.logFile.c_str(), 1);
}

}  // namespace pellixmap
