#pragma once
// The process-wide logger. Every line goes to stderr and, when a log file is
// configured, is appended to that file too. The file comes from the
// environment variable ZRL_LOG_FILE when the logger is first used, or from
// setLogFile.

#include <cstdio>
#include <mutex>
#include <string>

namespace zrl {

class DPrintLog {
public:
    static DPrintLog& instance();

    // Writes one line "[L<level>] <tag> <file>:<line> <function>: <text>",
    // the text formatted printf-style from format and the further arguments.
    // Returns the number of characters of the text.
    int Log(const char* file, int line, const char* function, const char* tag, int level,
            const char* format, ...) __attribute__((format(printf, 7, 8)));

    // Closes the current file and appends to `path` from now on (empty: none).
    void setLogFile(const std::string& path);

    DPrintLog(const DPrintLog&) = delete;
    DPrintLog& operator=(const DPrintLog&) = delete;

private:
    DPrintLog();
    ~DPrintLog();

    std::mutex lock_;
    FILE* file_ = nullptr;
};

}  // namespace zrl
