/*
 * Formats a log message on the stack, escapes it, and hands it to the attached callback or, behind
 * a time and source prefix, to the debugger output. The threshold is not tested here; the macros
 * do that before calling.
 */
#include "common/linux/nolt_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "common/linux/nolt_clock.h"
#include "core/nolt_profile.h"
#include "platform/debug_output.h"
#include "platform/log_text.h"

nolt_log_config_t nolt_log_config = {{NOLT_LOG_DEBUG}, {nullptr}};

namespace {

const char *const kLevelNames[] = {"FATAL", "ERROR", "-WARN", "-INFO", "DEBUG"};
constexpr int kLineSize = 2048;

const char *levelName(int level) {
    return level >= 0 && level <= NOLT_LOG_DEBUG ? kLevelNames[level] : "DEBUG";
}

const char *baseName(const char *path) {
    if (path == nullptr) return "";
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        // Both separators count; a path without one is returned whole.
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// The message's length in buffer (kLineSize bytes): a NUL inside it, from
// a "%.*s", is part of it.
size_t formatMessage(char *buffer, const char *format, va_list args) {
    const int n = vsnprintf(buffer, kLineSize, format, args);
    if (n <= 0) return 0;
    // vsnprintf returns the length the full text needs, so a cut message counts as 2047, the
    // characters really stored.
    return n < kLineSize ? static_cast<size_t>(n) : kLineSize - 1;
}

}  // namespace

void nolt_log_write(nolt_log_config_t *config, int level, const char *source_file, const char *function,
                    int line, const char *format, ...) {
    char message[kLineSize];
    char text[kLineSize];
    const char *revision = nolt_profile()->revision;
    // Loaded once, so the pointer tested is the one called even if another thread attaches
    // meanwhile.
    nolt_print_callback callback = config->callback.load();
    va_list args;
    va_start(args, format);
    const size_t formatted = formatMessage(message, format, args);
    va_end(args);
    if (callback != nullptr) {
        vxplat::escapeLogText(message, formatted, text, sizeof(text));
        // The finished text goes as an argument to "%s", so a percent sign in it is not read as a
        // format.
        callback(level, "NOLT", source_file, function, line, revision, "%s", text);
        return;
    }
    uint64_t wallUs = nolt_clock_table.wall_us.load(std::memory_order_relaxed)();
    time_t seconds = static_cast<time_t>(wallUs / 1000000);
    struct tm local;
    localtime_r(&seconds, &local);
    int used = snprintf(text, sizeof(text), "[%04d-%02d-%02d %02d:%02d:%02d.%03d %5s] %s:%s %s:%d",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>((wallUs / 1000) % 1000), levelName(level), "NOLT",
                        revision, baseName(source_file), line);
    // snprintf may also return more than fits; then the message is left out and the cut prefix is
    // written alone.
    if (used < 0) used = 0;
    if (used < kLineSize - 1)
        vxplat::escapeLogText(message, formatted, text + used, sizeof(text) - static_cast<size_t>(used));
    vxplat::outputDebugString(text);
}

void nolt_attach_print(nolt_print_callback callback) {
    nolt_log_config.callback = callback;
    // Attaching also resets the threshold to debug, even with a null callback, so set a stricter
    // one afterwards.
    nolt_log_config.threshold = NOLT_LOG_DEBUG;
}
