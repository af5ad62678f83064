#include "Infra3/PrintLog.h"

#include "Infra3/LogLine.h"
#include "Infra3/LogOutput.h"
#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"
#include "platform/debug_output.h"
#include "platform/log_text.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace Vornex {
namespace Infra {

namespace {

std::atomic<int> g_threshold{logLevelInfo};

// Set while the thread is inside the logger: a printer or listener that logs
// prints raw text instead of recursing.
thread_local bool t_insideLogger = false;

// Lines on their way to a printer or listener, counted by the generation
// they were taken in. Replacing the printer or removing a listener waits for
// the lines that may still hold the old one, so the owner may free it once
// the call returns.
class InFlightLines {
public:
    InFlightLines() = default;
    // Released at exit or unload: not while a line still holds the printer.
    ~InFlightLines() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_drained.wait(guard, [&] { return m_count[0] == 0 && m_count[1] == 0; });
    }
    unsigned enter() {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_count[m_generation & 1];
        return m_generation;
    }
    void leave(unsigned generation) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (--m_count[generation & 1] == 0) m_drained.notify_all();
    }
    // After the change: returns once the lines taken before it are done.
    void waitForEarlier() {
        std::lock_guard<std::mutex> oneChange(m_changeLock);
        std::unique_lock<std::mutex> guard(m_lock);
        const unsigned earlier = m_generation++;
        m_drained.wait(guard, [&] { return m_count[earlier & 1] == 0; });
    }

private:
    std::mutex m_changeLock;
    std::mutex m_lock;
    std::condition_variable m_drained;
    unsigned m_generation = 0;
    int m_count[2] = {0, 0};
};

struct Printer {
    CMutex lock;
    LogLineDelegate printer;
    InFlightLines lines;  // for the printer and the listeners
};

struct Listeners {
    CMutex lock;
    std::vector<LogLineDelegate> list;
};

// Built before the library's load-time objects (prepareLogger) and released
// after them; a line logged after the release takes the default printer.
TExitReleased<Printer> g_printer;
TExitReleased<Listeners> g_listeners;

// Set while the thread hands a line to the printer and listeners.
thread_local int t_dispatching = 0;

// The thread's own hook (setThreadLogHook), read under the hook lock.
thread_local const LogLineDelegate* t_hook = nullptr;
TExitReleased<CRecursiveMutex> g_hookLock;

// A printer or listener that changes them itself is one of the lines in
// flight, and does not wait for itself.
void waitForEarlierLines() {
    Printer* slot = g_printer.get();
    if (slot != nullptr && t_dispatching == 0) slot->lines.waitForEarlier();
}

const char* baseNameAfterBackslash(const char* file) {
    if (file == nullptr) return "";
    const char* cut = std::strrchr(file, '\\');
    return cut != nullptr ? cut + 1 : file;
}

// A line logged by a printer or listener goes raw to standard output, its
// text escaped onto one line as every line's is.
void printNested(const char* fmt, va_list args) {
    char message[kLogLineBufferSize];
    const int n = std::vsnprintf(message, sizeof message, fmt, args);
    if (n <= 0) return;
    char line[kLogLineBufferSize];
    const size_t formatted = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;
    vxplat::escapeLogText(message, formatted, line, sizeof line);
    std::fputs(line, stdout);
}

}  // namespace

void setLogLevel(int level) { g_threshold.store(level); }
int getLogLevel() { return g_threshold.load(); }

void prepareLogger() {
    g_printer.get();
    g_listeners.get();
    g_hookLock.get();
    prepareLogOutputs();
}

void setThreadLogHook(const LogLineDelegate* hook) {
    CRecursiveMutex* lock = g_hookLock.get();
    if (lock == nullptr) return;
    CRecursiveMutexGuard guard(*lock);
    t_hook = hook;
}

int setLogPrinter(const LogLineDelegate& printer) {
    Printer* slot = g_printer.get();
    if (slot == nullptr) return -1;
    {
        CMutexGuard guard(slot->lock);
        slot->printer = printer;
    }
    waitForEarlierLines();
    return 0;
}

bool addLogListener(const LogLineDelegate& listener) {
    // On its way it builds the file and module state, so that they exist
    // before the timer manager (which adds a listener) and outlive it.
    prepareLogOutputs();
    Listeners* slot = g_listeners.get();
    if (slot == nullptr) return false;
    CMutexGuard guard(slot->lock);
    for (const LogLineDelegate& present : slot->list)
        if (present == listener) return false;
    slot->list.push_back(listener);
    return true;
}

