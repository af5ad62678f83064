#pragma once
// The process-wide logger. Every line is appended to the log file when one
// is configured, and goes to stderr as the console setting says. Both come
// from the environment when the logger is first used: ZRL_LOG_FILE names
// the file (or setLogFile does later); ZRL_CONSOLE is "all" (the default),
// "problems" (warnings and errors only) or "none".

#include <cstdio>
#include <mutex>
#include <string>

namespace zrl {

class DPrintLog {
public:
    // What goes to stderr (ZRL_CONSOLE).
    enum class Console { all, problems, none };
    // Levels from here up are warnings (5) and errors (6).
    static constexpr int kWarningLevel = 5;

    static DPrintLog& instance();

    // Writes one line "[L<level>] <tag> <file>:<line> <function>: <text>",
    // the text formatted printf-style from format and the further arguments,
    // the file without its folders, one line end however the text ends;
    // every other control character of the text escaped
    // (vxplat::escapeLogText), so what a peer sent cannot start a line.
    // Returns the number of characters of the text.
    int Log(const char* file, int line, const char* function, const char* tag, int level,
            const char* format, ...) __attribute__((format(printf, 7, 8)));

    // Closes the current file and appends to `path` from now on (empty: none).
    void setLogFile(const std::string& path);

    // A warning or an error: a level from kWarningLevel up, or a text
    // forwarded from another logger whose header ("[hh:mm:ss LEVEL ...]")
    // says fatal, error or warn.
    static bool isProblem(int level, const std::string& text);

    DPrintLog(const DPrintLog&) = delete;
    DPrintLog& operator=(const DPrintLog&) = delete;

private:
    DPrintLog();
    ~DPrintLog();

    const Console console_;
    std::mutex lock_;
    FILE* file_ = nullptr;
};

}  // namespace zrl
