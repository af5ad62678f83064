#include <QApplication>
#include <QDir>
#include <QMessageLogger>

#include "DaemonMain.h"
#include "HalvexDeskDaemon.h"
#include "QuitSignals.h"
#include "platform/OsInfo.h"

int daemonMain(int argc, char** argv) {
    // The window is never shown, so a machine without a display is served by
    // the offscreen platform; a platform named by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !platform::displayAvailable())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    // The window only owns the services; it is never shown.
    HalvexDeskDaemon window(nullptr);
    // SIGTERM and SIGINT release the services as SgnQuit does; exit code 0.
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::received, &window, &HalvexDeskDaemon::HandleQuit);
    if (!window.startServices()) {
        QMessageLogger().warning("start daemon service failed!");
        return -1;
    }
    return QApplication::exec();
}
