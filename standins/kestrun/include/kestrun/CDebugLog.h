#pragma once
#include <QFile>
#include <QMutex>

// The makers' debug log. Init opens "debug.log" in the user configuration
// directory and notes the opening; UnInit notes the closing and closes it.
class CDebugLog {
public:
    static CDebugLog& Instance();

    // 0 when the log is open, -1 when the file could not be opened.
    int Init();
    // 0; closing a log that is not open does nothing.
    int UnInit();

    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

private:
    CDebugLog() = default;
    void writeLine(const QString& text);

    QMutex lock_;
    QFile file_;
};
