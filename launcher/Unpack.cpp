/*
 * Unpacks an archive by running an outside archiver twice, first to list the entries and then to
 * extract them. The listing is collected in memory and parsed for paths, sizes and entry types,
 * and extraction starts only if that check and the size limit pass. Afterwards the result on disk
 * is walked as well, so the outcome does not rest on the listing alone. Both runs go through one
 * helper that waits for the process and empties its output.
 */
#include "Unpack.h"

#include <sys/stat.h>

#include <limits>

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include "UpgradeLog.h"

namespace {

// How a run ended. Only StartFailed comes with an error text; the others leave the caller's string
// unchanged.
enum class RunOutcome { Finished, StartFailed, Crashed, ExitCode, OutputTooLarge };

// Runs the archiver to its end; its output is kept in `output` (at most
// kMaxListingBytes) or drained when output is null.
RunOutcome runArchiver(const QString& program, const QStringList& args, QByteArray* output, QString* error) {
    QProcess process;
    // A kept listing must not have error messages mixed into it, as it is parsed line by line;
    // output that is only drained can be merged.
    process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::MergedChannels);
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        *error = process.errorString();
        return RunOutcome::StartFailed;
    }
    process.closeWriteChannel();
    QByteArray collected;
    for (;;) {
        // Waits in slices of 200 ms so that the pipes are emptied while the archiver runs; a full
        // pipe would block it. The state test is needed because waitForFinished also returns false
        // for a process that has already ended.
        const bool ended = process.waitForFinished(200) || process.state() == QProcess::NotRunning;
        // Read after the end test and before the break, so the last output of a finished process
        // is still collected.
        const QByteArray piece = process.readAllStandardOutput();
        process.readAllStandardError();  // drained, not kept
        if (output) {
            collected += piece;
            if (collected.size() > kMaxListingBytes) {
                // Killed and then waited for, so the process is gone before the QProcess object is
                // destroyed.
                process.kill();
                process.waitForFinished(-1);
                return RunOutcome::OutputTooLarge;
            }
        }
        if (ended) break;
    }
    if (output) *output = collected;
    // Tested before the exit code, which means nothing after a crash.
    if (process.exitStatus() == QProcess::CrashExit) return RunOutcome::Crashed;
    return process.exitCode() == 0 ? RunOutcome::Finished : RunOutcome::ExitCode;
}

// Both kinds of slash count, and so does a drive letter without one: "C:x" is caught like "C:\x".
bool isAbsolute(const QString& path) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    return path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) || drive.match(path).hasMatch();
}

// Compares whole components after splitting at either slash: "a/../b" and "a\..\b" are caught,
// while "a..b/c" is an ordinary name.
bool climbsOut(const QString& path) {
    const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return parts.contains(QStringLiteral(".."));
}

// The type letter of a permission text such as "lrwxrwxrwx", or of the
// "A lrwxrwxrwx" form of attributes; 0 when there is none.
QChar typeLetter(const QString& value) {
    static const QRegularExpression mode(QStringLiteral("(?:^|\\s)([-a-zA-Z])[-rwxsStT]{9}(?:\\s|$)"));
    const QRegularExpressionMatch match = mode.match(value);
    return match.hasMatch() ? match.captured(1).at(0) : QChar();
}

// Walks the tree without following links; false at the first link or
// special file, which is named in problem.
bool onlyPlainFilesAndDirectories(const QString& directory, QString* problem) {
    // Hidden and System make the walk return entries it would otherwise pass over, such as dot
    // files, pipes and broken links.
    QDirIterator walk(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat info {};
        // lstat describes the link itself, where stat would report its target. An entry that
        // cannot be examined counts as a problem too.
        if (lstat(QFile::encodeName(path).constData(), &info) != 0 ||
            (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
            *problem = path;
            return false;
        }
    }
    return true;
}

}  // namespace

