// A user-interface plug-in for tests. Each run takes its result from the
// application directory's "plugin-script.txt" (whitespace-separated numbers,
// one per run, counted over all launcher processes; 0 once they are used up)
// and appends one line to "plugin-record.txt":
//   run <n> pid <pid> product [<product name>] result <result>
// Like the real plug-in it shows a window and runs the event loop.
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QObject>
#include <QTextStream>
#include <QTimer>

#include "IWidget.h"

namespace {

QString appFile(const char* name) { return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name; }

QStringList readWords(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QRegExp(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

int runsSoFar(const QString& recordPath) {
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return file.readAll().count('\n');
}

}  // namespace

class ScriptedWidget : public QObject, public IWidget {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IWidget_iid)
    Q_INTERFACES(IWidget)

public:
    int run(QString& productName) override {
        const QString recordPath = appFile("plugin-record.txt");
        const int index = runsSoFar(recordPath);
        const QStringList script = readWords(appFile("plugin-script.txt"));
        const int result = index < script.size() ? script[index].toInt() : 0;

        QFile record(recordPath);
        if (record.open(QIODevice::Append)) {
            QTextStream(&record) << "run " << index + 1 << " pid " << QCoreApplication::applicationPid()
                                 << " product [" << productName << "] result " << result << "\n";
        }
        qWarning("ScriptedWidget run %d as [%s], 100%% %%s", index + 1, qUtf8Printable(productName));

        QLabel window(productName);
        window.show();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        return result;
    }
};

#include "ScriptedWidget.moc"
