#include "Infra3/File.h"

#include "Infra3/FileDefaultOpt.h"

#include <cstring>

namespace Vornex {
namespace Infra {

// The prefix registry: row 0 is never used, and nothing in this library
// fills a row.
namespace {
struct PrefixRow {
    char prefix[256];
    IFileSystem* fileSystem;
};
PrefixRow g_prefixRows[32];
}  // namespace

IFileSystem* getFileSystem(const char* path) {
    if (path != nullptr) {
        for (int row = 1; row < 32; ++row) {
            const PrefixRow& entry = g_prefixRows[row];
            if (entry.fileSystem == nullptr || entry.prefix[0] == '\0') continue;
            if (std::strncmp(path, entry.prefix, std::strlen(entry.prefix)) == 0) return entry.fileSystem;
        }
    }
    return FileDefaultOpt::instance();
}

bool removeFile(const char* path) { return getFileSystem(path)->remove(path) == 0; }

size_t directoryPartLength(const char* path) {
    size_t cut = 0;
    for (size_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == '/' || path[i] == '\\') cut = i + 1;
    return cut;
}

}  // namespace Infra
}  // namespace Vornex
