/*
 * Copies a directory tree over another in a way that can be undone. In mode 1 it saves each file
 * it replaces to a backup tree, records what it creates and stops at the first failure; in mode 2
 * it carries on past failures and reports them in the result. CopyDirParam carries the current
 * backup directory and the created paths through the recursion, and removeCreatedPaths later
 * deletes what was recorded.
 */
#include "SafeCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "UpgradeLog.h"

namespace {

QString withTrailingSeparator(const QString& path) {
    QString native = QDir::toNativeSeparators(path);
    if (!native.endsWith(QDir::separator())) native += QDir::separator();
    return native;
}

// Skip lets the walk go on but makes its result false; Stop ends it.
enum class Step { Next, Skip, Stop };

// True when a file (or link) lies anywhere below dir.
bool holdsFiles(const QString& dir) {
    QDirIterator walk(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return walk.hasNext();
}

// Replaces the file d by s; in mode 1 d is saved to backup first.
Step copyFile(const QString& s, const QString& d, const QString& backup, int mode, CopyDirParam* param) {
    // exists follows links and is false for a dangling one, so links are tested separately.
    if (QFileInfo::exists(d) || QFileInfo(d).isSymLink()) {
        // QFile::copy does not overwrite, so a file already at the backup path makes this fail,
        // and d is left untouched.
        if (mode == 1 && !QFile::copy(d, backup)) {
            upgradeWarning(QStringLiteral("copy file to ") + backup + QStringLiteral("failed!"));
            return Step::Stop;
        }
        if (!QFile::remove(d)) {
            upgradeWarning(QStringLiteral("delete file ") + d + QStringLiteral("failed!"));
            if (mode == 2) return Step::Skip;
            // In mode 1, if d is still there the fresh backup is redundant and is dropped; if d
            // has vanished, the backup is kept.
            if (QFileInfo::exists(d)) {
                QFile::remove(backup);
            } else {
                upgradeWarning(QStringLiteral("File ") + d + QStringLiteral(" is remove failed, but not exists"));
            }
            return Step::Stop;
        }
    }
    if (!QFile::copy(s, d)) {
        upgradeWarning(QStringLiteral("copy file ") + d + QStringLiteral("failed!"));
        return mode == 2 ? Step::Skip : Step::Stop;
    }
    // Replaced files are recorded as well as new ones, but only after the copy has succeeded.
    if (mode == 1) param->createdPaths.append(d);
    return Step::Next;
}

}  // namespace

bool copyDirSafety(const QString& source, const QString& destination, int mode, CopyDirParam* param) {
    if (!QDir(source).exists()) {
        upgradeWarning(QStringLiteral("srcDir is Empty"));
        return false;
    }
    if (mode == 1 && (!param || param->strBackupDir.isEmpty())) {
        upgradeWarning(QStringLiteral("copy safety need pCopyDirParam and pCopyDirParam->strBackupDir can't be empty"));
        return false;
    }
    const QString src = withTrailingSeparator(source);
    const QString dst = withTrailingSeparator(destination);
    if (!QDir(dst).exists()) {
        if (!QDir().mkpath(dst)) {
            upgradeWarning(QStringLiteral("mkpath ") + dst + QStringLiteral("failed"));
            return false;
        }
        // Recorded before anything inside it, an order that removeCreatedPaths relies on.
        if (mode == 1) param->createdPaths.append(dst);
    }
    QString bak;
    if (mode == 1) {
        bak = withTrailingSeparator(param->strBackupDir);
        if (!QDir(bak).exists() && !QDir().mkpath(bak)) {
            upgradeWarning(QStringLiteral("mkpath ") + bak + QStringLiteral("failed"));
            return false;
        }
    }

    const QFileInfoList entries = QDir(source).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Drives | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    bool ok = true;
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString s = src + name;
        const QString d = dst + name;
        // Links are tested before directories, so a linked directory is not walked into.
        if (entry.isFile() || entry.isSymLink()) {
            const Step step = copyFile(s, d, bak + name, mode, param);
            if (step == Step::Stop) {
                param->strBackupDir = bak;
                return false;
            }
            if (step == Step::Skip) ok = false;
        } else if (entry.isDir()) {
            // The backup mirrors every directory the install entered, also
            // those it created and the rollback removed; a restore brings
            // back only directories that hold saved files.
            if (mode == 2 && !holdsFiles(s)) continue;
            // The nested call reads its backup directory from param. For bak "B/" and name "x" it
            // becomes "B/x", and it is set back to "B/" once this level ends.
            if (mode == 1) param->strBackupDir = bak + name;
            if (!copyDirSafety(s, d, mode, param)) {
                upgradeWarning(QStringLiteral("copyDir ") + s + QStringLiteral(" to ") + d + QStringLiteral("failed"));
                if (mode == 1) {
                    param->strBackupDir = bak;
                    return false;
                }
                // The remaining entries are still tried, so one bad subdirectory does not hold up
                // the others.
                ok = false;
            }
        }
    }
    if (mode == 1) param->strBackupDir = bak;
    return ok;
}

void removeCreatedPaths(const QVector<QString>& createdPaths) {
    // Goes backwards so that contents go before their directory: "d/", "d/a" is undone as "d/a",
    // then "d/".
    for (auto it = createdPaths.crbegin(); it != createdPaths.crend(); ++it) {
        const QFileInfo info(*it);
        // A link to a directory is removed as a link, leaving its target's contents alone.
        if (info.isDir() && !info.isSymLink()) {
            QDir(*it).removeRecursively();
        } else {
            QFile::remove(*it);
        }
    }
}
