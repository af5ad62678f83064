// The file layer: IFileSystem (extended by IFileSystem2) of file and
// directory operations, the prefix registry that picks the file system for a
// path, and the file entry that searches and stat fill.
//
//   IFileSystem* fs = getFileSystem(path);     // FileDefaultOpt unless a prefix row matches
//   FILE* f = fs->fopen(path, "a+e");           // null, with a warn line, on failure
//   fs->fwrite(data, 1, size, f);
//   fs->fclose(f);
//
// Every operation reports failure by its result and a warn line; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Vornex {
namespace Infra {

enum FileAttribute : uint16_t {
    fileAttributeNormal = 0,
    fileAttributeReadOnly = 0x01,
    fileAttributeHidden = 0x02,
    fileAttributeDirectory = 0x10,
};

struct FileEntry {
    char name[260];       // name (searches) or path (stat), at most 259 characters
    uint16_t attributes;  // FileAttribute bits; stat stores the mode bits here
    int64_t creationTime;      // seconds since 1970 (status change time: Linux keeps no birth time)
    int64_t accessTime;
    int64_t modificationTime;
    int64_t size;  // bytes
};

class IFileSystem {
public:
    virtual ~IFileSystem() {}

    virtual FILE* fopen(const char* path, const char* mode) = 0;
    virtual int fclose(FILE* stream) = 0;
    virtual size_t fread(void* buffer, size_t size, size_t count, FILE* stream) = 0;
    virtual size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) = 0;
    virtual int fflush(FILE* stream) = 0;
    // 32-bit offset; fseeki64 takes a 64-bit one.
    virtual int fseek(FILE* stream, int32_t offset, int origin) = 0;
    virtual long ftell(FILE* stream) = 0;
    virtual char* fgets(char* buffer, int size, FILE* stream) = 0;
    virtual int fputs(const char* text, FILE* stream) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int remove(const char* path) = 0;
    // Starts a search for pattern (a directory part and a wildcard name);
    // the search key, or -1. The entry receives the first match.
    virtual int findfirst(const char* pattern, FileEntry* entry) = 0;
    // 0 with the next match in entry; negative at the end or on error.
    virtual int findnext(int key, FileEntry* entry) = 0;
    virtual int findclose(int key) = 0;
    virtual int mkdir(const char* path) = 0;
    virtual int rmdir(const char* path) = 0;
    // Bytes free to the caller, in total and free in total on the path's file system.
    virtual int statfs(const char* path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int stat(const char* path, FileEntry* entry) = 0;
    // Reserved for a file system that needs a flush of its own; nothing calls it.
    virtual int sync() { return 0; }
    virtual int64_t fseeki64(FILE* /*stream*/, int64_t /*offset*/, int /*origin*/) { return -1; }
    virtual int64_t ftelli64(FILE* /*stream*/) { return -1; }
};

class IFileSystem2 : public IFileSystem {
public:
    // Reserved for a file system that can truncate an open file; nothing calls it.
    virtual int truncate(FILE* stream, int64_t size) = 0;
    virtual bool setvbuf(FILE* stream, char* buffer, int mode, size_t size) = 0;
    virtual bool fallocate(FILE* stream, int64_t offset, int64_t length) = 0;
    virtual bool fstat(FILE* stream, FileEntry* entry) = 0;
};

// The file system for path: the first registry row (from row 1) whose prefix
// begins the path, else the FileDefaultOpt instance. No row is filled in this
// library, so every path gets FileDefaultOpt.
IFileSystem* getFileSystem(const char* path);
// remove on the path's file system; true when it answered 0.
bool removeFile(const char* path);
// The length of path's directory part: up to and including its last '/' or
// '\', 0 when it has none.
size_t directoryPartLength(const char* path);

}  // namespace Infra
}  // namespace Vornex
