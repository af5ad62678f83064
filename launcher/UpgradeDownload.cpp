// Job 2: download, verify and unpack the packets, then check that they can
// be installed.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "PacketSignature.h"
#include "Unpack.h"
#include "Upgrade.h"
#include "UpgradeLog.h"
#include "kestrun/CHttp.h"

namespace {

// Bridges the HTTP client's plain callback to the engine: user is the CUpgrade that fetchModule
// hands over with the request. A null user gives 0, which stops the transfer.
size_t downloadTrampoline(char* data, size_t size, size_t count, void* user) {
    return user ? static_cast<CUpgrade*>(user)->onDownloadData(data, size, count) : 0;
}

struct SignatureSink {
    QByteArray bytes;
};

// Keeps a signature in memory instead of in a file. The total is tested before anything is
// appended, so bytes never grows past kMaxSignatureBytes; a block that would pass it is dropped
// whole and the transfer stops.
size_t collectSignature(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<SignatureSink*>(user);
    const size_t n = size * count;
    if (static_cast<size_t>(sink->bytes.size()) + n > static_cast<size_t>(kMaxSignatureBytes)) return 0;
    sink->bytes.append(data, static_cast<int>(n));
    return n;
}

// A name that stays inside the directory it is joined to.
bool isPlainFileName(const QString& name) {
    // Both kinds of slash are refused because the backslash also separates directories on Windows.
    // fetchModule decodes the name fully first, so an encoded %5C is already a backslash here.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Sizes that are negative or not finite count as 0.
double packetBytes(const ModuleVersion& module) {
    // 1.5 megabytes give 1572864 bytes. Counting odd sizes as 0 keeps the sums for progress and
    // free space finite and never negative.
    return std::isfinite(module.size) && module.size > 0 ? module.size * 1024 * 1024 : 0;
}

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kUnsizedPacketLimit = 2048 * kMiB;
// The largest size a module may declare: the size comes from the server's
// answer, and it is what bounds the download.
constexpr double kMaxDeclaredMiB = 4096;

// 0 (no size declared) up to kMaxDeclaredMiB.
bool declaredSizeAcceptable(const ModuleVersion& module) {
    // NaN and infinity fail here as well. The upper bound also keeps the conversion to an integer
    // in packetLimit within range.
    return std::isfinite(module.size) && module.size >= 0 && module.size <= kMaxDeclaredMiB;
}

// The most a packet may grow to while it downloads: its declared size
// rounded up to whole MiB, plus 1 MiB; 2 GiB when it declares none.
qint64 packetLimit(const ModuleVersion& module) {
    if (!declaredSizeAcceptable(module) || module.size == 0) return kUnsizedPacketLimit;
    // A declared 10.2 becomes 11, plus 1 is 12 MiB, or 12582912 bytes. The spare room allows for a
    // declared size that was rounded.
    return (static_cast<qint64>(std::ceil(module.size)) + 1) * kMiB;
}

}  // namespace

// Only sets an atomic flag and returns at once; onDownloadData reads it when the next block
// arrives, so a transfer that delivers nothing is not interrupted by this.
void CUpgrade::requestAbort() { abortRequested = true; }

// A missing or empty directory is no leftover, which matters because testCanUpgrade creates an
// empty one. Hidden and system entries count too, so a backup holding a single hidden file still
// blocks.
bool CUpgrade::leftoverBackup(const QString& dir) {
    const QDir backup(dir);
    if (!backup.exists() || backup.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return false;
    upgradeWarning(QStringLiteral("backup of a failed restore kept in ") + dir);
    return true;
}

// Wraps downloadAndCheck so that each of its failures clears the temporary directory in one place.
// The refusal for a leftover backup returns before that and deletes nothing.
UpgradeOpError CUpgrade::downloadUpgradePackets(QVector<ModuleVersion> modules) {
    // The backup then holds the only copy of files a failed restore could not bring back.
    if (leftoverBackup(backupDir)) return UpgradeCheckFailed;
    const UpgradeOpError result = downloadAndCheck(modules);
    if (result != UpgradeSuccess) removeTmpDir();
    return result;
}

UpgradeOpError CUpgrade::downloadAndCheck(const QVector<ModuleVersion>& modules) {
    if (modules.isEmpty()) {
        upgradeWarning(QStringLiteral("no module need update"));
        return UpgradeNothingToDo;
    }
    // All sizes are checked before the first request, so one unacceptable declaration refuses the
    // whole list and nothing is downloaded.
    for (const ModuleVersion& module : modules) {
        if (declaredSizeAcceptable(module)) continue;
        upgradeWarning(QStringLiteral("module ") + module.id + QStringLiteral(" declares ") +
                       QString::number(module.size) + QStringLiteral(" MiB, refused (at most ") +
                       QString::number(kMaxDeclaredMiB) + QStringLiteral(")"));
        return UpgradeQueryOrDownloadFailed;
    }
    // Loaded once for all packets and before any directory is made: without the key no packet
    // could be verified.
    const PublicKey key = loadUpgradePublicKey();
    if (!key) return UpgradeQueryOrDownloadFailed;

    // onDownloadData computes progress from these members, so they must be reset before the first
    // fetchModule, or counts of an earlier job would leak in.
    modulesDone = 0;
    downloadedBytes = 0;
    moduleCount = modules.size();
    totalBytes = 0;
    for (const ModuleVersion& module : modules) totalBytes += packetBytes(module);
    lastProgress = 0;

    if (!createTmpDirForUpgrade()) {
        upgradeWarning(QStringLiteral("createTmpDirForUpgrade failed"));
        return UpgradeCreateDirFailed;
    }
    if (!QDir().mkpath(packetDir)) {
        upgradeWarning(QStringLiteral("mkdir ") + packetDir + QStringLiteral(" failed!"));
        return UpgradeCreateDirFailed;
    }
    for (int i = 0; i < modules.size(); ++i) {
        // Repeated before each packet because the archives and files of the earlier ones have used
        // up space meanwhile. With 100, 200 and 300 MiB declared, the second round asks for 500
        // MiB.
        if (!roomForPackets(modules, i)) return UpgradeCheckFailed;
        const UpgradeOpError fetched = fetchModule(modules[i], key.get());
        if (fetched != UpgradeSuccess) return fetched;
        ++modulesDone;
    }
    // Has to follow the last packet, since it measures what the temporary directory holds by then.
    if (!testCanUpgrade()) {
        upgradeWarning(QStringLiteral("test can upgrade failed!"));
        return UpgradeCheckFailed;
    }
    return UpgradeSuccess;
}

bool CUpgrade::roomForPackets(const QVector<ModuleVersion>& modules, int from) {
    double declared = 0;
    for (int i = from; i < modules.size(); ++i) declared += packetBytes(modules[i]);
    const qint64 free = seams.freeBytes ? seams.freeBytes(tmpDir) : getFreeBytes(tmpDir);
    // An unavailable volume reports 0 free bytes, so any declared size is refused there; modules
    // without a size add 0 and pass.
    if (declared <= static_cast<double>(free)) return true;
    upgradeWarning(QStringLiteral("packets still to fetch declare ") + QString::number(declared, 'f', 0) +
                   QStringLiteral(" bytes, more than the free ") + QString::number(free) + QStringLiteral(" of ") +
                   tmpDir);
    return false;
}

// Each step depends on the one before: store the archive, fetch its signature, verify, and only
// then unpack. The key is borrowed from the caller, which keeps ownership for the whole loop.
UpgradeOpError CUpgrade::fetchModule(const ModuleVersion& module, evp_pkey_st* publicKey) {
    CHttp http;
    http.InitData();
    http.setTimeOut(httpTimeOuts.requestTimeoutMs, httpTimeOuts.lowSpeedBytesPerSecond, httpTimeOuts.lowSpeedSeconds);

    const QString fileName = QUrl(module.url, QUrl::TolerantMode).fileName(QUrl::FullyDecoded);
    if (!isPlainFileName(fileName)) {
        upgradeWarning(QStringLiteral("no plain file name in ") + module.url);
        return UpgradeQueryOrDownloadFailed;
    }
    const QString archive = tmpDir + QDir::separator() + fileName;
    if (downloadFile.isOpen()) downloadFile.close();
    downloadFile.setFileName(archive);
    if (!downloadFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) return UpgradeWriteOrInstallFailed;

    // The callback reads these three during the transfer, so they are set for this packet before
    // DownloadFile is called.
    packetBytesLimit = packetLimit(module);
    packetBytesWritten = 0;
    packetTooLarge = false;
    const HTTP_ERROR got = http.DownloadFile(module.url, DonwloadFileParam{downloadTrampoline, this, nullptr});
    // Closing writes out buffered bytes; verification and unpacking get the archive by its path
    // and need it complete on disk.
    downloadFile.close();
    if (packetTooLarge) {
        upgradeWarning(QStringLiteral("get ") + module.url + QStringLiteral(" stopped, more than ") +
                       QString::number(packetBytesLimit) + QStringLiteral(" bytes"));
    }
    if (got != HTTP_OK) {
        upgradeWarning(QStringLiteral("get ") + module.url + QStringLiteral(" failed"));
        return UpgradeQueryOrDownloadFailed;
    }

    // Only a packet signed by the upgrade key for this module and version is
    // ever unpacked.
    SignatureSink signature;
    // Verification is skipped when the signature cannot be fetched, and both cases end in the same
    // error.
    if (http.DownloadFile(signatureUrl(module.url), DonwloadFileParam{collectSignature, &signature, nullptr}) !=
            HTTP_OK ||
        !verifyFileSignature(signedMessageHead(module.id, module.version), archive, signature.bytes, publicKey)) {
        upgradeWarning(QStringLiteral("verify ") + archive + QStringLiteral(" failed!"));
        return UpgradeQueryOrDownloadFailed;
    }

    const qint64 freeBytes = seams.freeBytes ? seams.freeBytes(packetDir) : getFreeBytes(packetDir);
    if (!do7z(sevenZipPath, archive, packetDir, freeBytes)) {
        upgradeWarning(QStringLiteral("do7z ") + archive + QStringLiteral(" to ") + packetDir + QStringLiteral(" failed!"));
        return UpgradeUnpackFailed;
    }
    return UpgradeSuccess;
}

// Returning n continues the transfer, 0 ends it. The counters move only for blocks that are
// accepted, and downloadedBytes only after the write succeeded.
size_t CUpgrade::onDownloadData(const char* data, size_t size, size_t count) {
    if (abortRequested) return 0;
    const size_t n = size * count;
    // A body beyond its declared size is stopped before it fills the disk.
    if (static_cast<qint64>(n) > packetBytesLimit - packetBytesWritten) {
        packetTooLarge = true;
        return 0;
    }
    packetBytesWritten += static_cast<qint64>(n);
    // A short write, as on a full disk, stops the transfer instead of leaving a gap in the
    // archive.
    if (downloadFile.isOpen() && downloadFile.write(data, static_cast<qint64>(n)) != static_cast<qint64>(n)) return 0;
    downloadedBytes += static_cast<double>(n);
    // Finished modules make up 20 points and received bytes 80. With 1 of 4 modules done and half
    // of the bytes received, that is 5 + 40 = 45.
    double share = moduleCount > 0 ? 20.0 * modulesDone / moduleCount : 0;
    // Without sizes there is no byte share.
    if (totalBytes > 0) share += 80.0 * downloadedBytes / totalBytes;
    // Bodies may exceed their declared size within the limit, which could push the share above
    // 100.
    const int progress = static_cast<int>(std::clamp(share, 0.0, 100.0));
    // After a report of 10 the next one comes at 16 or later, which spares the receivers a signal
    // for every block.
    if (progress - lastProgress > 5) {
        emit signalGetUpgradePacketStatus(UpgradeSuccess, false, progress);
        lastProgress = progress;
    }
    return n;
}

bool CUpgrade::createTmpDirForUpgrade() {
    if (tmpDir.isEmpty()) {
        upgradeWarning(QStringLiteral("tmp dir is null"));
        return false;
    }
    return QDir().mkpath(tmpDir);
}

bool CUpgrade::testCanUpgrade() {
    // The launcher's executable stands for the whole application directory: only this one file is
    // probed.
    const bool writable = seams.appWritable ? seams.appWritable() : [] {
        const QFileInfo self(QCoreApplication::applicationFilePath());
        return self.exists() && self.isWritable();
    }();
    if (!writable) {
        upgradeWarning(QStringLiteral("app dir can not be write"));
        return false;
    }
    upgradeDebug(QStringLiteral("app dir can be write"));
    int count = 0;
    const qint64 size = getDirSize(tmpDir, count);
    upgradeDebug(QString::number(count) + QStringLiteral("files in directory, toatal size is ") + QString::number(size));
    const qint64 free = seams.freeBytes ? seams.freeBytes(appDir) : getFreeBytes(appDir);
    upgradeDebug(QStringLiteral("RemainSize size is ") + QString::number(free));
    // size covers everything below tmpDir, archives included. 300 MiB there require 600 MiB free
    // on the application's volume.
    if (free >= 2 * size) {
        if (!QDir(backupDir).exists() && !QDir().mkdir(backupDir)) {
            upgradeWarning(QStringLiteral("mkdir ") + backupDir + QStringLiteral(" failed!"));
            return false;
        }
        return true;
    }
    upgradeWarning(QStringLiteral("Driver space does not enough"));
    return false;
}

qint64 CUpgrade::getDirSize(const QString& path, int& count) {
    const QFileInfo info(path);
    if (info.isFile()) {
        // Reached only when a caller passes a file, since the recursion below descends into
        // directories only; hence count is set, not increased.
        count = 1;
        return info.size();
    }
    if (!info.isDir()) return 0;
    const QDir dir(path);
    qint64 total = 0;
    for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        total += file.size();
        ++count;
    }
    // Without NoDotAndDotDot the recursion would enter the directory itself again and never end.
    // The same count is passed down, so it adds up over the whole tree.
    for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        total += getDirSize(sub.filePath(), count);
        upgradeDebug(sub.filePath() + QStringLiteral(" size is ") + QString::number(total));
    }
    return total;
}

qint64 CUpgrade::getFreeBytes(const QString& path) {
    const QStorageInfo volume(path);
    return volume.isValid() && volume.isReady() ? volume.bytesAvailable() : 0;
}
