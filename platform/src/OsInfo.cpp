/*
 * Reports on the process's surroundings: whether a graphical display is configured, where its
 * executable lies and which system version runs. The last two first consult a replaceable source
 * function, guarded by one mutex, and fall back to the proc file system and uname when none is
 * set.
 */
#include "platform/OsInfo.h"

#include <cstdlib>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

std::mutex g_sourceLock;
std::function<std::string()> g_moduleFileNameSource;
std::function<bool(OsVersionInfo&, bool)> g_osVersionSource;

std::string readOwnExecutablePath() {
    // readlink does not say whether it cut the path: grow until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        // readlink writes no terminator, so the length is passed on. A result that fills the
        // buffer may have been cut: a path of exactly 256 bytes is read again with 512.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

bool readKernelVersion(OsVersionInfo& info, bool extended) {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    // A release such as "5.15.0-generic" gives 5 and 15. Text that does not match leaves zeros,
    // and the call still succeeds.
    std::sscanf(name.release, "%u.%u", &major, &minor);
    info = OsVersionInfo{};
    info.platformId = 0;  // not the NT family
    info.major = major;
    info.minor = minor;
    if (extended) info.productType = 0;
    return true;
}

}  // namespace

bool displayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

std::string moduleFileName() {
    std::function<std::string()> source;
    {
        // The function is copied under the lock and called after it is released, so a source may
        // itself call the setters without deadlock.
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_moduleFileNameSource;
    }
    return source ? source() : readOwnExecutablePath();
}

bool queryOsVersion(OsVersionInfo& info, bool extended) {
    std::function<bool(OsVersionInfo&, bool)> source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_osVersionSource;
    }
    return source ? source(info, extended) : readKernelVersion(info, extended);
}

void setModuleFileNameSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_moduleFileNameSource = std::move(source);
}

void setOsVersionSource(std::function<bool(OsVersionInfo&, bool)> source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_osVersionSource = std::move(source);
}

}  // namespace platform
