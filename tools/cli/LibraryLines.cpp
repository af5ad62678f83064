#include "LibraryLines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ResultStream.h"
#include "platform/debug_output.h"

namespace cli {

namespace {

// What the hook saw; no heap before main.
bool g_verbose = false;
const char* g_logFile = nullptr;
int g_openError = 0;
int g_logFd = -1;  // the --log file, appended

void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Every logger of the linked libraries writes each line here (the
// infrastructure logger also to descriptor 1, which goes nowhere): standard
// error with -v, the --log file when named.
void libraryLine(const char* text, void*) {
    const size_t length = std::strlen(text);
    if (g_verbose) writeAll(2, text, length);
    if (g_logFd >= 0) writeAll(g_logFd, text, length);
}

void routeBeforeLibrariesLoad(int argc, char** argv, char**) {
    claimStandardOutputForResults();
    for (int i = 1; i < argc; ++i) {
        if (isVerboseWord(argv[i])) g_verbose = true;
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) g_logFile = argv[++i];
    }
    if (g_logFile != nullptr && *g_logFile != '\0') {
        g_logFd = ::open(g_logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (g_logFd < 0) g_openError = errno;
    }
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        ::dup2(nowhere, 1);
        ::close(nowhere);
    }
    vxplat::setDebugOutputSink(libraryLine, nullptr);
}
__attribute__((section(".preinit_array"), used)) void (*const kRouteBeforeLibrariesLoad)(int, char**, char**) =
    routeBeforeLibrariesLoad;

}  // namespace

std::vector<std::string> libraryLineArguments() {
    std::vector<std::string> args;
    if (g_verbose) args.push_back("--verbose");
    if (g_logFile != nullptr && *g_logFile != '\0') args.insert(args.end(), {"--log", g_logFile});
    return args;
}

std::string libraryLogProblem() {
    if (g_openError == 0) return "";
    return std::string("--log ") + g_logFile + ": cannot be written: " + std::strerror(g_openError);
}

}  // namespace cli
