/*
 * Works out where the daemon keeps its files. The log and configuration paths are both built on
 * the base directory, which depends on the program's drive and, on drive C, on the Windows version
 * class. Nothing is cached or created here, so each call asks the platform again.
 */
#include "DaemonDirs.h"

#include <string>

#include "platform/OsInfo.h"

namespace {

constexpr unsigned kProductWorkstation = 1;

}  // namespace

int getOsVersionClass() {
    platform::OsVersionInfo info;
    bool extended = true;
    // Without the extended record the product type is not used, so only 5.1 can still be
    // recognised.
    if (!platform::queryOsVersion(info, true)) {
        extended = false;
        if (!platform::queryOsVersion(info, false)) return 4;
    }
    if (info.platformId != platform::kOsPlatformNt) return 4;
    // Only the extended record tells a workstation from a server.
    const bool workstation = extended && info.productType == kProductWorkstation;
    if (info.major == 5 && info.minor == 1) return 0;
    if (info.major == 6 && info.minor == 1 && workstation) return 1;
    if (info.major == 6 && info.minor == 2 && workstation) return 2;
    if (info.major == 10 && info.minor == 0 && workstation) return 3;
    // Servers end here, and so does an unlisted version such as 6.3.
    return 4;
}

QString getBaseDir() {
    std::string path = platform::moduleFileName();
    const int first = path.empty() ? 0 : static_cast<unsigned char>(path[0]);
    // The mask drops the ASCII case bit: 'c' - 'C' is 32, and 32 & 0xDF is 0, so both cases match.
    if (((first - 'C') & 0xDF) != 0) {
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        // D:\Apps\bin\x.exe becomes D:/Apps/bin.
        const std::string::size_type slash = path.rfind('/');
        if (slash != std::string::npos) path.erase(slash);
        return QString::fromLocal8Bit(path.data(), static_cast<int>(path.size()));
    }
    if (getOsVersionClass() == 0) return QStringLiteral("C:/HalvexSettings/HalvexDesk");
    return QStringLiteral("C:/Users/") + QStringLiteral("Public/") + QStringLiteral("HalvexDesk");
}

QString getLogDir() {
    return getBaseDir() + QStringLiteral("/") + QStringLiteral("Log") + QStringLiteral("/") +
           QStringLiteral("client_log") + QStringLiteral("/");
}

QString getConfDir() {
    return getBaseDir() + QStringLiteral("/") + QStringLiteral("Conf") + QStringLiteral("/") + QStringLiteral("User") +
           QStringLiteral("/");
}
