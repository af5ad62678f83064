// The Infra logger: the process-wide log sink. One call builds one line
//   [hh:mm:ss <level> <module> <thread id> <file>:<line>]<text>
// and hands it to the printer, then to the listeners, then (when set up,
// Infra3/LogOutput.h) to the log file and the per-module byte count. The
// header is coloured by level while standard output is a terminal.
// Levels: 1 fatal, 2 error, 3 warn, 4 info, 5 trace, 6 debug; threshold 4.
// Call sites compare getLogLevel() with their level before formatting (the
// INFRA_LOG_* macros below do that).
#pragma once

#include "Utils/Delegate.h"

#include <cstdarg>

namespace Vornex {
namespace Infra {

enum LogLevel { logLevelFatal = 1, logLevelError, logLevelWarn, logLevelInfo, logLevelTrace, logLevelDebug };

// Receives each finished line.
typedef Utils::TDelegate<void(const char*)> LogLineDelegate;

// Builds the printer and listener state. The library's load table calls it
// first, so that the state outlives every load-time object; a line logged
// after its release at exit goes to defaultLogPrinter.
void prepareLogger();

void setLogLevel(int level);
int getLogLevel();

// Installs the printer; an empty delegate brings back defaultLogPrinter.
// Safe while other threads log: once it returns, new lines go to the new one.
// -1 after the release at exit.
int setLogPrinter(const LogLineDelegate& printer);
// False, nothing added, when an equal listener is present.
bool addLogListener(const LogLineDelegate& listener);
// Removes the first equal listener; false when none.
bool removeLogListener(const LogLineDelegate& listener);

// The central entry: the length of the line written, 0 when nothing was
// printed (dropped by level, log mode or module filter, or a nested call
// made by a printer or listener, which goes raw to standard output).
int vlogPrint(int level, const char* module, const char* file, const char* function, int line,
              const char* version, const char* fmt, va_list args) __attribute__((format(printf, 7, 0)));
int logPrint(int level, const char* module, const char* file, const char* function, int line,
             const char* version, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// Module and file "Unknown", line 0, no function or version.
int logWarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int logError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int logTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int logInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One line straight to the debugger output and standard output: no printer,
// listeners, re-entry mark, module filter or file. Level 6 counts as 5.
int logPrintDirect(int level, const char* module, const char* file, const char* function, int line,
                   const char* version, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// Printer, then listeners, then the thread's hook (Infra3/LogOutput.h).
void dispatchLogLine(int level, const char* line);
// Debugger output, then standard output.
void defaultLogPrinter(int level, const char* line);

}  // namespace Infra
}  // namespace Vornex

#define INFRA_LOG_AT(level, call, ...)                                        \
    do {                                                                      \
        if (::Vornex::Infra::getLogLevel() >= (level)) ::Vornex::Infra::call(__VA_ARGS__); \
    } while (0)
#define INFRA_LOG_ERROR(...) INFRA_LOG_AT(2, logError, __VA_ARGS__)
#define INFRA_LOG_WARN(...) INFRA_LOG_AT(3, logWarn, __VA_ARGS__)
#define INFRA_LOG_INFO(...) INFRA_LOG_AT(4, logInfo, __VA_ARGS__)
#define INFRA_LOG_TRACE(...) INFRA_LOG_AT(5, logTrace, __VA_ARGS__)
