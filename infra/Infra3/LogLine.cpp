#include "Infra3/LogLine.h"

#include "Infra3/LogOutput.h"

#include "platform/clock.h"
#include "platform/log_text.h"
#include "platform/thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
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

// The header switches, one bit each, read once per header.
constexpr unsigned kNoTime = 1u << 0, kNoColour = 1u << 1, kNoModule = 1u << 2, kNoLevel = 1u << 3,
                   kNoThreadId = 1u << 4, kNoVersion = 1u << 5, kWithFunction = 1u << 6, kNoFile = 1u << 7,
                   kNoLine = 1u << 8, kWithDate = 1u << 9, kWithMilliseconds = 1u << 10, kTagged = 1u << 11;
std::atomic<unsigned> g_headerSwitches{0};

// Appends printf output to a bounded buffer; what does not fit is cut.
class HeaderWriter {
public:
    HeaderWriter(char* buffer, int size) : m_buffer(buffer), m_size(size) {}
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (m_length >= m_size - 1) return;
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(m_buffer + m_length, static_cast<size_t>(m_size - m_length), fmt, args);
        va_end(args);
        if (n > 0) m_length = n < m_size - m_length ? m_length + n : m_size - 1;
    }
    int length() const { return m_length; }

private:
    char* m_buffer;
    int m_size;
    int m_length = 0;
};

const char* functionTail(const char* function) {
    if (function == nullptr) return "";
    const char* cut = std::strrchr(function, ':');
    return cut != nullptr ? cut + 1 : function;
}

void addTime(HeaderWriter& out, const vxplat::LocalTime& now, unsigned on) {
    if (on & kWithDate) out.add("%04d-%02d-%02dT", now.year, now.month, now.day);
    if (on & kWithMilliseconds)
        out.add("%02d:%02d:%02d.%03d ", now.hour, now.minute, now.second, now.millisecond);
    else
        out.add("%02d:%02d:%02d ", now.hour, now.minute, now.second);
}

// The header when any switch is on (formatLogHeader writes the plain form).
int formatSwitchedHeader(char* buffer, int size, unsigned on, const vxplat::LocalTime& now, int level,
                         const char* module, const char* file, const char* function, int line, const char* version) {
    HeaderWriter out(buffer, size);
    const char* text = module != nullptr ? module : "";
    out.add("[");
    if (on & kTagged) {
        out.add("|T: ");
        if (on & kNoTime) out.add(" "); else addTime(out, now, on);
        if (!(on & kNoLevel)) out.add("L:%s|", levelName(level));
        if (!(on & kNoModule)) out.add("[%s] ", text);
        if (!(on & kNoVersion)) out.add("[ver:%s] ", version != nullptr ? version : "");
        if (!(on & kNoThreadId)) out.add("tid:%d ", vxplat::currentThreadId());
        if (!(on & kNoFile)) out.add("F:%s|", file != nullptr ? file : "");
        if (!(on & kNoLine)) out.add("l:%d|", line);
        if (on & kWithFunction) out.add("f:%s|", functionTail(function));
        out.add("m:]");
        return out.length();
    }
    if (on & kNoTime) out.add(" "); else addTime(out, now, on);
    if (!(on & kNoLevel)) out.add("%s", levelName(level));
    if (!(on & kNoModule)) out.add("%s", text);
    if (!(on & kNoVersion)) {
        if (versionShown(version)) out.add(":%s ", version); else out.add(" ");
    } else if (!(on & kNoModule)) {
        out.add(" ");  // module and thread id stay apart
    }
    if (!(on & kNoThreadId)) out.add("%d ", vxplat::currentThreadId());
    if (!(on & kNoFile)) out.add("%s:", file != nullptr ? file : "");
    if (!(on & kNoLine)) out.add("%d", line);
    if (on & kWithFunction) out.add(" %s", functionTail(function));
    out.add("]");
    return out.length();
}

void setConsoleColour(int level) {
    if (level <= 0 || level > 6 || !stdoutIsTerminal()) return;
    std::fflush(stdout);
    std::fprintf(stdout, "\033[%dm", terminalColour(kLevelColours[level]));
    g_colourRestored.store(false);
}

}  // namespace

int formatLogHeader(char* buffer, int size, int level, const char* module, const char* file,
                    const char* function, int line, const char* version, LogTimeRecord* record) {
    const vxplat::LocalTime now = vxplat::localNow();
    if (record != nullptr) {
        *record = LogTimeRecord{now.year, now.month,  now.day,         now.weekday, now.hour,
                                now.minute, now.second, now.millisecond, {0, 0, 0, 0}};
    }
    if (size <= 0) return 0;
    buffer[0] = '\0';
    if (!g_lineEnded.load()) return 0;
    const unsigned on = g_headerSwitches.load();
    if (!(on & kNoColour)) setConsoleColour(level);
    if (on != 0) return formatSwitchedHeader(buffer, size, on, now, level, module, file, function, line, version);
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
        // The text may hold what a peer sent: it is escaped onto one line
        // (a NUL inside, from a "%.*s", is shown too).
        char message[kLogLineBufferSize];
        const int n = std::vsnprintf(message, sizeof message, fmt, args);
        if (n > 0) {
            const size_t formatted = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;
            bool whole = true;
            length = header + static_cast<int>(vxplat::escapeLogText(message, formatted, buffer + header,
                                                                     static_cast<size_t>(room), &whole));
            cut = !whole || formatted < static_cast<size_t>(n);
        }
    } else {
        cut = room <= 1;
    }
    g_lineEnded.store(cut || (length > 0 && buffer[length - 1] == '\n'));
    return length;
}

void setLogHeaderSwitches(const LogHeaderSwitches& s) {
    const unsigned on = (s.noTime ? kNoTime : 0) | (s.noColour ? kNoColour : 0) | (s.noModule ? kNoModule : 0) |
                        (s.noLevel ? kNoLevel : 0) | (s.noThreadId ? kNoThreadId : 0) |
                        (s.noVersion ? kNoVersion : 0) | (s.withFunction ? kWithFunction : 0) |
                        (s.noFile ? kNoFile : 0) | (s.noLine ? kNoLine : 0) | (s.withDate ? kWithDate : 0) |
                        (s.withMilliseconds ? kWithMilliseconds : 0) | (s.tagged ? kTagged : 0);
    g_headerSwitches.store(on);
}

LogHeaderSwitches getLogHeaderSwitches() {
    const unsigned on = g_headerSwitches.load();
    LogHeaderSwitches s;
    s.noTime = on & kNoTime;
    s.noColour = on & kNoColour;
    s.noModule = on & kNoModule;
    s.noLevel = on & kNoLevel;
    s.noThreadId = on & kNoThreadId;
    s.noVersion = on & kNoVersion;
    s.withFunction = on & kWithFunction;
    s.noFile = on & kNoFile;
    s.noLine = on & kNoLine;
    s.withDate = on & kWithDate;
    s.withMilliseconds = on & kWithMilliseconds;
    s.tagged = on & kTagged;
    return s;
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
