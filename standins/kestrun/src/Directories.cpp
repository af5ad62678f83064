/*
 * Builds directory paths as strings; nothing is created or checked on disk.
 */
#include "kestrun/Directories.h"

#include <QStandardPaths>

QString QGetUserConfDirPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/HalvexDesk");
}

QString QGetSolutionsDirPath() { return QStringLiteral("Solutions/"); }
