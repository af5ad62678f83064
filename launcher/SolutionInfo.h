#pragma once
#include <QString>
#include <QVector>

#include "Upgrade.h"
#include "davud/ZrDomNodeResolve.h"

// Reads the installed modules of a solution-information file into out. A
// module element that cannot be read fails the read; the modules before it
// stay in out.
bool getModuleVersionFromSolutionInfoFile(const QString& file, QVector<ModuleVersion>& out);
// The same over a document already loaded.
bool readModuleVersions(const DAVUD::ZrDomNodeResolve& root, QVector<ModuleVersion>& out);
