/*
 * Filters Qt's messages, maps their type to a log level, writes them to the logger and passes them
 * on to the handler installed before.
 */
#include "Launcher.h"
#include "zrl/DPrintLog.h"

// Null until launcherMain installs messageHandler, and the handler checks for that.
QtMessageHandler previousMessageHandler = nullptr;

namespace {

// Qt source files whose messages flood the log without helping anyone.
const char* const kSilencedSources[] = {
    "qobject.cpp", "qstylesheetstyle.cpp", "qwidget.cpp", "qwindowswindow.cpp",
    "qlayout.cpp", "qpnghandler.cpp",      "qcssparser.cpp",
};

int logLevel(QtMsgType type) {
    switch (type) {
        case QtWarningMsg:
            return 5;
        case QtCriticalMsg:
        case QtFatalMsg:
            return 6;
        case QtInfoMsg:
            return 4;
        default:
            return 0;  // not logged
    }
}

}  // namespace

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // Messages without a source position go neither to the logger nor to the previous handler.
    if (!context.function || !context.file || utf8.isNull()) return;

    const QString file = QString::fromLocal8Bit(context.file).toLower();
    for (const char* silenced : kSilencedSources) {
        // A substring match on the lower-cased path, so the directory in front of the file name
        // does not matter.
        if (file.contains(QLatin1String(silenced))) return;
    }

    const int level = logLevel(type);
    if (level != 0) {
        // The text is data, never a format.
        zrl::DPrintLog::instance().Log(context.file, context.line, context.function, "", level, "%s",
                                       utf8.constData());
    }
    // Reached by debug messages too: level 0 skips only the logger.
    if (previousMessageHandler) previousMessageHandler(type, context, text);
}
