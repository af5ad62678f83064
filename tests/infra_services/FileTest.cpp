// The file layer on real files in a temporary directory: open modes,
// searches and their keys, attributes, quiet failures and free space.

#include "Infra3/File.h"
#include "Infra3/FileDefaultOpt.h"
#include "Infra3/FileFind.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace Vornex::Infra;

namespace {

// Each test works in a fresh directory that is removed afterwards, and calls the one shared file
// system object on paths inside it. Files are prepared and checked with standard streams and
// direct system calls, so the layer under test is not its own witness. Log and stdout captures are
// opened just before the calls whose messages matter, which also lets a test prove that nothing
// was logged. The searches hand out integer keys that must be closed, while CFileFind wraps a
// search in an object that can be used again.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vx_file_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        fs = FileDefaultOpt::instance();
    }
    // Removes whatever a test leaves, including the 0400 file: deleting it needs write permission
    // on the directory, not on the file.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string dir;
    FileDefaultOpt* fs = nullptr;
};

TEST_F(FileTest, OpenModesCreateAppendTruncateAndCloseOnExec) {
    struct Case {
        const char* mode;
        const char* before;  // file content before, null when missing
        const char* written;
        const char* after;  // null: the open fails
        bool closeOnExec;
    };
    // "a+" keeps the old text and adds to it, "w" cuts it off, and "r+" writes over it from the
    // start, turning "hello" into "Jello". An "e" in the mode sets close-on-exec; the "d" in "wd"
    // does not stop the open.
    const Case cases[] = {
        {"r", nullptr, "", nullptr, false},
        {"a+", nullptr, "ab", "ab", false},
        {"a+", "ab", "cd", "abcd", false},
        {"ab", "ab", "cd", "abcd", false},
        {"w", "hello", "x", "x", false},
        {"wbe", "hello", "y", "y", true},
        {"r+", "hello", "J", "Jello", false},
        {"ae", nullptr, "z", "z", true},
        {"wd", nullptr, "q", "q", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each case, so no case finds the file of an earlier one.
        const std::string name = "f" + std::to_string(n++);
        if (c.before != nullptr) write(name, c.before);
        testsupport::LogCapture log;
        FILE* f = fs->fopen(path(name).c_str(), c.mode);
        if (c.after == nullptr) {
            EXPECT_EQ(nullptr, f) << c.mode;
            EXPECT_TRUE(log.contains(" _open get error, errno:2, errmsg:No such file or directory")) << c.mode;
            continue;
        }
        ASSERT_NE(nullptr, f) << c.mode;
        const int fdFlags = fcntl(fileno(f), F_GETFD);
        EXPECT_EQ(c.closeOnExec, (fdFlags & FD_CLOEXEC) != 0) << c.mode;
        const size_t length = std::string(c.written).size();
        EXPECT_EQ(length, fs->fwrite(c.written, 1, length, f)) << c.mode;
        // Closing flushes the stream; reading the file back before this could miss the written
        // text.
        EXPECT_EQ(0, fs->fclose(f));
        EXPECT_EQ(c.after, read(name)) << c.mode;
        struct stat st;
        ASSERT_EQ(0, ::stat(path(name).c_str(), &st));
        // Checked only where the layer itself created the file; the others were made by the stream
        // in write() and have the mode it gave them.
        if (c.before == nullptr) {
            EXPECT_EQ(0600u, st.st_mode & 0777) << c.mode;
        }
        EXPECT_TRUE(log.lines().empty()) << c.mode;
    }
}

TEST_F(FileTest, ReadsSeeksAndLinesThroughTheStream) {
    write("lines", "one\ntwo\n");
    FILE* f = fs->fopen(path("lines").c_str(), "r");
    ASSERT_NE(nullptr, f);
    char line[16];
    EXPECT_NE(nullptr, fs->fgets(line, sizeof line, f));
    EXPECT_STREQ("one\n", line);
    EXPECT_EQ(4, fs->ftell(f));
    // From offset 1 of the 8-byte file 7 bytes remain, so a read of 8 comes back short. The zeroed
    // array then still has its last byte as the terminator for the text comparison.
    EXPECT_EQ(0, fs->fseek(f, 1, SEEK_SET));
    char bytes[8] = {0};
    EXPECT_EQ(7u, fs->fread(bytes, 1, sizeof bytes, f));  // short at the end: no error
    EXPECT_STREQ("ne\ntwo\n", bytes);
    EXPECT_EQ(0, fs->fseeki64(f, 4, SEEK_SET));
    EXPECT_EQ(4, fs->ftelli64(f));
    EXPECT_NE(nullptr, fs->fgets(line, sizeof line, f));
    EXPECT_STREQ("two\n", line);
    EXPECT_EQ(nullptr, fs->fgets(line, sizeof line, f));  // the end
    EXPECT_EQ(0, fs->fclose(f));
}

TEST_F(FileTest, InterleavedSearchesKeepTheirOwnKeysAndPlaces) {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "x.log", "y.log"}) write(name, "1");
    FileEntry first{}, second{}, third{};
    const int txt = fs->findfirst(path("*.txt").c_str(), &first);
    const int log = fs->findfirst(path("*.log").c_str(), &second);
    ASSERT_GE(txt, 0);
    ASSERT_GE(log, 0);
    EXPECT_NE(txt, log);

    // findfirst already delivers the first match, so the set starts with it and findnext adds the
    // rest. Sets are used because directory order is not fixed.
    std::set<std::string> logs{second.name};
    // Closed while the other search is still open, which must go on from its own place.
    EXPECT_EQ(0, fs->findclose(txt));
    const int again = fs->findfirst(path("*.txt").c_str(), &third);
    EXPECT_EQ(txt, again);  // the freed key is the lowest free one
    std::set<std::string> txts{third.name};
    while (fs->findnext(again, &third) == 0) txts.insert(third.name);
    while (fs->findnext(log, &second) == 0) logs.insert(second.name);
    EXPECT_EQ((std::set<std::string>{"x.log", "y.log"}), logs);
    EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt", "c.txt"}), txts);
    EXPECT_EQ(0, fs->findclose(again));
    EXPECT_EQ(0, fs->findclose(log));

    // These failures are printed to stdout and not sent to the log, hence the other kind of
    // capture.
    testsupport::StdoutCapture out;
    EXPECT_EQ(-1, fs->findnext(log, &second));
    EXPECT_EQ(-1, fs->findclose(log));
    EXPECT_EQ(-1, fs->findfirst("", &first));
    const std::string printed = out.text();
    EXPECT_NE(std::string::npos, printed.find("Infra FileDefaultOpt::findnext fail!"));
    EXPECT_NE(std::string::npos, printed.find("Infra FileDefaultOpt::findclose fail"));
}

