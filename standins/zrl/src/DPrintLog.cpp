/*
 * Formats each message into one complete line, then writes it to stderr, to the log file or to
 * both. The console choice is fixed when the single logger is built, whereas the file can be
 * changed later. One mutex guards the file pointer and the writes, so lines from different threads
 * do not mix.
 */
#include "zrl/DPrintLog.h"

#include "platform/log_text.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zrl {
namespace {

const char* orEmpty(const char* text) { return text ? text : ""; }

std::string formatText(const char* format, va_list args) {
    if (!format) return std::string();
    // The first pass only measures, and it uses up its argument list, so it works on a copy. For
    // "abc%d" with 42 it finds 5, and the buffer takes 6 for the ending zero.
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

// The name of the source file without its folders: a build tree's path says
// nothing to the reader of the line.
const char* baseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One line end however the text ends ("\n", "\r\n" or none).
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A line forwarded from another logger keeps that logger's header,
// "[hh:mm:ss LEVEL ...]": its level word.
std::string forwardedLevel(const std::string& text) {
    if (text.empty() || text[0] != '[') return std::string();
    const size_t close = text.find(']');
    const size_t space = text.find(' ');
    if (close == std::string::npos || space == std::string::npos || space > close) return std::string();
    // For "[12:00:01 warn net] x" the space is at 9 and the next one at 14, so the 4 characters
    // from 10 on are "warn". The search always finds an end, because the bracket lies after the
    // space.
    const size_t end = text.find_first_of(" ]", space + 1);
    return text.substr(space + 1, end - space - 1);
}

DPrintLog::Console consoleFrom(const char* setting) {
    if (setting && std::strcmp(setting, "problems") == 0) return DPrintLog::Console::problems;
    if (setting && std::strcmp(setting, "none") == 0) return DPrintLog::Console::none;
    // An unset or unknown value, including one in other letter case, shows everything.
    return DPrintLog::Console::all;
}

}  // namespace

bool DPrintLog::isProblem(int level, const std::string& text) {
    if (level >= kWarningLevel) return true;
    const std::string forwarded = forwardedLevel(text);
    return forwarded == "fatal" || forwarded == "error" || forwarded == "warn";
}

DPrintLog& DPrintLog::instance() {
    // Never destroyed: messages may still arrive while static objects are
    // being torn down at process exit.
    static DPrintLog* logger = new DPrintLog;
    return *logger;
}

DPrintLog::DPrintLog() : console_(consoleFrom(std::getenv("ZRL_CONSOLE"))) {
    if (const char* path = std::getenv("ZRL_LOG_FILE")) setLogFile(path);
}

DPrintLog::~DPrintLog() {
    if (file_) std::fclose(file_);
}

void DPrintLog::setLogFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_) std::fclose(file_);
    // If the file cannot be opened the pointer is null, and Log then skips the file.
    file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

int DPrintLog::Log(const char* file, int line, const char* function, const char* tag, int level,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);

    const std::string entry = "[L" + std::to_string(level) + "] " + orEmpty(tag) + " " + baseName(file) + ":" +
                              std::to_string(line) + " " + orEmpty(function) + ": " + vxplat::escapeLogText(withoutLineEnd(text)) + "\n";
    // Judged on the raw text, since the finished entry starts with its own "[L" header and would
    // hide a forwarded one.
    const bool shown = console_ == Console::all || (console_ == Console::problems && isProblem(level, text));
    std::lock_guard<std::mutex> guard(lock_);
    if (shown) std::fputs(entry.c_str(), stderr);
    if (file_) {
        std::fputs(entry.c_str(), file_);
        std::fflush(file_);
    }
    // Counts the text before trimming and escaping: "done" with a newline returns 5.
    return static_cast<int>(text.size());
}

}  // namespace zrl
