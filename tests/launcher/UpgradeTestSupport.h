#pragma once
// Shared pieces of the upgrade engine tests: a scratch application
// directory, the simulated upgrade server, keys and signatures made with the
// openssl tool, archives made with the real archiver, warning capture.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

#include "Upgrade.h"

namespace vxtest {

// Collects the texts of Qt's warning and info messages from every thread
// while it lives.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    QStringList texts() const;
    bool contains(const QString& text) const;
    // True when the texts hold `first` and, later, `second`.
    bool inOrder(const QString& first, const QString& second) const;
};

// Runs a program to its end (at most 120 s); its exit code, -1 when it did
// not start or end normally. Output goes to *output when given.
int runTool(const QString& program, const QStringList& args, const QString& workDir = QString(),
            QByteArray* output = nullptr, const QByteArray& input = QByteArray());

void writeFile(const QString& path, const QByteArray& content);
QByteArray readFile(const QString& path);
// Every file and directory below root (relative path -> SHA-256 hex of the
// content, "dir" for a directory), without the subtree `skip` (relative).
std::map<std::string, std::string> manifest(const QString& root, const QString& skip = QString());

// The AES setting the tests use, and text encrypted with `openssl enc` the
// way the stand-in reads it: hex of IV + ciphertext.
extern const char* const kTestAesKeyHex;
QString opensslEncryptHex(const QString& text);

// A key pair made with the openssl tool: "<dir>/<name>.pem" and "<dir>/<name>.pub.pem".
struct SigningKey {
    QString privatePem;
    QString publicPem;
};
SigningKey makeSigningKey(const QString& dir, const QString& name, const QString& algorithm = "EC");
// The signature of a module's packet into file + ".sig", made by the shell
// pipeline the README gives: id, a line feed, version, a line feed and the
// packet's bytes through `openssl dgst -sha256 -sign`.
void signFile(const SigningKey& key, const QString& file, const QString& moduleId, const QString& version);
// A 7z archive of everything inside `sourceDir` (stored, links kept as links).
void make7z(const QString& archive, const QString& sourceDir);

// The simulated upgrade server, started in `dir` and stopped at destruction.
class SimUpgradeServer {
public:
    explicit SimUpgradeServer(const QString& dir);
    ~SimUpgradeServer();
    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    QString base() const { return QStringLiteral("http://127.0.0.1:") + QString::number(port_); }
    // Replaces the script; read again by the server for every request.
    void setScript(const QJsonObject& script);
    // Sets one route of the current script.
    void setRoute(const QString& path, const QJsonObject& route);
    // Every request recorded so far.
    QList<QJsonObject> requests() const;

private:
    QString dir_;
    QJsonObject script_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

// Runs the engine's job of `mode` on its own thread and waits (at most
// 120 s) for its end signal, delivered queued to this thread.
struct JobOutcome {
    bool ended = false;
    UpgradeOpError result = UpgradeUnproduced11;
    QList<int> progress;  // progress signals before the end
    QVector<ModuleVersion> needUpgrade, serverModules;
};
JobOutcome runJob(CUpgrade& engine, int mode);

// Sets a process environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace vxtest
