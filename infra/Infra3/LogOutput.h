// The logger's further outputs and switches, which nothing in the library
// turns on: the log file (one file, or files rolled by size and by day and
// pruned to a number), the filter by module, the per-module byte count, the
// version left out of headers, the header's other parts and a per-thread
// hook. With the settings untouched no file is written, every module passes
// and every header has its one plain form.
//
//   LogOutputSettings s;
//   s.directory = "/var/log/app/";  s.pathPrefix = "/var/log/app/pellix";
//   s.sizeLimit = 1 << 20;  s.maxFiles = 8;  s.dailyRolling = true;
//   setLogOutputSettings(s);   // lines now also go to pellix_2025-10-24_0, ...
#pragma once

#include "Infra3/LogLine.h"
#include "Utils/Delegate.h"

#include <cstdint>
#include <string>

namespace Vornex {
namespace Infra {

struct LogOutputSettings {
    // The file, or the start of the rolling files' paths; empty: no file.
    std::string pathPrefix;
    // Where the rolling files are looked for, numbered and pruned.
    std::string directory;
    int sizeLimit = 0;        // bytes; a file that reached it is replaced; 0: none
    bool singleFile = false;  // the prefix is the file (emptied at the limit)
    bool dailyRolling = false;     // a new file when the line's date differs from the file's
    bool timeInFileNames = false;  // names carry the time of day too
    int maxFiles = 0;              // the oldest is removed beyond it; 0: no pruning
    bool fileOutputOff = false;
    bool versionSuppressed = false;  // no version in any header
    bool moduleFilterOn = false;     // with log mode 1: logModuleFilter decides
    bool moduleAccountingOn = false; // logModuleBytes counts each line
};

// Switches of the line header, all off at first. Off, a header reads
// [hh:mm:ss level module thread file:line]; each "no" switch leaves its part
// out (no time leaves one blank), the "with" switches add the date
// (YYYY-MM-DDT before the time), milliseconds (hh:mm:ss.mmm) or the
// function (its name after the last ':', after the line); tagged writes
// [|T: time L:level|[module] [ver:version] tid:id F:file|l:line|f:function|m:].
struct LogHeaderSwitches {
    bool noTime = false, noColour = false, noModule = false, noLevel = false, noThreadId = false,
         noVersion = false, withFunction = false, noFile = false, noLine = false, withDate = false,
         withMilliseconds = false, tagged = false;
};
void setLogHeaderSwitches(const LogHeaderSwitches& switches);
LogHeaderSwitches getLogHeaderSwitches();

// The calling thread's hook: after the printer and the listeners, each line
// the thread logs goes to *hook too. Null removes it. The caller keeps the
// delegate alive while it is set.
void setThreadLogHook(const Utils::TDelegate<void(const char*)>* hook);

// Replaces the settings and closes the file; the next line opens or finds
// the file the new settings name.
void setLogOutputSettings(const LogOutputSettings& settings);
LogOutputSettings getLogOutputSettings();

// Log mode: 0 drops every message, 1 filters by module (when the filter is
// on), 2 (the initial mode) lets every module pass.
void setLogMode(int mode);
int getLogMode();

// logModuleFilter: a module listed there passes only while its flag is set;
// modules not listed pass.
void setLogModuleEnabled(const char* module, bool enabled);
bool logModulePasses(const char* module);

// logModuleBytes: the bytes logged per module, saturating at 4294967295;
// an empty or null module is not counted.
void countLogModuleBytes(const char* module, int length);
uint64_t logModuleByteCount(const char* module);

// One line into the file the settings name: the single file, or the
// rolling files (the record's date names a new file and decides daily
// rolling). 0, or -1 with a line on standard output when a file cannot be
// searched or opened; nothing happens while the prefix is empty.
int appendLogFile(const char* line, int length);
int appendRollingLogFile(const char* line, int length, const LogTimeRecord& record);

// What the logger does per line: the file output unless it is off, and the
// byte count when accounting is on.
void writeLogOutputs(const char* module, const char* line, int length, const LogTimeRecord& record);
bool logVersionSuppressed();

// Builds the file and module state; the logger's prepareLogger calls it.
void prepareLogOutputs();

namespace logdetail {
// The switches of the settings that every line reads (setLogOutputSettings).
void setLogSwitches(bool versionSuppressed, bool moduleFilterOn, bool moduleAccountingOn);
void prepareLogModules();
bool accountingOn();
}  // namespace logdetail

}  // namespace Infra
}  // namespace Vornex
