#include "zrl/DPrintLog.h"

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

namespace zrl {
namespace {

const char* orEmpty(const char* text) { return text ? text : ""; }

std::string formatText(const char* format, va_list args) {
    if (!format) return std::string();
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

}  // namespace

DPrintLog& DPrintLog::instance() {
    // Never destroyed: messages may still arrive while static objects are
    // being torn down at process exit.
    static DPrintLog* logger = new DPrintLog;
    return *logger;
}

DPrintLog::DPrintLog() {
    if (const char* path = std::getenv("ZRL_LOG_FILE")) setLogFile(path);
}

DPrintLog::~DPrintLog() {
    if (file_) std::fclose(file_);
}

void DPrintLog::setLogFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_) std::fclose(file_);
    file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

int DPrintLog::Log(const char* file, int line, const char* function, const char* tag, int level,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);

    const std::string entry = "[L" + std::to_string(level) + "] " + orEmpty(tag) + " " + orEmpty(file) + ":" +
                              std::to_string(line) + " " + orEmpty(function) + ": " + text + "\n";
    std::lock_guard<std::mutex> guard(lock_);
    std::fputs(entry.c_str(), stderr);
    if (file_) {
        std::fputs(entry.c_str(), file_);
        std::fflush(file_);
    }
    return static_cast<int>(text.size());
}

}  // namespace zrl
