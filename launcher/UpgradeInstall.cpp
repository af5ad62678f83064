// Job 3 and the install from a packet: copy with backup, roll back on failure.
#include <QDir>
#include <QFileInfo>

#include "SafeCopy.h"
#include "Upgrade.h"
#include "UpgradeLog.h"

namespace {

// A tree that does not exist counts as removed, so repeated clean-up succeeds.
bool removeTree(const QString& dir) {
    QDir tree(dir);
    return !tree.exists() || tree.removeRecursively();
}

}  // namespace

bool CUpgrade::removeTmpDir() { return removeTree(tmpDir); }

UpgradeOpError CUpgrade::installUpgrade() {
    upgradeDebug(QStringLiteral("Upgrade Tmp Dir To DstDir"));
    // Files a failed restore could not bring back exist only there.
    if (leftoverBackup(backupDir)) return UpgradeWriteOrInstallFailed;
    // Only a missing or empty directory gets this far, so no saved file is lost.
    QDir(backupDir).removeRecursively();
    CopyDirParam param;
    param.strBackupDir = backupDir;
    if (copyDirSafety(packetDir, appDir, 1, &param)) {
        upgradeDebug(QStringLiteral("copyDir success"));
        removeTmpDir();
        return UpgradeSuccess;
    }
    upgradeWarning(QStringLiteral("copyDir failed"));
    // Roll back in two steps: first delete what the copy newly created, then put the replaced
    // files back from the backup.
    removeCreatedPaths(param.createdPaths);
    // If the restore fails, nothing is removed, and the remaining backup makes later downloads and
    // installs refuse to start.
    if (copyDirSafety(backupDir, appDir, 2, nullptr)) removeTmpDir();
    return UpgradeWriteOrInstallFailed;
}

// base must end with a separator, because "Tmp/Packet/" is appended directly: "C:/App/" gives
// "C:/App/Tmp/Packet/".
UpgradeOpError CUpgrade::installFromPacket(const QString& base, const QString& solutionInfoFile) {
    const QFileInfo solution(solutionInfoFile);
    if (!QFileInfo::exists(base + QStringLiteral("Tmp/Packet/") + solution.fileName())) return UpgradeNothingToDo;
    const QString source = base + QStringLiteral("Tmp/Packet/");
    const QString destination = solution.absolutePath();
    const QString backup = base + QDir::separator() + QStringLiteral("Tmp/Backup/");

    if (leftoverBackup(backup)) return UpgradeWriteOrInstallFailed;
    QDir(backup).removeRecursively();
    CopyDirParam param;
    param.strBackupDir = backup;
    UpgradeOpError result = UpgradeSuccess;
    if (copyDirSafety(source, destination, 1, &param)) {
        upgradeDebug(QStringLiteral("copyDir success"));
    } else {
        upgradeWarning(QStringLiteral("copyDir failed"));
        removeCreatedPaths(param.createdPaths);
        result = UpgradeWriteOrInstallFailed;
        // Returns before deleteTmpDir, which would delete the backup along with the rest of
        // "Tmp/".
        if (!copyDirSafety(backup, destination, 2, nullptr)) return result;
    }
    // A failed clean-up only warns; the result still tells how the copy went.
    if (!deleteTmpDir(base)) upgradeWarning(QStringLiteral("Delete ") + base + QStringLiteral("'s tmp dir failed!"));
    return result;
}

bool CUpgrade::deleteTmpDir(const QString& base) {
    const QString dir = base + QStringLiteral("Tmp/");
    if (!removeTree(dir)) {
        upgradeWarning(QStringLiteral("Delete ") + dir + QStringLiteral(" failed!"));
        return false;
    }
    return true;
}
