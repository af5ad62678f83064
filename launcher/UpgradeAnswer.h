#pragma once
#include <QByteArray>
#include <QVector>

#include "Upgrade.h"

// Reads the upgrade server's JSON answer: the modules of value.upgrade are
// appended to out in order until an element is malformed. False (with the
// warning) for a malformed body, a non-zero "retcode", a wrong shape or a bad
// element; the modules appended before the bad element stay. Values of the
// wrong JSON type read as empty or 0; nothing throws.
bool parseUpgradeAnswer(const QByteArray& body, QVector<ModuleVersion>& out);