TEST_F(FileTest, FinderGivesPathsAndAttributes) {
    CFileFind find;
    EXPECT_FALSE(find.findFirst(path("nothing*").c_str()));
    // A search that found nothing leaves nothing to continue, so this simply returns false.
    EXPECT_FALSE(find.findNext());

    write("plain", "12345");
    write("readonly", "1");
    ASSERT_EQ(0, chmod(path("readonly").c_str(), 0400));
    write(".hidden", "1");
    ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0700));

    // The same finder is used for one search after another; each findFirst starts again from its
    // own pattern.
    ASSERT_TRUE(find.findFirst(path("pl*").c_str()));
    EXPECT_STREQ("plain", find.fileName());
    EXPECT_EQ(path("plain"), find.filePath());
    EXPECT_EQ(5, find.length());
    EXPECT_TRUE(find.isNormal());
    EXPECT_FALSE(find.findNext());

    struct Case {
        const char* name;
        bool readOnly, directory, hidden;
    };
    const Case cases[] = {
        {"readonly", true, false, false},
        {".hidden", false, false, true},
        {"sub", false, true, false},
    };
    // The patterns here are plain names without wildcards, and each matches just that entry. A
    // single attribute is enough to make isNormal() false.
    for (const Case& c : cases) {
        ASSERT_TRUE(find.findFirst(path(c.name).c_str())) << c.name;
        EXPECT_EQ(c.readOnly, find.isReadOnly()) << c.name;
        EXPECT_EQ(c.directory, find.isDirectory()) << c.name;
        EXPECT_EQ(c.hidden, find.isHidden()) << c.name;
        EXPECT_FALSE(find.isNormal()) << c.name;
    }

    // Every name of the directory, "." and ".." included, as the runtime lists them.
    std::set<std::string> all;
    // "*.*" also matches names without a dot, such as "plain" and "sub".
    for (bool more = find.findFirst(path("*.*").c_str()); more; more = find.findNext()) all.insert(find.fileName());
    EXPECT_EQ((std::set<std::string>{".", "..", ".hidden", "plain", "readonly", "sub"}), all);
}

