#pragma once
#include <QFile>
#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVector>

// One module: installed (from a solution-information file) or offered by
// the upgrade server.
struct ModuleVersion {
    QString id;       // key of every comparison
    QString version;
    QString url;      // server: the packet's download URL; solution file: the module's name
    QString desc;
    qint64 releaseDate = 0;  // larger is newer
    double size = 0;         // packet size in megabytes
    int state = 0;           // 0 to 3; 0: the module takes no upgrade
    QString iconUrl;         // server only
};
Q_DECLARE_METATYPE(ModuleVersion)

// Result of every job of the upgrade engine.
enum UpgradeOpError : int {
    UpgradeSuccess = 0,
    UpgradeUnproduced1 = 1,             // never produced by the engine
    UpgradeNothingToDo = 2,             // empty download list, or no solution file in the packet
    UpgradeCheckFailed = 3,             // the check before installing failed
    UpgradeQueryOrDownloadFailed = 4,   // server query, packet URL without file name, or download
    UpgradeCreateDirFailed = 5,         // temporary or packet directory
    UpgradeClusterFileUnreadable = 6,
    UpgradeWriteOrInstallFailed = 7,    // packet file not writable, or copy rolled back
    UpgradeSolutionFileUnreadable = 8,
    UpgradeSolutionWriteFailed = 9,
    UpgradeUnpackFailed = 10,
    UpgradeUnproduced11 = 11,           // never produced by the engine
};
Q_DECLARE_METATYPE(UpgradeOpError)

// The three limits handed to the HTTP client with every request.
struct HttpTimeOuts {
    int requestTimeoutMs = 20000;
    int lowSpeedBytesPerSecond = 512;
    int lowSpeedSeconds = 20;
};

// The launcher's upgrade engine: a thread that runs one job per start
// (1 query the server, 2 download and unpack, 3 install) and reports it
// through one of its signals. The launcher itself only uses startUpgrade.
class CUpgrade : public QThread {
    Q_OBJECT
public:
    CUpgrade();
    // Asks a running download to stop; does not wait for the thread.
    ~CUpgrade() override;

    void setLocalModules(const QVector<ModuleVersion>& modules, const QString& uuid);
    void setDownloadModules(const QVector<ModuleVersion>& modules);
    void setTimeOuts(const HttpTimeOuts& timeOuts);
    void setMode(int mode);
    void setTmpDir(const QString& tmpDir);

    // Starts the outside upgrader "Upgrade/Upgrade.exe" with the temporary
    // directory (the application's "Tmp" when empty) and the launcher's path,
    // and asks the application to quit.
    static bool startUpgrade(const QString& tmpDir);

    const QString& appDirPath() const { return appDir; }
    const QString& tmpDirPath() const { return tmpDir; }
    const QString& clusterConfigPath() const { return clusterCfgPath; }
    const QString& sevenZipProgramPath() const { return sevenZipPath; }
    const QString& packetDirPath() const { return packetDir; }
    const QString& backupDirPath() const { return backupDir; }
    int currentMode() const { return mode; }
    const HttpTimeOuts& timeOuts() const { return httpTimeOuts; }

signals:
    void signalGetUpdateModuleVersionFinish(UpgradeOpError upgradeOpErr, QVector<ModuleVersion> vecNeedUpgrade,
                                            QVector<ModuleVersion> vecServerModuleVersion);
    void signalGetUpgradePacketStatus(UpgradeOpError upgradeOpErr, bool isFinished, int progess);
    void signalUpgradeFinish(UpgradeOpError upgradeOpErr);

private:
    QString appDir;
    QString tmpDir;
    QString clusterCfgPath;
    QString sevenZipPath;
    QString packetDir;
    QString backupDir;
    QString uuid;
    int mode = 0;
    QVector<ModuleVersion> localModules;
    QVector<ModuleVersion> downloadModules;
    bool abortRequested = false;
    QFile downloadFile;
    double totalBytes = 0;
    double downloadedBytes = 0;
    int modulesDone = 0;
    int moduleCount = 0;
    int lastProgress = 0;
    HttpTimeOuts httpTimeOuts;
};
