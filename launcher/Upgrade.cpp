/*
 * Sets up the upgrade worker thread and starts the separate upgrade program. The setters store the
 * paths, module lists, time-outs and job number; run then carries out the one job chosen by mode
 * and reports its result by signal. The setters take no lock, so they belong before the thread is
 * started.
 */
#include "Upgrade.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

CUpgrade::CUpgrade() : QThread(nullptr) {
    // Needed for queued delivery of the signals to other threads.
    qRegisterMetaType<UpgradeOpError>("UpgradeOpError");
    qRegisterMetaType<QVector<ModuleVersion>>("QVector<ModuleVersion>");

    setAppDir(QCoreApplication::applicationDirPath());
}

void CUpgrade::setAppDir(const QString& dir) {
    appDir = dir;
    sevenZipPath = appDir + QDir::separator() + QStringLiteral("7z.exe");
    clusterCfgPath = appDir + QDir::separator() + QStringLiteral("Conf/System/UpgradeServerCluster.xml");
    // Resets the temporary directory as well, so a custom setTmpDir has to come after this call.
    setTmpDir(appDir + QDir::separator() + QStringLiteral("Tmp"));
}

void CUpgrade::setSeams(const UpgradeSeams& replaced) { seams = replaced; }

void CUpgrade::run() {
    switch (mode) {
        case 1: {
            QVector<ModuleVersion> needUpgrade, serverModules;
            const UpgradeOpError result = queryModuleVersions(localModules, needUpgrade, serverModules);
            emit signalGetUpdateModuleVersionFinish(result, needUpgrade, serverModules);
            break;
        }
        case 2: emit signalGetUpgradePacketStatus(downloadUpgradePackets(downloadModules), true, 100); break;
        case 3: emit signalUpgradeFinish(installUpgrade()); break;
        // Any other mode ends the thread without a signal.
        default: break;
    }
}

CUpgrade::~CUpgrade() { abortRequested = true; }

void CUpgrade::setLocalModules(const QVector<ModuleVersion>& modules, const QString& clientUuid) {
    localModules = modules;
    uuid = clientUuid;
}

void CUpgrade::setDownloadModules(const QVector<ModuleVersion>& modules) { downloadModules = modules; }

void CUpgrade::setTimeOuts(const HttpTimeOuts& timeOuts) { httpTimeOuts = timeOuts; }

void CUpgrade::setMode(int jobMode) { mode = jobMode; }

void CUpgrade::setTmpDir(const QString& dir) {
    tmpDir = dir;
    // Packet and backup directories are derived here so that they always follow tmpDir.
    packetDir = tmpDir + QDir::separator() + QStringLiteral("Packet");
    backupDir = tmpDir + QDir::separator() + QStringLiteral("Backup");
}

bool CUpgrade::startUpgrade(const QString& tmpDir) {
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString program = appDir + QDir::separator() + QStringLiteral("Upgrade/") + QStringLiteral("Upgrade.exe");
    // An empty argument means the Tmp directory beside the application, the same default that
    // setAppDir uses.
    const QString packetSource = tmpDir.isEmpty() ? appDir + QDir::separator() + QStringLiteral("Tmp") : tmpDir;
    // Detached, so the program outlives this process; its own path is passed along. On failure the
    // application keeps running.
    if (!QProcess::startDetached(program, {packetSource, QCoreApplication::applicationFilePath()})) {
        qWarning("start upgrade failed!");
        return false;
    }
    // Without a running event loop this changes nothing: main goes on to its end.
    QCoreApplication::quit();
    return true;
}
