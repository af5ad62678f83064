#include "ResultStream.h"

#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

FILE* g_results = nullptr;

FILE* moveStandardOutputAside() {
    std::fflush(stdout);
    // Close-on-exec: child processes get the redirected descriptor 1 only.
    int results = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (results < 0) return stdout;
    FILE* stream = fdopen(results, "w");
    if (stream == nullptr || dup2(2, 1) < 0) {
        if (stream != nullptr) std::fclose(stream);
        else close(results);
        return stdout;
    }
    std::setvbuf(stream, nullptr, _IOLBF, 0);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return stream;
}

// Runs before the initialisers of every shared library the program loads:
// a library that logs while it loads (the connection library's clock line)
// already writes to standard error. Only a program whose main claims the
// stream links this object, and only executables run this array. A
// program's own hook in the same array may have claimed it already.
void claimBeforeLibrariesLoad(int, char**, char**) {
    if (g_results == nullptr) g_results = moveStandardOutputAside();
}
__attribute__((section(".preinit_array"), used)) void (*const kClaimBeforeLibrariesLoad)(int, char**, char**) =
    claimBeforeLibrariesLoad;

}  // namespace

FILE* claimStandardOutputForResults() {
    if (g_results == nullptr) g_results = moveStandardOutputAside();
    return g_results;
}

}  // namespace cli
