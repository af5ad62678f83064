#pragma once
#include <QString>
#include <QStringList>

// The upgrade engine's diagnostics: fixed English texts through Qt's message
// functions.
void upgradeWarning(const QString& text);
void upgradeDebug(const QString& text);
void upgradeInfo(const QString& text);
// A string list in Qt's debug form: ("a", "b").
QString debugForm(const QStringList& list);
