/*
 * Runs the launcher from start to exit: it checks for a display, creates the application, switches
 * on logging if configured, extends the search path, and runs the plug-in. The plug-in's result
 * then selects a restart, a hand-over to the upgrader or one more run. The same QPluginLoader
 * serves both runs and is unloaded between them.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPluginLoader>
#include <QProcess>
#include <QSettings>

#include "CTevoApplication.h"
#include "Launcher.h"
#include "kestrun/CDebugLog.h"
#include "kestrun/Directories.h"
#include "platform/OsInfo.h"

#include <cstdio>

namespace {

// Logging is on when "SystemConfig.ini" says NormalConfig/OpenPlateLog=1.
bool loggingSwitchedOn() {
    const QString file = QGetUserConfDirPath() + QStringLiteral("/") + QStringLiteral("SystemConfig.ini");
    if (!QFileInfo::exists(file)) return false;
    const QSettings settings(file, QSettings::IniFormat);
    const QString key = QStringLiteral("NormalConfig/OpenPlateLog");
    // A missing file, a missing key or another value all leave logging off.
    return settings.contains(key) && settings.value(key).toInt() == 1;
}

void restart(const QString& program) {
    // The new process is detached, so it lives on after this one exits.
    if (!QProcess::startDetached(program, QStringList())) {
        qWarning("%s", qUtf8Printable(QStringLiteral("restart ") + program + QStringLiteral(" failed!")));
    }
}

}  // namespace

int launcherMain(int argc, char** argv) {
    // The plug-in's windows need a display; Qt itself would abort without one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !platform::displayAvailable()) {
        std::fprintf(stderr,
                     "Halvex Desk needs a display: set DISPLAY or WAYLAND_DISPLAY, or run it with "
                     "QT_QPA_PLATFORM=offscreen\n");
        return -1;
    }
    // Qt reads these attributes while the application object is being constructed, so they must be
    // set before it.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL);
    CTevoApplication app(argc, argv);
    // Still relative to the directory the process was started in.
    app.setWindowIcon(QIcon(QStringLiteral("./app.ico")));
    // From here on, relative paths resolve beside the executable instead of the caller's
    // directory.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    const bool logging = loggingSwitchedOn();
    if (logging) {
        CDebugLog::Instance().Init();
        // The replaced handler is kept because messageHandler forwards to it.
        previousMessageHandler = qInstallMessageHandler(messageHandler);
    }

    if (!setLibrarySearchPath()) {
        qWarning("%s", qUtf8Printable(QCoreApplication::translate("main", "Set library search path failed!")));
        return -1;
    }

    LaunchOptions options;
    parseCommandLine(&options);

    QPluginLoader loader;
    int result = runPlugin(&loader, options.crash);
    switch (result) {
        case 1:
            // Started while this process still holds the plug-in.
            restart(QCoreApplication::applicationFilePath());
            break;
        case 2:
            // Unlike a restart, the hand-over begins only after the plug-in has been asked to
            // unload.
            loader.unload();
            handOverToUpgrader();
            break;
        case 3:
            loader.unload();
            // The second run gets no crash word. Its result replaces the first, and another 3 is
            // not repeated but becomes the exit code.
            result = runPlugin(&loader, QString());
            if (result == 1) {
                restart(QString::fromLocal8Bit(platform::moduleFileName().c_str()));
            } else if (result == 2) {
                loader.unload();
                handOverToUpgrader();
            }
            break;
        default:
            break;
    }

    // Covers the paths that have not unloaded yet; after an earlier unload this call has nothing
    // left to release.
    loader.unload();
    if (logging) CDebugLog::Instance().UnInit();
    return result;
}
