#include "ResultStream.h"

#include <fcntl.h>
#include <unistd.h>

namespace cli {

FILE* claimStandardOutputForResults() {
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

}  // namespace cli
