#pragma once
#include <QFile>
#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>

namespace DAVUD {
class ZrDomNodeResolve;
}
struct ServerClusterInfo;
struct evp_pkey_st;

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

// What tests replace: the free bytes of a volume, whether the launcher's own
// executable may be written, and the random number of a query's tail.
struct UpgradeSeams {
    std::function<qint64(const QString& path)> freeBytes;
    std::function<bool()> appWritable;
    std::function<qint64()> randomTail;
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

    // Tests: another application directory (every path is derived from it
    // again) and replaced probes.
    void setAppDir(const QString& dir);
    void setSeams(const UpgradeSeams& seams);

    // Job 1: reads the installed modules from the solution-information file
    // and starts the query (refused while a job runs).
    void startGetUpdateModuleVersion(const QString& solutionInfoFile, const QString& clientUuid);
    UpgradeOpError queryModuleVersions(QVector<ModuleVersion> installed, QVector<ModuleVersion>& needUpgrade,
                                       QVector<ModuleVersion>& serverModules);
    // True when "ToolBox.exe" lies two levels above the application directory.
    bool hasToolBox() const;

    // Job 2: downloads, verifies and unpacks the packets of the modules into
    // the packet directory and checks that they can be installed.
    UpgradeOpError downloadUpgradePackets(QVector<ModuleVersion> modules);
    // Write callback of a download; 0 stops the transfer.
    size_t onDownloadData(const char* data, size_t size, size_t count);
    // Stops the current and every later download of this engine at its next
    // data callback; may be called from any thread.
    void requestAbort();
    bool testCanUpgrade();
    static qint64 getDirSize(const QString& path, int& count);
    static qint64 getFreeBytes(const QString& path);

    // Job 3: copies the packet directory over the application directory with
    // backup; a failed copy is rolled back.
    UpgradeOpError installUpgrade();
    bool removeTmpDir();
    // Installs a packet unpacked below base ("<base>Tmp/Packet/") into the
    // directory of the solution-information file.
    static UpgradeOpError installFromPacket(const QString& base, const QString& solutionInfoFile);
    static bool deleteTmpDir(const QString& base);

    // The cluster record names a current server and every text is set.
    static bool isServerInfoValid(const ServerClusterInfo& record);

    // Solution-information files.
    static bool readSolutionNode(const DAVUD::ZrDomNodeResolve& element, ModuleVersion* module);
    static bool updateModuleVersionToSolution(DAVUD::ZrDomNodeResolve solutions, const ModuleVersion& module);
    static bool writeSolutionInfoFile(const QString& source, const QString& destination,
                                      const QVector<ModuleVersion>& modules);
    static UpgradeOpError mergePacketSolutionInfo(const QString& packetDirectory, const QString& file);
    static bool writePacketSolutionInfo(const QString& source, const QString& directory,
                                        const QVector<ModuleVersion>& modules);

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

protected:
    void run() override;

private:
    bool getVersionInfoFromServer(const ServerClusterInfo& info, QVector<ModuleVersion>& serverModules);
    bool createTmpDirForUpgrade();
    UpgradeOpError downloadAndCheck(const QVector<ModuleVersion>& modules);
    // Downloads one module's packet and its signature and unpacks it.
    UpgradeOpError fetchModule(const ModuleVersion& module, evp_pkey_st* publicKey);
    // Whether the volume of the archives has room for the declared sizes of
    // modules[from] and all after it (warns when not).
    bool roomForPackets(const QVector<ModuleVersion>& modules, int from);
    // Warns and gives true when a backup of a failed restore is still there.
    static bool leftoverBackup(const QString& dir);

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
    std::atomic<bool> abortRequested{false};
    QFile downloadFile;
    double totalBytes = 0;
    double downloadedBytes = 0;
    int modulesDone = 0;
    int moduleCount = 0;
    int lastProgress = 0;
    // The packet being downloaded: its bytes so far, the most it may have,
    // and whether it was stopped for passing that.
    qint64 packetBytesWritten = 0;
    qint64 packetBytesLimit = std::numeric_limits<qint64>::max();
    bool packetTooLarge = false;
    HttpTimeOuts httpTimeOuts;
    UpgradeSeams seams;
};
