#pragma once
// Collects the library's log lines through nolt_attach_print for as long
// as the collector lives (one at a time).
#include <functional>
#include <string>
#include <vector>

namespace nolttest {

struct LogLine {
    int level;
    std::string module;
    std::string file;
    std::string function;
    int line;
    std::string revision;
    std::string text;
};

class LogCollector {
public:
    LogCollector();
    ~LogCollector();
    LogCollector(const LogCollector &) = delete;
    LogCollector &operator=(const LogCollector &) = delete;

    std::vector<LogLine> lines() const;
    void clear();
    // Lines of this level whose text equals / contains the given text.
    size_t countExact(int level, const std::string &text) const;
    bool has(int level, const std::string &part) const;
    bool hasAny(const std::string &part) const;
    // Runs `step` once, on the logging thread, right after the first line
    // that contains `part` (tests put another thread's move there).
    void onceAfter(const std::string &part, std::function<void()> step);
};

}  // namespace nolttest
