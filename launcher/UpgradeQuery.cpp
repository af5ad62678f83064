/*
 * Asks the upgrade server which modules it offers and picks those newer than the installed ones. A
 * query starts on the caller's thread, which reads the installed modules and stores them in
 * members before starting the engine's thread. The query itself reads the cluster file, sends one
 * request with a token derived from its URL, and has the JSON answer parsed into a module list.
 * That list is then compared with the installed modules by id, state and release date.
 */
#include "UpgradeQuery.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator64>

#include "ServerCluster.h"
#include "SolutionInfo.h"
#include "UpgradeAnswer.h"
#include "UpgradeLog.h"
#include "kestrun/CHttp.h"

// Gives 32 lowercase hex digits. The order matters: the tail comes first, then the key.
QString queryToken(const QString& tail, const QString& key) {
    return QString::fromLatin1(QCryptographicHash::hash((tail + key).toUtf8(), QCryptographicHash::Md5).toHex());
}

bool getUpdateModuleInfo(QVector<ModuleVersion> installed, const QVector<ModuleVersion>& serverModules,
                         QVector<ModuleVersion>& needUpgrade) {
    for (const ModuleVersion& local : installed) {
        for (const ModuleVersion& offered : serverModules) {
            // An installed date of 100 against an offered 200 is an upgrade; equal dates are not.
            // The version text plays no part.
            if (offered.id == local.id && local.state != 0 && local.releaseDate < offered.releaseDate)
                needUpgrade.append(offered);
        }
    }
    return true;
}

void CUpgrade::startGetUpdateModuleVersion(const QString& solutionInfoFile, const QString& clientUuid) {
    // The running job uses the members set below, so they must not change until it ends.
    if (isRunning()) {
        upgradeInfo(QStringLiteral("last upgrade is running now"));
        return;
    }
    QVector<ModuleVersion> installed;
    if (!getModuleVersionFromSolutionInfoFile(solutionInfoFile, installed)) {
        upgradeWarning(QStringLiteral("getModuleVersionFromSolutionInfoFile from") + solutionInfoFile +
                       QStringLiteral(" failed!"));
        return;
    }
    httpTimeOuts = HttpTimeOuts{5000, 512, 20};
    mode = 1;
    // Set before start(), because the new thread takes its input from the members.
    localModules = installed;
    uuid = clientUuid;
    start(QThread::InheritPriority);
}

UpgradeOpError CUpgrade::queryModuleVersions(QVector<ModuleVersion> installed, QVector<ModuleVersion>& needUpgrade,
                                             QVector<ModuleVersion>& serverModules) {
    ServerClusterInfo cluster;
    if (!readServerClusterInfo(clusterCfgPath, &cluster)) {
        upgradeWarning(QStringLiteral("read upgrade server cluster info from cfg failed"));
        return UpgradeClusterFileUnreadable;
    }
    if (!getVersionInfoFromServer(cluster, serverModules)) {
        upgradeWarning(QStringLiteral("getVersionInfoFromServer failed"));
        return UpgradeQueryOrDownloadFailed;
    }
    // Only needUpgrade is emptied; serverModules is appended to, so the caller should pass it
    // empty.
    needUpgrade.clear();
    getUpdateModuleInfo(installed, serverModules, needUpgrade);
    return UpgradeSuccess;
}

bool CUpgrade::getVersionInfoFromServer(const ServerClusterInfo& info, QVector<ModuleVersion>& serverModules) {
    // Must come before servers is indexed with currIndex further down.
    if (!isServerInfoValid(info)) {
        upgradeWarning(QStringLiteral("Curr Server Info Invalid"));
        return false;
    }
    CHttp http;
    http.InitData();
    http.setTimeOut(httpTimeOuts.requestTimeoutMs, httpTimeOuts.lowSpeedBytesPerSecond, httpTimeOuts.lowSpeedSeconds);

    const qint64 random =
        seams.randomTail ? seams.randomTail() : static_cast<qint64>(QRandomGenerator64::global()->generate64());
    // The same string ends the URL and goes into the token, so the two must be built from one
    // random number.
    const QString tail = info.path + QStringLiteral("/") + QString::number(random);
    const ServerInfo& server = info.servers[info.currIndex];
    // The test and internal servers are spoken to in clear.
    const bool plain = server.name == QLatin1String("test") || server.name == QLatin1String("inter");
    const QString url = (plain ? QStringLiteral("http://") : QStringLiteral("https://")) + server.svrurl +
                        info.prefix + tail;
    const QStringList headers{QStringLiteral("token:") + queryToken(tail, info.key),
                              QStringLiteral("productname:Halvex Desk"), QStringLiteral("uuid:") + uuid};

    if (http.GetInfo(url, headers) != HTTP_OK) {
        upgradeWarning(QStringLiteral("get ") + url + QStringLiteral(" failed!") + QStringLiteral(" result is ") +
                       http.GetResult());
        return false;
    }
    return parseUpgradeAnswer(http.GetResult().toUtf8(), serverModules);
}

// For "C:/A/B/C" this looks for "C:/A/ToolBox.exe".
bool CUpgrade::hasToolBox() const {
    const QDir above(appDir + QStringLiteral("/../../"));
    if (!above.exists()) return false;
    return QFileInfo::exists(above.absolutePath() + QDir::separator() + QStringLiteral("ToolBox.exe"));
}
