#pragma once
// Questions about the running process and the operating system that the
// Qt programs ask: the executable's own path and the OS version record.
// Both answers can be replaced by a test.

#include <functional>
#include <string>

namespace platform {

// True when the process is given a graphical display (DISPLAY or
// WAYLAND_DISPLAY is set and not empty).
bool displayAvailable();

// Full path of the running executable, read without any length limit.
// Empty when the OS does not tell.
std::string moduleFileName();

// The platform id of the NT family in the OS version record.
constexpr unsigned kOsPlatformNt = 2;

// The OS version record: platform id, major and minor version, and the
// product type (1 workstation, 2 domain controller, 3 server; 0 unknown).
struct OsVersionInfo {
    unsigned platformId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned productType = 0;
};

// Fills `info`. `extended` asks for the full record with the product type;
// without it only platform id and version are filled. False when the OS
// gives no answer.
bool queryOsVersion(OsVersionInfo& info, bool extended);

// Test seams: an empty function restores the real answer.
void setModuleFileNameSource(std::function<std::string()> source);
void setOsVersionSource(std::function<bool(OsVersionInfo&, bool extended)> source);

}  // namespace platform
