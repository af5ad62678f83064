/*
 * Supplies the upgrade tests with message capture, outside tools, file helpers, a server process
 * and a way to run an engine job to its end. The server is steered through files in its directory:
 * the script is written here, while its port and the record of requests are read back. All
 * captures share one message list behind a mutex, since Qt may report from different threads. Many
 * helpers report trouble as googletest failures instead of return values, so they belong inside a
 * running test.
 */
#include "UpgradeTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>

#include "../infra/progress.h"

namespace vxtest {
namespace {

QMutex g_messagesLock;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;

// Qt calls this on whichever thread logs, hence the lock. Debug, critical and fatal messages are
// dropped.
void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtWarningMsg && type != QtInfoMsg) return;
    QMutexLocker guard(&g_messagesLock);
    g_messages << text;
}

}  // namespace

// Clearing the list makes a capture start empty, but the list is shared, so it also empties what
// an outer capture has collected.
MessageCapture::MessageCapture() {
    QMutexLocker guard(&g_messagesLock);
    g_messages.clear();
    g_previous = qInstallMessageHandler(captureMessage);
}

MessageCapture::~MessageCapture() { qInstallMessageHandler(g_previous); }

// Returns a copy taken under the lock, so callers can search it while other threads go on logging.
QStringList MessageCapture::texts() const {
    QMutexLocker guard(&g_messagesLock);
    return g_messages;
}

// Compares whole messages: a text that is merely part of a longer message is not found.
bool MessageCapture::contains(const QString& text) const { return texts().contains(text); }

bool MessageCapture::inOrder(const QString& first, const QString& second) const {
    const QStringList all = texts();
    const int at = all.indexOf(first);
    // The search begins after the first hit, so the same text given twice needs two messages. A
    // missing second text yields -1, which is never above at.
    return at >= 0 && all.indexOf(second, at + 1) > at;
}

