#include "Infra3/LogLine.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Vornex {
namespace Infra {

namespace {

const char* const kLevelNames[7] = {"", "fatal ", "error ", "warn ", "info ", "trace ", "debug "};

// Console colour by level, as console attributes (1 blue, 2 green, 4 red):
// fatal red and blue, error red, warn red and green, info green, trace grey,
// debug green and blue.
const unsigned char kLevelColours[7] = {0, 5, 4, 6, 2, 7, 3};

// Whether the last line printed ended; a line that did not end is continued
// by the next message, without a header. Shared by all threads.
std::atomic<bool> g_lineEnded{true};
// The colour set by the last header has been put back.
std::atomic<bool> g_colourRestored{true};

const char* levelName(int level) {
    // Out-of-range levels never index past the table.
    if (level < 0) return kLevelNames[0];
    if (level > 6) return kLevelNames[6];
    return kLevelNames[level];
}

bool versionShown(const char* version) {
    return version != nullptr && version[0] != '\0' && std::strcmp(version, "Unknown") != 0;
}

// Colours go only to a terminal, so that files, pipes and the programs'
// standard output never see them.
bool stdoutIsTerminal() { return isatty(fileno(stdout)) == 1; }

// The terminal's colour for console attributes: its colour numbers count
// red 1, green 2, blue 4.
int terminalColour(unsigned attributes) {
    return 30 + ((attributes & 4) ? 1 : 0) + ((attributes & 2) ? 2 : 0) + ((attributes & 1) ? 4 : 0);
}

void setConsoleColour(int level) {
    if (level <= 0 || level > 6 || !stdoutIsTerminal()) return;
    std::fflush(stdout);
    std::fprintf(stdout, "\033[%dm", terminalColour(kLevelColours[level]));
    g_colourRestored.store(false);
}

}  // namespace

int formatLogHeader(char* buffer, int size, int level, const char* module, const char* file,
                    const char* /*function*/, int line, const char* version, LogTimeRecord* record) {
    const vxplat::LocalTime now = vxplat::localNow();
    if (record != nullptr) {
        *record = LogTimeRecord{now.year, now.month,  now.day,         now.weekday, now.hour,
                                now.minute, now.second, now.millisecond, {0, 0, 0, 0}};
    }
    if (size <= 0) return 0;
    buffer[0] = '\0';
    if (!g_lineEnded.load()) return 0;
    setConsoleColour(level);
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
                  int line, const char* version, LogTimeRecord* record, const char* fmt, va_list args) {
    std::memset(buffer, 0, kLogLineBufferSize);
    const int header =
        formatLogHeader(buffer, kLogLineBufferSize, level, module, file, function, line, version, record);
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

void restoreConsoleColor() {
    if (!g_lineEnded.load() || g_colourRestored.load()) return;
    std::fflush(stdout);
    // Back to the terminal's own colours; the header set them on a terminal.
    if (stdoutIsTerminal()) std::fputs("\033[0m", stdout);
    std::fflush(stdout);
    g_colourRestored.store(true);
}

}  // namespace Infra
}  // namespace Vornex
