#include <QCoreApplication>
#include <QDir>

#include "Launcher.h"
#include "kestrun/Directories.h"

bool setLibrarySearchPath() {
    // Built as the Windows build does: entry, ";", old value. On Linux the
    // variable is not used for loading libraries.
    const QByteArray entry =
        (QCoreApplication::applicationDirPath() + QDir::separator() + QGetSolutionsDirPath()).toLocal8Bit();
    const QByteArray value = entry + ';' + qgetenv("PATH");
    return qputenv("PATH", value);
}
