// The log mode, the module filter table logModuleFilter and the byte
// accounting table logModuleBytes, with the switches every line reads.
#include "Infra3/LogOutput.h"

#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"

#include <atomic>
#include <map>

namespace Vornex {
namespace Infra {

namespace {

// Largest count a module can reach; the table holds 64-bit values, so a sum can pass this limit
// and be compared before it is stored.
constexpr uint64_t kByteCountLimit = 4294967295u;

std::atomic<int> g_logMode{2};
std::atomic<bool> g_versionSuppressed{false};
std::atomic<bool> g_moduleFilterOn{false};
std::atomic<bool> g_moduleAccountingOn{false};

// The lock guards only the map; the mode and switches above are atomics, read without it.
struct ModuleFilter {
    CMutex lock;
    std::map<std::string, bool> enabled;
};
struct ModuleBytes {
    CMutex lock;
    std::map<std::string, uint64_t> bytes;
};

// get() may give null, so code that touches a table checks first: without the filter modules pass,
// without the byte table nothing is counted.
TExitReleased<ModuleFilter> g_logModuleFilter;
TExitReleased<ModuleBytes> g_logModuleBytes;

}  // namespace

void setLogMode(int mode) { g_logMode.store(mode); }
int getLogMode() { return g_logMode.load(); }

bool logVersionSuppressed() { return g_versionSuppressed.load(); }

void setLogModuleEnabled(const char* module, bool enabled) {
    ModuleFilter* filter = g_logModuleFilter.get();
    if (filter == nullptr || module == nullptr) return;
    CMutexGuard guard(filter->lock);
    // Adds or overwrites; no entry is removed, but a module set back to true passes just like an
    // unlisted one.
    filter->enabled[module] = enabled;
}

bool logModulePasses(const char* module) {
    // Decided before the table is touched, so in modes other than 1 a line takes no lock here.
    if (getLogMode() != 1 || !g_moduleFilterOn.load() || module == nullptr) return true;
    ModuleFilter* filter = g_logModuleFilter.get();
    if (filter == nullptr) return true;
    CMutexGuard guard(filter->lock);
    auto found = filter->enabled.find(module);
    return found == filter->enabled.end() || found->second;
}

void countLogModuleBytes(const char* module, int length) {
    ModuleBytes* table = g_logModuleBytes.get();
    // A negative length would turn into a huge unsigned value in the sum below.
    if (table == nullptr || module == nullptr || module[0] == '\0' || length < 0) return;
    CMutexGuard guard(table->lock);
    uint64_t& count = table->bytes[module];
    // A count of 4294967290 plus a 10-byte line gives 4294967300, so 4294967295 is stored and
    // stays.
    count = count + static_cast<uint64_t>(length) > kByteCountLimit ? kByteCountLimit
                                                                     : count + static_cast<uint64_t>(length);
}

uint64_t logModuleByteCount(const char* module) {
    ModuleBytes* table = g_logModuleBytes.get();
    if (table == nullptr || module == nullptr) return 0;
    CMutexGuard guard(table->lock);
    // find, not [], so that asking about a module adds no entry.
    auto found = table->bytes.find(module);
    return found == table->bytes.end() ? 0 : found->second;
}

namespace logdetail {

void setLogSwitches(bool versionSuppressed, bool moduleFilterOn, bool moduleAccountingOn) {
    // Three separate stores: a line logged meanwhile may see some new switches and some old.
    g_versionSuppressed.store(versionSuppressed);
    g_moduleFilterOn.store(moduleFilterOn);
    g_moduleAccountingOn.store(moduleAccountingOn);
}

void prepareLogModules() {
    g_logModuleFilter.get();
    g_logModuleBytes.get();
}

bool accountingOn() { return g_moduleAccountingOn.load(); }

}  // namespace logdetail

}  // namespace Infra
}  // namespace Vornex
