#pragma once
#include <QFontMetrics>
#include <QString>

class QCommon {
public:
    // Writes into `out` the text as it fits into `width` pixels with these
    // metrics: the text itself when it fits, else the text cut short at its
    // end with an ellipsis.
    static void GetSuitableText(const QFontMetrics& metrics, int width, const QString& text, QString& out);
};
