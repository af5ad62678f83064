#include <QApplication>
#include <QDir>
#include <QMessageLogger>

#include "DaemonMain.h"
#include "HalvexDeskDaemon.h"

int daemonMain(int argc, char** argv) {
    QApplication app(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    // The window only owns the services; it is never shown.
    HalvexDeskDaemon window(nullptr);
    if (!window.startServices()) {
        QMessageLogger().warning("start daemon service failed!");
        return -1;
    }
    return QApplication::exec();
}
