/*
 * Loads the user-interface plug-in from the solutions directory, obtains its IWidget interface and
 * runs it, returning -1 if that is not possible.
 */
#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>

#include "IWidget.h"
#include "Launcher.h"
#include "kestrun/Directories.h"

const char* const kPluginFileName = "Marsholt.so";

int runPlugin(QPluginLoader* loader, QString crashWord) {
    if (!loader) return -1;

    // The solutions directory ends in a separator already.
    const QString file = QCoreApplication::applicationDirPath() + QDir::separator() + QGetSolutionsDirPath() +
                         QLatin1String(kPluginFileName);
    loader->setFileName(file);
    // Loads the library if needed and returns its root object. The caller's loader stays in charge
    // of it, so widget must not be used after an unload.
    QObject* root = loader->instance();
    if (!root) {
        qWarning("%s", qUtf8Printable(QStringLiteral("load plugin ") + file + QStringLiteral(" failed!, error=") +
                                      loader->errorString()));
        return -1;
    }
    IWidget* widget = qobject_cast<IWidget*>(root);
    if (!widget) {
        qWarning("%s", qUtf8Printable(QStringLiteral("qobject_cast plugin ") + file + QStringLiteral(" failed!")));
        return -1;
    }

    QString productName = QStringLiteral("Halvex Desk");
    // With the crash word "crash" the plug-in receives "Halvex Desk crash".
    if (!crashWord.isEmpty()) productName += QLatin1Char(' ') + crashWord;
    return widget->run(productName);
}
