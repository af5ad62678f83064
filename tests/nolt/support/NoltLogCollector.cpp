/*
 * Gathers log lines from whichever thread logs them into one process-wide list, since the print
 * callback gets no object pointer to reach a collector by. One mutex guards the list and the
 * pending watch, and the queries scan or copy under it. Lines outlast a collector until the next
 * one is built, which empties the list before attaching.
 */
#include "NoltLogCollector.h"

#include <stdarg.h>

#include <mutex>
#include <utility>

#include "nolt/nolt.h"

namespace nolttest {
namespace {

std::mutex g_lock;
std::vector<LogLine> g_lines;
std::string g_watchFor;
std::function<void()> g_watchStep;

void collect(int level, const char *module, const char *file, const char *function, int line, const char *revision,
             const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *text = va_arg(args, const char *);  // the format is always "%s"
    va_end(args);
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_lines.push_back({level, module, file, function, line, revision, std::string(format) == "%s" ? text : "?"});
        // Moving the step out under the lock makes it fire once: a second matching line finds an
        // empty function.
        if (g_watchStep && g_lines.back().text.find(g_watchFor) != std::string::npos) step = std::exchange(g_watchStep, {});
    }
    // Runs after the lock is released, because a step that logs or queries the collector would
    // otherwise deadlock on the non-recursive mutex.
    if (step) step();
}

}  // namespace

LogCollector::LogCollector() {
    clear();
    nolt_attach_print(collect);
}

LogCollector::~LogCollector() {
    nolt_attach_print(nullptr);
    // Drops a step that never fired, along with whatever it captured.
    onceAfter({}, {});
}

std::vector<LogLine> LogCollector::lines() const {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_lines;
}

void LogCollector::onceAfter(const std::string &part, std::function<void()> step) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_watchFor = part;
    g_watchStep = std::move(step);
}

void LogCollector::clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    // A pending watch stays armed.
    g_lines.clear();
}

size_t LogCollector::countExact(int level, const std::string &text) const {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t n = 0;
    for (const LogLine &l : g_lines) n += (l.level == level && l.text == text) ? 1 : 0;
    return n;
}

bool LogCollector::has(int level, const std::string &part) const {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const LogLine &l : g_lines) {
        if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
}

bool LogCollector::hasAny(const std::string &part) const {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const LogLine &l : g_lines) {
        if (l.text.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace nolttest
