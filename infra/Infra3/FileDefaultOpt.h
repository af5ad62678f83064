// FileDefaultOpt: the file system over the C runtime and POSIX calls, one
// process-wide instance made on first use and released at exit (or unload).
// Searches are kept in a map from key to directory stream under a lock; the
// calls themselves run outside it.
#pragma once

#include "Infra3/File.h"

namespace Vornex {
namespace Infra {

class FileDefaultOpt : public IFileSystem2 {
public:
    static FileDefaultOpt* instance();

    ~FileDefaultOpt() override;

    // Mode letters: r, w, a, + as fopen; 'e' closes the descriptor on exec;
    // 'b' and 'd' are accepted. A null or empty mode ends the process.
    FILE* fopen(const char* path, const char* mode) override;
    int fclose(FILE* stream) override;
    size_t fread(void* buffer, size_t size, size_t count, FILE* stream) override;
    size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) override;
    int fflush(FILE* stream) override;
    int fseek(FILE* stream, int32_t offset, int origin) override;
    long ftell(FILE* stream) override;
    char* fgets(char* buffer, int size, FILE* stream) override;
    int fputs(const char* text, FILE* stream) override;
    int rename(const char* from, const char* to) override;
    // Files only; a missing file gives -1 without a log line.
    int remove(const char* path) override;
    int findfirst(const char* pattern, FileEntry* entry) override;
    int findnext(int key, FileEntry* entry) override;
    int findclose(int key) override;
    // Mode 0700; an existing directory gives -1 without a log line.
    int mkdir(const char* path) override;
    int rmdir(const char* path) override;
    int statfs(const char* path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) override;
    int access(const char* path, int mode) override;
    int stat(const char* path, FileEntry* entry) override;
    int sync() override { return -1; }
    int64_t fseeki64(FILE* stream, int64_t offset, int origin) override;
    int64_t ftelli64(FILE* stream) override;
    int truncate(FILE* /*stream*/, int64_t /*size*/) override { return -1; }
    bool setvbuf(FILE* stream, char* buffer, int mode, size_t size) override;
    bool fallocate(FILE* stream, int64_t offset, int64_t length) override;
    bool fstat(FILE* stream, FileEntry* entry) override;

    struct Internal;

private:
    FileDefaultOpt();

    Internal* m_internal;
};

}  // namespace Infra
}  // namespace Vornex