int runTool(const QString& program, const QStringList& args, const QString& workDir, QByteArray* output,
            const QByteArray& input) {
    QProcess process;
    if (!workDir.isEmpty()) process.setWorkingDirectory(workDir);
    // With output given, standard error is kept apart so that it can't mix into the result.
    // Otherwise the tool's errors show up in the test's own output.
    process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    process.start(program, args);
    if (!process.waitForStarted(30000)) return -1;
    if (!input.isEmpty()) process.write(input);
    // Programs that read standard input to its end, such as openssl enc, finish only after this;
    // without it they would run into the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output) *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Creates missing parent directories first. It returns void because ASSERT_TRUE can only be used
// in such a function.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// The marker keeps a file that can't be opened apart from an empty one; the server code below
// relies on it.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

std::map<std::string, std::string> manifest(const QString& root, const QString& skip) {
    std::map<std::string, std::string> entries;
    QDirIterator walk(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    const QDir base(root);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = base.relativeFilePath(path);
        // The added slash limits the skip to the subtree: "log" leaves out "log" and "log/x" but
        // keeps "logs".
        if (!skip.isEmpty() && (relative == skip || relative.startsWith(skip + "/"))) continue;
        const QFileInfo info(path);
        // isDir follows links, so a link to a directory is entered as "dir". A file that can't be
        // read gets the hash of readFile's marker.
        if (info.isDir()) {
            entries[relative.toStdString()] = "dir";
        } else {
            entries[relative.toStdString()] =
                QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex().toStdString();
        }
    }
    return entries;
}

const char* const kTestAesKeyHex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

QString opensslEncryptHex(const QString& text) {
    // A fixed IV makes the result repeatable. Its 32 hex digits stand in front of the ciphertext,
    // which is padded to whole 16-byte blocks: a 5-byte text gives 32 + 32 = 64 digits.
    const QByteArray ivHex = "0f0e0d0c0b0a09080706050403020100";
    QByteArray cipher;
    const int rc = runTool("openssl", {"enc", "-aes-256-cbc", "-K", kTestAesKeyHex, "-iv", QString::fromLatin1(ivHex)},
                           QString(), &cipher, text.toUtf8());
    EXPECT_EQ(rc, 0);
    return QString::fromLatin1(ivHex + cipher.toHex());
}

SigningKey makeSigningKey(const QString& dir, const QString& name, const QString& algorithm) {
    SigningKey key{dir + "/" + name + ".pem", dir + "/" + name + ".pub.pem"};
    QStringList generate{"genpkey", "-algorithm", algorithm, "-out", key.privatePem};
    // Only EC and RSA get an option here; another algorithm name goes to openssl as it is.
    if (algorithm == "EC") generate << "-pkeyopt" << "ec_paramgen_curve:P-256";
    if (algorithm == "RSA") generate << "-pkeyopt" << "rsa_keygen_bits:2048";
    EXPECT_EQ(runTool("openssl", generate), 0);
    EXPECT_EQ(runTool("openssl", {"pkey", "-in", key.privatePem, "-pubout", "-out", key.publicPem}), 0);
    return key;
}

void signFile(const SigningKey& key, const QString& file, const QString& moduleId, const QString& version) {
    // The values reach the shell as $1 to $4 and are not pasted into the script, so spaces or
    // quotes in them do no harm. The extra "sh" argument below fills $0. The exit code checked is
    // that of openssl, the last command in the pipe.
    const QString pipeline = "{ printf '%s\\n%s\\n' \"$1\" \"$2\"; cat \"$3\"; } | "
                             "openssl dgst -sha256 -sign \"$4\" -out \"$3.sig\"";
    EXPECT_EQ(runTool("sh", {"-c", pipeline, "sh", moduleId, version, file, key.privatePem}), 0);
}

void make7z(const QString& archive, const QString& sourceDir) {
    // 7z adds to an archive that already exists, so old entries would remain. The archive path
    // should be absolute, because the tool runs inside sourceDir to store names relative to it.
    QFile::remove(archive);
    EXPECT_EQ(runTool("7z", {"a", "-mx0", "-snl", archive, "."}, sourceDir, nullptr), 0);
}

namespace {

// The CPU time a process has used, in clock ticks (utime + stime, the 12th
// and 13th fields after the command's parenthesis); 0 once it is gone.
uint64_t cpuTicks(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The command name may itself contain spaces or parentheses, so counting starts behind the
    // last ')'. Skipping two characters puts the process state in fields[0], and the two times in
    // fields[11] and fields[12].
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toULongLong() + fields[12].toULongLong() : 0;
}

}  // namespace

// Returns once the port is known or the start has failed. On failure port_ stays 0, so started()
// is false and the caller has to check it.
SimUpgradeServer::SimUpgradeServer(const QString& dir) : dir_(dir), process_(std::make_unique<QProcess>()) {
    QDir().mkpath(dir_);
    // The script file has to exist before the process that is given its path.
    setScript(QJsonObject{{"routes", QJsonObject()}});
    process_->setProcessChannelMode(QProcess::ForwardedChannels);
    // It shares this process's output: it must not outlive it however it ends.
    process_->start("python3", {VX_UPGRADE_SERVER, "--script", dir_ + "/script.json", "--record",
                                dir_ + "/record.jsonl", "--port-file", dir_ + "/port", "--parent-pid",
                                QString::number(QCoreApplication::applicationPid())});
    // A busy machine may take long to start it: only a server that ended or
    // used no CPU time for a while counts as not started.
    testsupport::ProgressWatch watch;
    for (;;) {
        const QByteArray port = readFile(dir_ + "/port");
        // An empty file converts to 0 and counts as not written yet, so the loop polls again after
        // 20 ms.
        if (port != "<missing>" && port.toInt() > 0) {
            port_ = port.toInt();
            return;
        }
        // waitForFinished(0) takes the end in: the state follows only events.
        if (process_->waitForFinished(0) || process_->state() == QProcess::NotRunning) {
            ADD_FAILURE() << "the upgrade server ended before it wrote its port: exit code " << process_->exitCode()
                          << (process_->exitStatus() == QProcess::CrashExit ? " (crashed)" : "") << ", "
                          << process_->errorString().toStdString();
            return;
        }
        if (watch.stalled(cpuTicks(process_->processId()))) {
            ADD_FAILURE() << "the upgrade server used no CPU time for " << testsupport::kNoProgressMs
                          << " ms without writing its port";
            return;
        }
        QThread::msleep(20);
    }
}

SimUpgradeServer::~SimUpgradeServer() {
    // Asks the process to end and kills it if it is still there after 5 s.
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void SimUpgradeServer::setScript(const QJsonObject& script) {
    script_ = script;
    // The script is written under another name and then renamed, so the server can't read a
    // half-written one. QFile::rename refuses an existing target, which is why the old file is
    // removed first.
    const QString temporary = dir_ + "/script.json.tmp";
    writeFile(temporary, QJsonDocument(script_).toJson());
    QFile::remove(dir_ + "/script.json");
    QFile::rename(temporary, dir_ + "/script.json");
}

// Works on copies of the current script and hands the whole back to setScript, so other routes and
// keys are kept.
void SimUpgradeServer::setRoute(const QString& path, const QJsonObject& route) {
    QJsonObject routes = script_.value("routes").toObject();
    routes[path] = route;
    QJsonObject script = script_;
    script["routes"] = routes;
    setScript(script);
}

QList<QJsonObject> SimUpgradeServer::requests() const {
    QList<QJsonObject> out;
    const QByteArray text = readFile(dir_ + "/record.jsonl");
    // Without a record file there are no requests to report, which is not an error.
    if (text == "<missing>") return out;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

JobOutcome runJob(CUpgrade& engine, int mode) {
    JobOutcome outcome;
    // Declared after outcome and so destroyed before it. That cuts the connections before the
    // variable their lambdas write to is gone.
    QObject receiver;
    QObject::connect(&engine, &CUpgrade::signalGetUpdateModuleVersionFinish, &receiver,
                     [&](UpgradeOpError e, QVector<ModuleVersion> need, QVector<ModuleVersion> server) {
                         outcome.result = e;
                         outcome.needUpgrade = need;
                         outcome.serverModules = server;
                         outcome.ended = true;
                     });
    QObject::connect(&engine, &CUpgrade::signalGetUpgradePacketStatus, &receiver,
                     [&](UpgradeOpError e, bool finished, int progress) {
                         // Progress values are collected until the signal reports the end, which
                         // must come with 100 whatever the result is.
                         if (!finished) {
                             outcome.progress << progress;
                             return;
                         }
                         EXPECT_EQ(progress, 100);
                         outcome.result = e;
                         outcome.ended = true;
                     });
    QObject::connect(&engine, &CUpgrade::signalUpgradeFinish, &receiver, [&](UpgradeOpError e) {
        outcome.result = e;
        outcome.ended = true;
    });
    // The mode must be set before start(), since it selects the job the thread runs.
    engine.setMode(mode);
    engine.start();
    QElapsedTimer waited;
    waited.start();
    while (!outcome.ended && waited.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Lets the thread finish after its end signal, so the engine can be started again or
    // destroyed. The events processed next deliver whatever was still queued.
    engine.wait(10000);
    QCoreApplication::processEvents();
    return outcome;
}

// Saves the old value before changing it; had_ tells an unset variable from an empty one. Only the
// pointer to the name is kept, so the name must outlive the object, as a literal does. A null
// value unsets the variable, while an empty one that is not null sets it to nothing.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    if (value.isNull()) {
        qunsetenv(name);
    } else {
        qputenv(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    // A variable that did not exist before is removed again and not left behind empty.
    if (had_) {
        qputenv(name_, old_);
    } else {
        qunsetenv(name_);
    }
}

}  // namespace vxtest