bool checkArchiveListing(const QByteArray& listing, QString* problem, qint64* unpackedBytes) {
    const QList<QByteArray> lines = listing.split('\n');
    bool inEntries = false;
    // Remembers the latest Path line, so that a problem found in a later line of the same entry
    // can name it.
    QString path;
    qint64 total = 0;
    for (QByteArray line : lines) {
        if (line.endsWith('\r')) line.chop(1);
        if (!inEntries) {
            // The archive's own description comes before the separator.
            inEntries = line == "----------";
            continue;
        }
        // Splits at the first " = ". In "Size = 120" it is found at 4, so the key is "Size" and
        // the value starts at 7. Lines without a key are skipped.
        const int eq = line.indexOf(" = ");
        if (eq <= 0) continue;
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 3));
        if (key == "Path") {
            path = value;
            if (isAbsolute(path) || climbsOut(path)) {
                *problem = QStringLiteral("entry leaves the output directory: ") + path;
                return false;
            }
        } else if (key == "Size") {
            if (value.isEmpty()) continue;  // a directory, or not told
            bool number = false;
            const qint64 size = value.toLongLong(&number);
            if (!number || size < 0) {
                *problem = QStringLiteral("entry size unreadable: ") + path;
                return false;
            }
            // Compares with the room left before adding, because a signed overflow is undefined. A
            // sum that would pass the largest qint64 stays there, and so still exceeds the limit
            // in do7z.
            total = size > std::numeric_limits<qint64>::max() - total ? std::numeric_limits<qint64>::max()
                                                                       : total + size;
        } else if (key == "Symbolic Link" || key == "Hard Link" || key == "Link") {
            if (!value.isEmpty()) {
                *problem = QStringLiteral("link entry: ") + path;
                return false;
            }
        } else if (key == "Attributes" || key == "Mode") {
            // Attributes without a permission text give a null letter and are not judged here;
            // otherwise only '-' (file) and 'd' (directory) are accepted.
            const QChar type = typeLetter(value);
            if (!type.isNull() && type != QLatin1Char('-') && type != QLatin1Char('d')) {
                *problem = QStringLiteral("link or device entry: ") + path;
                return false;
            }
        }
    }
    if (unpackedBytes) *unpackedBytes = total;
    return true;
}

bool do7z(const QString& program, const QString& archive, const QString& outputDirectory, qint64 freeBytes) {
    QByteArray listing;
    QString error, problem;
    const QStringList listArgs{QStringLiteral("l"), QStringLiteral("-slt"), archive};
    const RunOutcome listed = runArchiver(program, listArgs, &listing, &error);
    if (listed != RunOutcome::Finished) {
        upgradeWarning(QStringLiteral("list ") + debugForm(listArgs) + QStringLiteral(" failed! ") + error);
        return false;
    }
    qint64 unpackedBytes = 0;
    if (!checkArchiveListing(listing, &problem, &unpackedBytes)) {
        upgradeWarning(QStringLiteral("archive ") + archive + QStringLiteral(" refused, ") + problem);
        return false;
    }
    // Exactly half is still accepted: with 1000 bytes free, 500 pass and 501 are refused.
    if (unpackedBytes > freeBytes / 2) {
        upgradeWarning(QStringLiteral("archive ") + archive + QStringLiteral(" refused, it unpacks to ") +
                       QString::number(unpackedBytes) + QStringLiteral(" bytes, more than half of the free ") +
                       QString::number(freeBytes));
        return false;
    }

    // The -o switch and the directory must form one argument. -aoa overwrites existing files
    // without asking, which matters as nobody can answer a prompt.
    const QStringList args{QStringLiteral("x"), archive, QStringLiteral("-o") + outputDirectory,
                           QStringLiteral("-aoa")};
    switch (runArchiver(program, args, nullptr, &error)) {
        case RunOutcome::StartFailed:
            upgradeWarning(QStringLiteral("7z ") + debugForm(args) + QStringLiteral(" start failed! error is ") + error);
            return false;
        case RunOutcome::Finished:
            upgradeDebug(QStringLiteral("excute 7z ") + debugForm(args) + QStringLiteral(" finished!"));
            break;
        // Covers a crash and a non-zero exit code; OutputTooLarge cannot occur here because no
        // output is kept.
        default:
            upgradeWarning(QStringLiteral("excute 7z ") + debugForm(args) + QStringLiteral(" failed!"));
            return false;
    }

    // Walks the whole directory, not just the new entries, so a link that was there before the
    // extraction fails the call as well.
    if (!onlyPlainFilesAndDirectories(outputDirectory, &problem)) {
        upgradeWarning(QStringLiteral("unpacked packet holds a link or special file: ") + problem);
        return false;
    }
    return true;
}
