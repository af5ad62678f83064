/*
 * Appends time-stamped lines with the process id to a log file. One mutex covers opening, writing
 * and closing, and repeated Init or UnInit calls return 0 without another line.
 */
#include "kestrun/CDebugLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMutexLocker>

#include "kestrun/Directories.h"

CDebugLog& CDebugLog::Instance() {
    // Never destroyed: the log may be written while statics are torn down.
    static CDebugLog* log = new CDebugLog;
    return *log;
}

int CDebugLog::Init() {
    QMutexLocker guard(&lock_);
    if (file_.isOpen()) return 0;
    const QString dir = QGetUserConfDirPath();
    QDir().mkpath(dir);
    file_.setFileName(dir + QStringLiteral("/debug.log"));
    if (!file_.open(QIODevice::Append | QIODevice::Text)) return -1;
    writeLine(QStringLiteral("debug log opened"));
    return 0;
}

int CDebugLog::UnInit() {
    QMutexLocker guard(&lock_);
    if (!file_.isOpen()) return 0;
    writeLine(QStringLiteral("debug log closed"));
    file_.close();
    return 0;
}

// The caller must hold lock_, as Init and UnInit do; locking again here would deadlock, since the
// mutex is not recursive.
void CDebugLog::writeLine(const QString& text) {
    const QString line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral(" pid ") +
                         QString::number(QCoreApplication::applicationPid()) + QLatin1Char(' ') + text +
                         QLatin1Char('\n');
    file_.write(line.toUtf8());
    file_.flush();
}
