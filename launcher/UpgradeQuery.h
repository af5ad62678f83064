#pragma once
#include <QVector>

#include "Upgrade.h"

// Appends to needUpgrade every server module whose id matches an installed
// module that takes upgrades (state not 0) and is older (smaller release
// date). A server id listed twice is appended twice. Always true.
bool getUpdateModuleInfo(QVector<ModuleVersion> installed, const QVector<ModuleVersion>& serverModules,
                         QVector<ModuleVersion>& needUpgrade);

// The query's token: lowercase hex MD5 of the UTF-8 bytes of tail + key.
QString queryToken(const QString& tail, const QString& key);
