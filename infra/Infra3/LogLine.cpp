#include "Infra3/LogLine.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Vornex {
namespace Infra {

namespace {

const char* const kLevelNames[7] = {"", "fatal ", "error ", "warn ", "info ", "trace ", "debug "};

// Whether the last line printed ended; a line that did not end is continued
// by the next message, without a header. Shared by all threads.
std::atomic<bool> g_lineEnded{true};

const char* levelName(int level) {
    // Out-of-range levels never index past the table.
    if (level < 0) return kLevelNames[0];
    if (level > 6) return kLevelNames[6];
    return kLevelNames[level];
}

bool versionShown(const char* version) {
    return version != nullptr && version[0] != '\0' && std::strcmp(version, "Unknown") != 0;
}

}  // namespace

int formatLogHeader(char* buffer, int size, int level, const char* module, const char* file,
                    const char* /*function*/, int line, const char* version) {
    if (size <= 0) return 0;
    buffer[0] = '\0';
    if (!g_lineEnded.load()) return 0;
    const vxplat::LocalTime now = vxplat::localNow();
    const bool withVersion = versionShown(version);
    const int n = std::snprintf(buffer, static_cast<size_t>(size), "[%02d:%02d:%02d %s%s%s%s %d %s:%d]",
                                now.hour, now.minute, now.second, levelName(level),
                                module != nullptr ? module : "", withVersion ? ":" : "",
                                withVersion ? version : "", vxplat::currentThreadId(),
                                file != nullptr ? file : "", line);
    if (n < 0) return 0;
    return n < size ? n : size - 1;
}

int formatLogLine(char* buffer, int level, const char* module, const char* file, const char* function,
                  int line, const char* version, const char* fmt, va_list args) {
    std::memset(buffer, 0, kLogLineBufferSize);
    const int header = formatLogHeader(buffer, kLogLineBufferSize, level, module, file, function, line, version);
    const int room = kLogLineBufferSize - header;
    int length = header;
    bool cut = false;
    if (room > 1 && fmt != nullptr) {
        const int n = std::vsnprintf(buffer + header, static_cast<size_t>(room), fmt, args);
        if (n > 0) {
            cut = n >= room;
            length = cut ? kLogLineBufferSize - 1 : header + n;
        }
    } else {
        cut = room <= 1;
    }
    g_lineEnded.store(cut || (length > 0 && buffer[length - 1] == '\n'));
    return length;
}

}  // namespace Infra
}  // namespace Vornex
