/*
 * Shortens text to a pixel width using Qt's own eliding.
 */
#include "kestrun/QCommon.h"

void QCommon::GetSuitableText(const QFontMetrics& metrics, int width, const QString& text, QString& out) {
    out = metrics.elidedText(text, Qt::ElideRight, width);
}
