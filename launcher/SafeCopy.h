#pragma once
#include <QString>
#include <QVector>

// What accompanies a copy with backup (mode 1).
struct CopyDirParam {
    QString strBackupDir;          // backup directory of the level being copied
    QVector<QString> createdPaths;  // directories and files the copy created, in order
};

// Copies the tree source over destination.
// Mode 1 (install): every file it replaces is first copied to the backup
// directory (mirroring the relative paths), every directory and file it
// creates or replaces is recorded in param->createdPaths, and the walk stops
// at the first error. Mode 2 (restore, param unused): errors are logged and
// skipped, and the result is false when any entry failed.
bool copyDirSafety(const QString& source, const QString& destination, int mode, CopyDirParam* param);

// Undoes a failed mode-1 copy: removes the created paths from the last to
// the first (a directory with everything in it).
void removeCreatedPaths(const QVector<QString>& createdPaths);
