// The library's log line. A line of level L (1 error, 2 warning, 3 info,
// 4 debug) is written when the threshold is at least L; fatal lines (0)
// always. Messages begin with a space and end with "\n" by convention.
#pragma once
#include <atomic>

#include "nolt/nolt.h"

enum { NOLT_LOG_FATAL = 0, NOLT_LOG_ERROR = 1, NOLT_LOG_WARN = 2, NOLT_LOG_INFO = 3, NOLT_LOG_DEBUG = 4 };

struct nolt_log_config_t {
    std::atomic<int> threshold;                 // initially 4
    std::atomic<nolt_print_callback> callback;  // null: the debugger output (stderr sink)
};

extern nolt_log_config_t nolt_log_config;

// The message's control characters but its closing line end are escaped
// (vxplat::escapeLogText): what a peer sent stays on the line.
// With a callback: the message (at most 2047 characters) goes to it.
// Without: "[date time.ms LEVEL] NOLT:<revision> <file base name>:<line>"
// followed by the message goes to the debugger output.
void nolt_log_write(nolt_log_config_t *config, int level, const char *source_file, const char *function,
                    int line, const char *format, ...) __attribute__((format(printf, 6, 7)));

inline bool nolt_log_enabled(int level) {
    return level <= NOLT_LOG_FATAL || nolt_log_config.threshold.load(std::memory_order_relaxed) >= level;
}

// A line under the calling function's name.
#define NOLT_LOG(level, ...) NOLT_LOG_AS(level, __func__, __VA_ARGS__)
// A line under a given function name.
#define NOLT_LOG_AS(level, function, ...)                                                     \
    do {                                                                                      \
        if (nolt_log_enabled(level))                                                          \
            nolt_log_write(&nolt_log_config, (level), __FILE__, (function), __LINE__, __VA_ARGS__); \
    } while (0)
// A line written whatever the threshold.
#define NOLT_LOG_ALWAYS(level, ...) \
    nolt_log_write(&nolt_log_config, (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