bool removeLogListener(const LogLineDelegate& listener) {
    Listeners* slot = g_listeners.get();
    if (slot == nullptr) return false;
    {
        CMutexGuard guard(slot->lock);
        auto it = slot->list.begin();
        while (it != slot->list.end() && !(*it == listener)) ++it;
        if (it == slot->list.end()) return false;
        slot->list.erase(it);
    }
    waitForEarlierLines();
    return true;
}

void defaultLogPrinter(int /*level*/, const char* line) {
    vxplat::outputDebugString(line);
    std::fputs(line, stdout);
}

void dispatchLogLine(int level, const char* line) {
    Printer* const printerSlot = g_printer.get();
    const unsigned generation = printerSlot != nullptr ? printerSlot->lines.enter() : 0;
    ++t_dispatching;
    LogLineDelegate printer;
    if (printerSlot != nullptr) {
        CMutexGuard guard(printerSlot->lock);
        printer = printerSlot->printer;
    }
    if (printer.empty())
        defaultLogPrinter(level, line);
    else
        printer(line);

    // Called on a copy, so a listener may add or remove listeners; the change
    // takes effect with the next line.
    std::vector<LogLineDelegate> copy;
    if (Listeners* slot = g_listeners.get()) {
        CMutexGuard guard(slot->lock);
        copy = slot->list;
    }
    for (const LogLineDelegate& listener : copy) listener(line);

    LogLineDelegate hook;
    if (CRecursiveMutex* lock = g_hookLock.get()) {
        CRecursiveMutexGuard guard(*lock);
        if (t_hook != nullptr) hook = *t_hook;
    }
    if (!hook.empty()) hook(line);
    --t_dispatching;
    if (printerSlot != nullptr) printerSlot->lines.leave(generation);
}

int vlogPrint(int level, const char* module, const char* file, const char* function, int line,
              const char* version, const char* fmt, va_list args) {
    if (level > getLogLevel() || getLogMode() == 0) return 0;
    if (t_insideLogger) {
        if (fmt != nullptr && logModulePasses(module)) printNested(fmt, args);
        return 0;
    }
    if (!logModulePasses(module)) return 0;
    // The threshold may have changed meanwhile.
    if (level > getLogLevel() || getLogMode() == 0) return 0;
    t_insideLogger = true;
    if (version == nullptr || logVersionSuppressed()) version = "";
    char text[kLogLineBufferSize];
    LogTimeRecord record;
    const int length = formatLogLine(text, level, module, baseNameAfterBackslash(file), function, line,
                                     version, &record, fmt, args);
    dispatchLogLine(level, text);
    restoreConsoleColor();
    writeLogOutputs(module, text, length, record);
    t_insideLogger = false;
    return length;
}

int logPrint(int level, const char* module, const char* file, const char* function, int line,
             const char* version, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int length = vlogPrint(level, module, file, function, line, version, fmt, args);
    va_end(args);
    return length;
}

#define VX_LOG_SHORT(name, level)                                                    \
    int name(const char* fmt, ...) {                                                 \
        va_list args;                                                                \
        va_start(args, fmt);                                                         \
        const int length = vlogPrint(level, "Unknown", "Unknown", "", 0, "", fmt, args); \
        va_end(args);                                                                \
        return length;                                                               \
    }
VX_LOG_SHORT(logWarn, logLevelWarn)
VX_LOG_SHORT(logError, logLevelError)
VX_LOG_SHORT(logTrace, logLevelTrace)
VX_LOG_SHORT(logInfo, logLevelInfo)
#undef VX_LOG_SHORT

int logPrintDirect(int level, const char* module, const char* file, const char* function, int line,
                   const char* version, const char* fmt, ...) {
    if (level == logLevelDebug) level = logLevelTrace;
    if (level > getLogLevel() || getLogMode() == 0) return 0;
    char text[kLogLineBufferSize];
    va_list args;
    va_start(args, fmt);
    const int length = formatLogLine(text, level, module, baseNameAfterBackslash(file), function, line,
                                     version, nullptr, fmt, args);
    va_end(args);
    vxplat::outputDebugString(text);
    std::fputs(text, stdout);
    restoreConsoleColor();
    return length;
}

}  // namespace Infra
}  // namespace Vornex
