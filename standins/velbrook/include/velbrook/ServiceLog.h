#pragma once
#include <QFile>
#include <QMutex>
#include <QString>

namespace velbrook {

// The service library's own log: every line goes to stderr, prefixed
// "velbrook: ", and to the log file while one is open.
class ServiceLog {
public:
    bool open(const QString& path);
    void close();
    void write(const QString& line);

private:
    QMutex lock_;
    QFile file_;
};

// The log used before a manager has opened its file (stderr only).
ServiceLog& processLog();

}  // namespace velbrook
