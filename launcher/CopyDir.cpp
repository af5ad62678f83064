/*
 * Moves a directory tree by copying it entry by entry, recursing into subdirectories, and removing
 * the source once the walk is complete. The first failure ends the walk, and each enclosing level
 * then stops and returns false as well.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Launcher.h"

namespace {

void warn(const QString& text) { qWarning("%s", qUtf8Printable(text)); }

QString withTrailingSeparator(const QString& path) {
    QString native = QDir::toNativeSeparators(path);
    if (!native.endsWith(QDir::separator())) native += QDir::separator();
    return native;
}

}  // namespace

bool copyDir(const QString& srcDir, const QString& strDstDir) {
    QDir source(srcDir);
    if (!source.exists()) {
        warn(QStringLiteral("srcDir is Empty"));
        return false;
    }
    // mkdir creates a single level, so the parent of strDstDir must exist already. In the
    // recursion it does, since the outer call has just made or found it.
    if (!QDir(strDstDir).exists() && !QDir().mkdir(strDstDir)) {
        warn(QStringLiteral("mkdir strDstDir failed"));
        return false;
    }

    const QString sourcePath = withTrailingSeparator(srcDir);
    const QString targetPath = withTrailingSeparator(strDstDir);
    const QFileInfoList entries = source.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Drives | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);

    bool complete = true;
    for (const QFileInfo& entry : entries) {
        const QString from = sourcePath + entry.fileName();
        const QString to = targetPath + entry.fileName();
        // Links take the file branch below, so a link to a directory is not walked into. What is
        // neither file, link nor directory is skipped without counting as a failure.
        if (!entry.isFile() && !entry.isSymLink()) {
            if (!entry.isDir()) continue;
            if (!copyDir(from, to)) {
                warn(QStringLiteral("copyDir ") + from + QStringLiteral(" to ") + to + QStringLiteral("failed"));
                complete = false;
                break;
            }
            continue;
        }
        // QFile::copy refuses to overwrite, so an existing target has to go first.
        if (QFile::exists(to) && !QFile::remove(to)) {
            warn(QStringLiteral("delete file ") + to + QStringLiteral("failed!"));
            complete = false;
            break;
        }
        if (!QFile::copy(from, to)) {
            warn(QStringLiteral("copy file ") + to + QStringLiteral("failed!"));
            complete = false;
            break;
        }
    }

    // After a failure the source is the only complete copy of the packet.
    if (complete) source.removeRecursively();
    return complete;
}
