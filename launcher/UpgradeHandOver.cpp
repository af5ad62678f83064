#include <QCoreApplication>
#include <QFileInfo>

#include "Launcher.h"
#include "Upgrade.h"

void handOverToUpgrader() {
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString packet = appDir + QStringLiteral("/Tmp/Packet/Upgrade");
    const bool packetPresent = QFileInfo::exists(packet);
    if (!copyDir(packet, appDir + QStringLiteral("/Upgrade")) && packetPresent) {
        // "Upgrade" now mixes old and new files: the upgrader must not run on it.
        qWarning("move upgrade packet failed!, upgrade not started");
        return;
    }
    CUpgrade upgrade;
    CUpgrade::startUpgrade(QString());
}
