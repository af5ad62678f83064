/*
 * Writes each line to stderr and, if open, a file, under one mutex so that lines from several
 * threads stay whole. After a failed open, writing continues on stderr alone.
 */
#include "velbrook/ServiceLog.h"

#include <QMutexLocker>

#include <cstdio>

namespace velbrook {

bool ServiceLog::open(const QString& path) {
    QMutexLocker guard(&lock_);
    if (file_.isOpen()) file_.close();
    file_.setFileName(path);
    return file_.open(QIODevice::Append | QIODevice::Text);
}

void ServiceLog::close() {
    QMutexLocker guard(&lock_);
    file_.close();
}

void ServiceLog::write(const QString& line) {
    const QByteArray text = QStringLiteral("velbrook: %1\n").arg(line).toUtf8();
    QMutexLocker guard(&lock_);
    std::fputs(text.constData(), stderr);
    std::fflush(stderr);
    if (file_.isOpen()) {
        file_.write(text);
        file_.flush();
    }
}

ServiceLog& processLog() {
    // Never destroyed, so it stays usable during static teardown.
    static ServiceLog* log = new ServiceLog;
    return *log;
}

}  // namespace velbrook
