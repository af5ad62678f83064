/*
 * Carries out file operations through C streams and POSIX calls, hands their results back and logs
 * failures with errno. Callers share the object from instance(), whose changing state is the table
 * of open searches. fopen opens a descriptor first and wraps it in a stream, which the other
 * stream calls then take. A search starts in findfirst, which gives out a key; findnext advances
 * it and findclose frees it. nextMatch does the directory reading for both findfirst and findnext.
 */
#include "Infra3/FileDefaultOpt.h"

#include "Infra3/Assert.h"
#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace Vornex {
namespace Infra {

namespace {

// Bytes of buffer fopen asks for on a new stream; it is set there because setvbuf must come before
// any other operation on the stream.
constexpr size_t kStreamBufferSize = 16384;

// One open search: the directory stream and the wildcard it is matched with.
struct DirSearch {
    // Owned by the search: whoever deletes a DirSearch closes this first.
    DIR* dir = nullptr;
    // Already in fnmatch form, as toFnmatchPattern returns it.
    std::string wildcard;
};

// Works only inside member functions, as it logs this, and only with a string literal, which is
// pasted into the format. It reads errno, so it must come before any cleanup call that could
// change it.
#define FILE_WARN(what) \
    INFRA_LOG_WARN("this:%p " what ", errno:%d, errmsg:%s\n", static_cast<void*>(this), errno, std::strerror(errno))

// Windows wildcards know only '*' and '?': brackets and backslashes are
// taken literally, and "*.*" matches every name.
std::string toFnmatchPattern(const std::string& wildcard) {
    // fnmatch would demand a dot in the name here, so a name like "Makefile" would be missed.
    if (wildcard == "*.*") return "*";
    std::string out;
    for (char c : wildcard) {
        // Escaped because fnmatch reads brackets as a character set and a backslash as an escape:
        // "a[1]*" becomes "a\[1\]*".
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void copyName(FileEntry* entry, const char* name) {
    // strncpy writes no terminator when the name fills the space, so the last byte is set by hand;
    // longer names are cut at 259 characters.
    std::strncpy(entry->name, name, sizeof entry->name - 1);
    entry->name[sizeof entry->name - 1] = '\0';
}

// Shared by nextMatch and stat; name and attributes are left to the caller, since the two fill
// attributes differently.
void fillTimes(FileEntry* entry, const struct stat& st) {
    entry->creationTime = st.st_ctime;
    entry->accessTime = st.st_atime;
    entry->modificationTime = st.st_mtime;
    entry->size = st.st_size;
}

// Reads on to the next name the wildcard matches; false at the end.
bool nextMatch(DirSearch* search, FileEntry* entry) {
    for (;;) {
        // readdir answers null both at the end and on an error, and sets errno only for the error.
        // Clearing it first tells the two apart; the end is then reported as ENOENT.
        errno = 0;
        struct dirent* found = readdir(search->dir);
        if (found == nullptr) {
            if (errno == 0) errno = ENOENT;
            return false;
        }
        // Without FNM_PERIOD a '*' also matches a leading dot, so "*" returns "." and ".." too, as
        // hidden directories.
        if (fnmatch(search->wildcard.c_str(), found->d_name, 0) != 0) continue;
        std::memset(entry, 0, sizeof *entry);
        copyName(entry, found->d_name);
        struct stat st;
        // Looks the name up relative to the open directory, so no path has to be built. Links are
        // followed; when this fails, as for a dangling link, the entry is still returned with zero
        // times and size.
        if (fstatat(dirfd(search->dir), found->d_name, &st, 0) == 0) {
            fillTimes(entry, st);
            if (S_ISDIR(st.st_mode)) entry->attributes |= fileAttributeDirectory;
            // Looks at the owner's write bit alone, not at whether this process may write.
            if ((st.st_mode & S_IWUSR) == 0) entry->attributes |= fileAttributeReadOnly;
        }
        if (found->d_name[0] == '.') entry->attributes |= fileAttributeHidden;
        return true;
    }
}

// open(2) flags for a mode; the letters fdopen does not take are left out
// of fdopenMode.
int openFlags(const char* mode, std::string& fdopenMode) {
    const bool read = std::strchr(mode, 'r') != nullptr;
    const bool plus = std::strchr(mode, '+') != nullptr;
    const bool write = std::strchr(mode, 'w') != nullptr;
    const bool append = std::strchr(mode, 'a') != nullptr;
    int flags = 0;
    if (!read) flags |= O_CREAT;
    if (append) flags |= O_APPEND;
    if (write) flags |= O_TRUNC;
    if (plus)
        flags |= O_RDWR;
    else if (!read && (write || append))
        flags |= O_WRONLY;
    if (std::strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
    for (const char* p = mode; *p != '\0'; ++p)
        if (*p != 'e' && *p != 'd') fdopenMode += *p;
    return flags;
}

std::atomic<FileDefaultOpt*> g_instance{nullptr};

// The pointer is emptied before the delete, so instance() cannot hand out the freed object.
void releaseInstance() { delete g_instance.exchange(nullptr); }

}  // namespace

// The lock guards the map only, not the directory streams its searches point to.
struct FileDefaultOpt::Internal {
    CMutex lock;
    std::map<int, DirSearch*> searches;
};

FileDefaultOpt* FileDefaultOpt::instance() {
    static CMutex creationLock;
    FileDefaultOpt* object = g_instance.load();
    if (object != nullptr) return object;
    CMutexGuard guard(creationLock);
    // Checked again because another thread may have built the object while this one waited for the
    // lock.
    object = g_instance.load();
    if (object == nullptr) {
        object = new FileDefaultOpt;
        g_instance.store(object);
        // A failed registration only means the object is not deleted at release; it is still
        // returned and usable.
        if (atModuleExit(releaseInstance) != 0) INFRA_LOG_INFO("atexit failed!\n");
    }
    return object;
}

FileDefaultOpt::FileDefaultOpt() : m_internal(new Internal) {}

// Closes the searches callers left open. It takes no lock, so no other thread may still be using
// the object.
FileDefaultOpt::~FileDefaultOpt() {
    for (auto& open : m_internal->searches) {
        closedir(open.second->dir);
        delete open.second;
    }
    delete m_internal;
}

FILE* FileDefaultOpt::fopen(const char* path, const char* mode) {
    INFRA_ASSERT_TEXT(mode != nullptr, "mode != NULL");
    INFRA_ASSERT_TEXT(std::strlen(mode) > 0, "len > 0");
    std::string fdopenMode;
    const int flags = openFlags(mode, fdopenMode);
    // The 0600 applies only when the call creates the file, and the umask can narrow it further.
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        FILE_WARN("_open get error");
        return nullptr;
    }
    FILE* stream = ::fdopen(fd, fdopenMode.c_str());
    // Until fdopen succeeds the descriptor belongs to this function and must be closed here;
    // afterwards fclose closes it along with the stream.
    if (stream == nullptr) {
        FILE_WARN("_fdopen get error");
        ::close(fd);
        return nullptr;
    }
    ::setvbuf(stream, nullptr, _IOFBF, kStreamBufferSize);
    return stream;
}

int FileDefaultOpt::fclose(FILE* stream) { return ::fclose(stream); }

// The old error and end marks are cleared first, so the check afterwards concerns this call alone.
// The result counts whole items, not bytes; a short count at the end of the file is not logged.
size_t FileDefaultOpt::fread(void* buffer, size_t size, size_t count, FILE* stream) {
    ::clearerr(stream);
    const size_t done = ::fread(buffer, size, count, stream);
    if (::ferror(stream)) {
        INFRA_LOG_WARN("this:%p fread failed or file is ending, expected:%lu, actual:%lu, errno:%d, errmsg:%s\n",
                       static_cast<void*>(this), static_cast<unsigned long>(count),
                       static_cast<unsigned long>(done), errno, std::strerror(errno));
    }
    return done;
}

// The data may only have reached the stream's buffer, so a full count does not rule out a write
// error that shows up later in fflush or fclose.
size_t FileDefaultOpt::fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    ::clearerr(stream);
    const size_t done = ::fwrite(buffer, size, count, stream);
    if (::ferror(stream)) {
        INFRA_LOG_WARN("this:%p fwrite failed, expected:%lu, actual:%lu, errno:%d, errmsg:%s\n",
                       static_cast<void*>(this), static_cast<unsigned long>(count),
                       static_cast<unsigned long>(done), errno, std::strerror(errno));
    }
    return done;
}

int FileDefaultOpt::fflush(FILE* stream) { return ::fflush(stream); }

int FileDefaultOpt::fseek(FILE* stream, int32_t offset, int origin) { return ::fseek(stream, offset, origin); }

long FileDefaultOpt::ftell(FILE* stream) { return ::ftell(stream); }

// Null means end of file or an error; only the error is logged.
char* FileDefaultOpt::fgets(char* buffer, int size, FILE* stream) {
    ::clearerr(stream);
    char* line = ::fgets(buffer, size, stream);
    if (::ferror(stream)) FILE_WARN("fgets failed");
    return line;
}

int FileDefaultOpt::fputs(const char* text, FILE* stream) {
    const int result = ::fputs(text, stream);
    if (result == EOF) FILE_WARN("fputs failed");
    return result;
}

int FileDefaultOpt::rename(const char* from, const char* to) {
    const int result = ::rename(from, to);
    if (result == -1) FILE_WARN("rename failed");
    return result;
}

int FileDefaultOpt::remove(const char* path) {
    const int result = ::unlink(path);
    if (result == -1 && errno != ENOENT) FILE_WARN("remove failed");
    return result;
}

int FileDefaultOpt::findfirst(const char* pattern, FileEntry* entry) {
    if (pattern == nullptr || pattern[0] == '\0') return -1;
    const size_t cut = directoryPartLength(pattern);
    const std::string directory = cut == 0 ? std::string(".") : std::string(pattern, cut);
    DirSearch* search = new DirSearch;
    search->wildcard = toFnmatchPattern(pattern + cut);
    search->dir = opendir(directory.c_str());
    // A directory without any match counts as a failure too, so a key is given out only together
    // with a filled entry.
    if (search->dir == nullptr || !nextMatch(search, entry)) {
        FILE_WARN("_findfirst failed");
        if (search->dir != nullptr) closedir(search->dir);
        delete search;
        return -1;
    }

    int key = 0;
    {
        CMutexGuard guard(m_internal->lock);
        // The lowest key no open search holds.
        for (const auto& open : m_internal->searches) {
            // The map is ordered by key, so the first mismatch is a gap: with 0, 1 and 3 open, key
            // stops at 2. A closed key is therefore soon reused, and its old holder must not use
            // it again.
            if (open.first != key) break;
            ++key;
        }
        if (key == INT_MAX) {
            key = -1;
        } else {
            m_internal->searches[key] = search;
        }
    }
    if (key < 0) {
        std::printf("[%s:%d] Infra FileDefaultOpt::findfirst fail!\n", __FILE__, __LINE__);
        closedir(search->dir);
        delete search;
    }
    return key;
}

// Only the lookup holds the lock, so the caller must not close this key while the call runs. At
// the end it returns -1 but the search stays open until findclose.
int FileDefaultOpt::findnext(int key, FileEntry* entry) {
    DirSearch* search = nullptr;
    {
        CMutexGuard guard(m_internal->lock);
        auto found = m_internal->searches.find(key);
        if (found != m_internal->searches.end()) search = found->second;
    }
    if (search == nullptr) {
        std::printf("[%s:%d] Infra FileDefaultOpt::findnext fail!\n", __FILE__, __LINE__);
        return -1;
    }
    return nextMatch(search, entry) ? 0 : -1;
}

int FileDefaultOpt::findclose(int key) {
    DirSearch* search = nullptr;
    {
        CMutexGuard guard(m_internal->lock);
        auto found = m_internal->searches.find(key);
        if (found != m_internal->searches.end()) {
            search = found->second;
            // Taking the search out under the lock lets just one caller get the pointer, so it is
            // closed and deleted once.
            m_internal->searches.erase(found);
        }
    }
    if (search == nullptr) {
        std::printf("[%s:%d] Infra FileDefaultOpt::findclose fail\n", __FILE__, __LINE__);
        return -1;
    }
    const int result = closedir(search->dir);
    delete search;
    return result;
}

int FileDefaultOpt::mkdir(const char* path) {
    const int result = ::mkdir(path, 0700);
    if (result == -1 && errno != EEXIST) FILE_WARN("mkdir failed");
    return result;
}

int FileDefaultOpt::rmdir(const char* path) {
    const int result = ::rmdir(path);
    if (result == -1) FILE_WARN("rmdir failed");
    return result;
}

int FileDefaultOpt::statfs(const char* path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) {
    struct statvfs info;
    if (::statvfs(path, &info) != 0) {
        FILE_WARN("statfs failed");
        return -1;
    }
    // The block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. f_bavail
    // leaves out blocks reserved for privileged users, which f_bfree includes.
    const uint64_t unit = info.f_frsize;
    if (freeToCaller != nullptr) *freeToCaller = uint64_t(info.f_bavail) * unit;
    if (total != nullptr) *total = uint64_t(info.f_blocks) * unit;
    if (totalFree != nullptr) *totalFree = uint64_t(info.f_bfree) * unit;
    return 0;
}

int FileDefaultOpt::access(const char* path, int mode) { return ::access(path, mode); }

int FileDefaultOpt::stat(const char* path, FileEntry* entry) {
    struct stat st;
    const int result = ::stat(path, &st);
    if (result != 0) {
        FILE_WARN("stat failed");
        return result;
    }
    std::memset(entry, 0, sizeof *entry);
    copyName(entry, path);
    // These are the st_mode bits, not FileAttribute values: 0x10 here is the group's write
    // permission, so a directory must be recognised with S_ISDIR.
    entry->attributes = static_cast<uint16_t>(st.st_mode);
    fillTimes(entry, st);
    return result;
}

int64_t FileDefaultOpt::fseeki64(FILE* stream, int64_t offset, int origin) { return ::fseeko(stream, offset, origin); }

int64_t FileDefaultOpt::ftelli64(FILE* stream) { return ::ftello(stream); }

// A buffer passed in must outlive its use by the stream.
bool FileDefaultOpt::setvbuf(FILE* stream, char* buffer, int mode, size_t size) {
    if (::setvbuf(stream, buffer, mode, size) != 0) {
        INFRA_LOG_WARN("FileDefaultOpt::setvbuf failed\n");
        return false;
    }
    return true;
}

bool FileDefaultOpt::fallocate(FILE* /*stream*/, int64_t /*offset*/, int64_t /*length*/) {
    INFRA_LOG_ERROR("this platform FileDefaultOpt::fallocate not support.\n");
    return false;
}

// Leaves the entry unwritten, so callers must check the result before reading it.
bool FileDefaultOpt::fstat(FILE* /*stream*/, FileEntry* /*entry*/) {
    INFRA_LOG_ERROR("this platform CLfsFile::fstat not support.\n");
    return false;
}

}  // namespace Infra
}  // namespace Vornex