TEST_F(FileTest, ExpectedFailuresAreQuietOthersAreLogged) {
    testsupport::LogCapture log;
    EXPECT_EQ(-1, fs->remove(path("missing").c_str()));
    EXPECT_EQ(0, fs->mkdir(path("d").c_str()));
    EXPECT_EQ(-1, fs->mkdir(path("d").c_str()));
    // Must stay ahead of the failures below, which do log. Up to here a missing file on remove and
    // an existing directory on mkdir have only returned -1.
    EXPECT_TRUE(log.lines().empty());

    struct stat st;
    ASSERT_EQ(0, ::stat(path("d").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(-1, fs->remove(path("d").c_str()));  // files only
    EXPECT_TRUE(log.contains("remove failed, errno:"));
    EXPECT_EQ(0, fs->rmdir(path("d").c_str()));
    EXPECT_EQ(-1, fs->rmdir(path("d").c_str()));
    EXPECT_TRUE(log.contains("rmdir failed, errno:2"));

    write("gone", "1");
    EXPECT_TRUE(removeFile(path("gone").c_str()));
    // True means that this call removed the file, so a second call on the same name returns false.
    EXPECT_FALSE(removeFile(path("gone").c_str()));
    // Mode 0 asks only whether the file exists.
    EXPECT_EQ(-1, fs->access(path("gone").c_str(), 0));
    EXPECT_EQ(-1, fs->rename(path("gone").c_str(), path("back").c_str()));
    EXPECT_TRUE(log.contains("rename failed, errno:2"));

    // Operations not supported here report failure through their return value, false or -1,
    // whatever the arguments, so null is enough to reach them.
    EXPECT_FALSE(fs->fallocate(nullptr, 0, 1));
    EXPECT_TRUE(log.contains("this platform FileDefaultOpt::fallocate not support."));
    EXPECT_FALSE(fs->fstat(nullptr, nullptr));
    EXPECT_TRUE(log.contains("this platform CLfsFile::fstat not support."));
    EXPECT_EQ(-1, fs->sync());
    EXPECT_EQ(-1, fs->truncate(nullptr, 0));
}

TEST_F(FileTest, StatAndFreeSpaceAgreeWithTheSystem) {
    write("five", "12345");
    FileEntry entry{};
    ASSERT_EQ(0, fs->stat(path("five").c_str(), &entry));
    struct stat st;
    ASSERT_EQ(0, ::stat(path("five").c_str(), &st));
    // stat gives back the path as it was passed, whereas a search entry holds the bare name, such
    // as "x.log".
    EXPECT_EQ(path("five"), entry.name);
    // The entry keeps the mode in 16 bits, so the system's value is narrowed the same way before
    // comparing.
    EXPECT_EQ(static_cast<uint16_t>(st.st_mode), entry.attributes);
    EXPECT_EQ(5, entry.size);
    EXPECT_EQ(st.st_mtime, entry.modificationTime);

    uint64_t toCaller = 0, total = 0, totalFree = 0;
    ASSERT_EQ(0, fs->statfs(dir.c_str(), &toCaller, &total, &totalFree));
    struct statvfs info;
    ASSERT_EQ(0, statvfs(dir.c_str(), &info));
    // statvfs counts blocks in units of f_frsize, so the product is the size in bytes.
    EXPECT_EQ(uint64_t(info.f_blocks) * info.f_frsize, total);
    // Free space moves with other writers; a block size's slack per call.
    EXPECT_NEAR(double(uint64_t(info.f_bavail) * info.f_frsize), double(toCaller), 64.0 * 1024 * 1024);
    // Space reserved for privileged users is part of the total free space but not of what the
    // caller may use.
    EXPECT_LE(toCaller, totalFree);

    testsupport::LogCapture log;
    EXPECT_EQ(-1, fs->statfs(path("missing").c_str(), &toCaller, &total, &totalFree));
    EXPECT_NE(0, fs->stat(path("missing").c_str(), &entry));
    EXPECT_TRUE(log.contains("statfs failed, errno:2"));
    EXPECT_TRUE(log.contains("stat failed, errno:2"));
}

TEST(FileDeathTest, NullOrEmptyModeEndsTheProcess) {
    // The call runs in a child process, so the abort does not end the test run; the second
    // argument is matched against the child's stderr. The DeathTest suffix makes GoogleTest run
    // this suite ahead of the ordinary ones.
    EXPECT_DEATH(FileDefaultOpt::instance()->fopen("/tmp/x", nullptr), "mode != NULL");
    EXPECT_DEATH(FileDefaultOpt::instance()->fopen("/tmp/x", ""), "len > 0");
}

TEST(FileRegistry, EveryPathGetsTheDefaultFileSystem) {
    EXPECT_EQ(FileDefaultOpt::instance(), getFileSystem("/any/path"));
    EXPECT_EQ(FileDefaultOpt::instance(), getFileSystem(nullptr));
    // The length counts everything up to and including the last separator: none in "name", and the
    // four characters a, backslash, b and slash in the next case.
    EXPECT_EQ(0u, directoryPartLength("name"));
    EXPECT_EQ(4u, directoryPartLength("a\\b/name"));
}

}  // namespace
