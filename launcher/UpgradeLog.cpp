/*
 * Passes finished texts to Qt's message functions as a %s argument, so percent signs in URLs print
 * unchanged.
 */
#include "UpgradeLog.h"

#include <QDebug>

void upgradeWarning(const QString& text) { qWarning("%s", qUtf8Printable(text)); }
void upgradeDebug(const QString& text) { qDebug("%s", qUtf8Printable(text)); }
void upgradeInfo(const QString& text) { qInfo("%s", qUtf8Printable(text)); }

QString debugForm(const QStringList& list) {
    QString text;
    QDebug(&text) << list;
    return text.trimmed();
}
