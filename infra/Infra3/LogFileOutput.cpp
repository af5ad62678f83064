// The log file: one file named by the prefix, or rolling files
// prefix_YYYY-MM-DD_N (prefix_YYYY-MM-DD-hh-mm-ss_N with the time in names)
// in the log directory, started anew at the size limit and, with daily
// rolling, when the date changes; the oldest beyond the maximum number is
// removed. All of it runs under the file lock.
#include "Infra3/LogOutput.h"

#include "Infra3/ExitReleased.h"
#include "Infra3/File.h"
#include "Infra3/FileFind.h"
#include "Infra3/Mutex.h"
#include "Infra3/Time.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Vornex {
namespace Infra {

namespace {

struct FileDate {
    int year = 0, month = 0, day = 0;
};

struct LogFileState {
    CMutex lock;
    LogOutputSettings settings;
    FILE* stream = nullptr;
    int size = 0;
    bool dated = false;
    FileDate date;  // of the line that opened the current file, or its modification date

    ~LogFileState() { closeStream(); }
    void closeStream() {
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
        size = 0;
        dated = false;
    }
};

TExitReleased<LogFileState> g_logFile;
// Set while the thread writes the file: a line the file system logs on the
// way is not written into the file being changed.
thread_local bool t_inFileOutput = false;

struct FileOutputMark {
    FileOutputMark() { t_inFileOutput = true; }
    ~FileOutputMark() { t_inFileOutput = false; }
};
// The prefix is set and the output is not off: only then is the lock taken per line.
std::atomic<bool> g_fileActive{false};

FILE* openLogFile(const std::string& path, const char* mode) {
    // Close-on-exec, and readable by the owner only.
    const std::string withFlags = std::string(mode) + "e";
    return getFileSystem(path.c_str())->fopen(path.c_str(), withFlags.c_str());
}

bool statFile(const char* path, struct stat& st) { return ::stat(path, &st) == 0; }

// The part of a directory path that a file name follows.
std::string directoryWithSlash(const std::string& directory) {
    if (directory.empty()) return "./";
    const char last = directory.back();
    return last == '/' || last == '\\' ? directory : directory + "/";
}

// Every path of the log directory that contains the prefix; false when the
// directory cannot be searched.
template <class Visit>
bool forEachLogPath(const LogOutputSettings& settings, Visit visit) {
    CFileFind find;
    const std::string pattern = directoryWithSlash(settings.directory) + "*";
    if (!find.findFirst(pattern.c_str())) return false;
    do {
        if (find.isDirectory()) continue;
        const char* path = find.filePath();
        const char* at = std::strstr(path, settings.pathPrefix.c_str());
        if (at != nullptr) visit(path, at + settings.pathPrefix.size());
    } while (find.findNext());
    return true;
}

// The newest (or oldest) matching file and their number; false, with a
// line on standard output, when the directory cannot be searched.
bool findLogFile(const LogOutputSettings& settings, bool newest, std::string& found, int& count) {
    found.clear();
    count = 0;
    time_t kept = 0;
    const bool searched = forEachLogPath(settings, [&](const char* path, const char*) {
        ++count;
        struct stat st;
        if (!statFile(path, st)) return;
        // The first one kept wins ties.
        if (found.empty() || (newest ? st.st_mtime > kept : st.st_mtime < kept)) {
            found = path;
            kept = st.st_mtime;
        }
    });
    if (!searched) std::printf("[%s:%d]no such logpath\n", __FILE__, __LINE__);
    return searched;
}

// prefix + "_YYYY-MM-DD_N" (or with the time): N one above the highest
// index of the files of the same date (and time), 0 for the first.
std::string makeLogFileName(const LogOutputSettings& settings, const LogTimeRecord& record) {
    int highest = -1;
    const bool searched = forEachLogPath(settings, [&](const char*, const char* suffix) {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, index = 0;
        if (settings.timeInFileNames) {
            if (std::sscanf(suffix, "_%04d-%02d-%02d-%02d-%02d-%02d_%d", &y, &mo, &d, &h, &mi, &s, &index) != 7) return;
            if (h != record.hour || mi != record.minute || s != record.second) return;
        } else if (std::sscanf(suffix, "_%04d-%02d-%02d_%d", &y, &mo, &d, &index) != 4) {
            return;
        }
        if (y == record.year && mo == record.month && d == record.day && index > highest) highest = index;
    });
    if (!searched) std::printf("[%s:%d]no such logpath\n", __FILE__, __LINE__);
    char suffix[64];
    if (settings.timeInFileNames) {
        std::snprintf(suffix, sizeof suffix, "_%04d-%02d-%02d-%02d-%02d-%02d_%d", record.year, record.month,
                      record.day, record.hour, record.minute, record.second, highest + 1);
    } else {
        std::snprintf(suffix, sizeof suffix, "_%04d-%02d-%02d_%d", record.year, record.month, record.day,
                      highest + 1);
    }
    suffix[31] = '\0';
    return settings.pathPrefix + suffix;
}

// One file removed, the oldest, when there are more than the maximum.
void pruneLogFiles(const LogOutputSettings& settings) {
    if (settings.maxFiles <= 0) return;
    std::string oldest;
    int count = 0;
    if (findLogFile(settings, false, oldest, count) && count > settings.maxFiles && !oldest.empty())
        removeFile(oldest.c_str());
}

void writeLine(LogFileState& state, const char* line, int length) {
    std::fwrite(line, 1, static_cast<size_t>(length), state.stream);
    state.size += length;
    std::fflush(state.stream);
}

int appendSingle(LogFileState& state, const char* line, int length) {
    const LogOutputSettings& settings = state.settings;
    if (state.stream == nullptr) {
        state.stream = openLogFile(settings.pathPrefix, "a+");
        struct stat st;
        if (state.stream == nullptr || !statFile(settings.pathPrefix.c_str(), st)) {
            std::printf("[%s:%d] open log file failed, errno: %d\n", __FILE__, __LINE__, errno);
            state.closeStream();
            return -1;
        }
        state.size = static_cast<int>(st.st_size);
    }
    if (settings.sizeLimit > 0 && state.size >= settings.sizeLimit) {
        state.closeStream();
        state.stream = openLogFile(settings.pathPrefix, "w+");
        if (state.stream == nullptr) {
            std::printf("[%s:%d] fopen failed, errno:%d\n", __FILE__, __LINE__, errno);
            return -1;
        }
    }
    writeLine(state, line, length);
    return 0;
}

// Opens the newest file of the directory, when there is one.
int reopenNewest(LogFileState& state) {
    std::string newest;
    int count = 0;
    if (!findLogFile(state.settings, true, newest, count)) return -1;
    if (newest.empty()) return 0;
    state.stream = openLogFile(newest, "a+");
    if (state.stream == nullptr) {
        std::printf("[%s:%d]fopen faild,errno:%d, errmesg:%s\n", __FILE__, __LINE__, errno, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (statFile(newest.c_str(), st)) {
        const CTime modified(static_cast<uint64_t>(st.st_mtime), true);
        state.date = FileDate{modified.year, modified.month, modified.day};
        state.dated = true;
        state.size = static_cast<int>(st.st_size);
    }
    return 0;
}

int appendRolling(LogFileState& state, const char* line, int length, const LogTimeRecord& record) {
    const LogOutputSettings& settings = state.settings;
    if (state.stream == nullptr && reopenNewest(state) != 0) return -1;
    const bool full = settings.sizeLimit > 0 && state.size >= settings.sizeLimit;
    const bool newDay = settings.dailyRolling && state.dated &&
                        (record.year != state.date.year || record.month != state.date.month ||
                         record.day != state.date.day);
    if (state.stream == nullptr || full || newDay) {
        state.closeStream();
        const std::string name = makeLogFileName(settings, record);
        state.stream = openLogFile(name, "w+");
        if (state.stream == nullptr) {
            std::printf("[%s:%d] fopen failed, errno:%d\n", __FILE__, __LINE__, errno);
            return -1;
        }
        state.date = FileDate{record.year, record.month, record.day};
        state.dated = true;
        pruneLogFiles(settings);
    }
    writeLine(state, line, length);
    return 0;
}

}  // namespace

void setLogOutputSettings(const LogOutputSettings& settings) {
    LogFileState* state = g_logFile.get();
    if (state == nullptr) return;
    CMutexGuard guard(state->lock);
    state->closeStream();
    state->settings = settings;
    g_fileActive.store(!settings.pathPrefix.empty() && !settings.fileOutputOff);
    logdetail::setLogSwitches(settings.versionSuppressed, settings.moduleFilterOn, settings.moduleAccountingOn);
}

LogOutputSettings getLogOutputSettings() {
    LogFileState* state = g_logFile.get();
    if (state == nullptr) return LogOutputSettings();
    CMutexGuard guard(state->lock);
    return state->settings;
}

int appendLogFile(const char* line, int length) {
    LogFileState* state = g_logFile.get();
    if (state == nullptr || line == nullptr || length < 0) return 0;
    CMutexGuard guard(state->lock);
    if (state->settings.pathPrefix.empty() || t_inFileOutput) return 0;
    FileOutputMark mark;
    return appendSingle(*state, line, length);
}

int appendRollingLogFile(const char* line, int length, const LogTimeRecord& record) {
    LogFileState* state = g_logFile.get();
    if (state == nullptr || line == nullptr || length < 0) return 0;
    CMutexGuard guard(state->lock);
    if (state->settings.pathPrefix.empty() || t_inFileOutput) return 0;
    FileOutputMark mark;
    return appendRolling(*state, line, length, record);
}

void writeLogOutputs(const char* module, const char* line, int length, const LogTimeRecord& record) {
    if (g_fileActive.load() && !t_inFileOutput) {
        LogFileState* state = g_logFile.get();
        if (state != nullptr) {
            CMutexGuard guard(state->lock);
            FileOutputMark mark;
            if (!state->settings.pathPrefix.empty() && !state->settings.fileOutputOff) {
                if (state->settings.singleFile)
                    appendSingle(*state, line, length);
                else
                    appendRolling(*state, line, length, record);
            }
        }
    }
    if (logdetail::accountingOn()) countLogModuleBytes(module, length);
}

void prepareLogOutputs() {
    g_logFile.get();
    logdetail::prepareLogModules();
}

}  // namespace Infra
}  // namespace Vornex
