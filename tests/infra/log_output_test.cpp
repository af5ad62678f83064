// The logger's further outputs: the log file (single file, rolling by size
// and by day, time in names, pruning, reopening the newest), the switches
// that turn it off or leave the version out, the module filter, the byte
// accounting, and the console colours that only a terminal gets.

#include "Infra3/LogOutput.h"
#include "Infra3/PrintLog.h"
#include "log_capture.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

using namespace Vornex::Infra;
using testsupport::LogCapture;
using testsupport::StdoutCapture;

namespace {

// A directory of the test's own, removed with what is in it.
class TempDir {
public:
    // mkdtemp writes the final name over the six X characters, so it needs a writable,
    // null-terminated copy of the pattern. If it fails the path stays empty, which the file test
    // asserts against before it uses the directory.
    TempDir() {
        std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/logoutXXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        m_path = mkdtemp(buffer.data()) != nullptr ? buffer.data() : "";
    }
    // rmdir removes empty directories only, so the files have to go first.
    ~TempDir() {
        for (const std::string& name : files()) std::remove((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    // Skipping names that begin with a dot leaves out "." and "..". The sorted result has the same
    // order as the keys of a std::map, so the file test can compare the two lists directly.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_path.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Without its newline; a file that is missing or empty gives an empty string.
    std::string firstLine(const std::string& name) const {
        std::ifstream in(m_path + "/" + name);
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    std::string m_path;
};

// Settings back to the untouched ones after each case.
class LogOutputTest : public ::testing::Test {
protected:
    // These settings are shared by the whole process. googletest calls this after a failed
    // assertion too, so one failing case does not change the next test.
    void TearDown() override {
        setLogOutputSettings(LogOutputSettings());
        setLogMode(2);
    }
};

// Month and day are given as they appear in file names: 2025, 10, 24 leads to "2025-10-24". The
// default time is the one the "time in file names" case expects, 09-15-02.
LogTimeRecord dateRecord(int year, int month, int day, int hour = 9, int minute = 15, int second = 2) {
    return LogTimeRecord{year, month, day, 3, hour, minute, second, 0, {0, 0, 0, 0}};
}

// Ages each rolling file by the date in its name (one second more per
// index), so that "oldest" and "newest" do not depend on how fast the test ran.
void ageFilesByTheirNames(const TempDir& dir) {
    for (const std::string& name : dir.files()) {
        std::tm when{};
        int index = 0;
        // All four numbers must be found. "app" has none, and "app_2025-10-24-09-15-02_0" stops
        // after three because a '-' stands where the '_' should be, so such files keep their real
        // times.
        if (std::sscanf(name.c_str(), "app_%d-%d-%d_%d", &when.tm_year, &when.tm_mon, &when.tm_mday, &index) != 4)
            continue;
        // std::tm counts years from 1900 and months from 0, so 2025-10 becomes 125 and 9. Noon
        // with an unknown daylight-saving flag keeps the result on the intended day.
        when.tm_year -= 1900;
        when.tm_mon -= 1;
        when.tm_hour = 12;
        when.tm_isdst = -1;
        // The first entry is the access time, the second the modification time. For one day, index
        // 0 gets 12:00:00 and index 1 gets 12:00:01.
        const timespec times[2] = {{std::mktime(&when) + index, 0}, {std::mktime(&when) + index, 0}};
        utimensat(AT_FDCWD, (dir.path() + "/" + name).c_str(), times, 0);
    }
}

// One step of a case: a line written by the rolling output with a made-up
// date, or logged through logPrint (today's time, every switch applied), or
// the settings given again (which closes the file).
struct Step {
    // For a reopen step neither the text nor the record is used; for a logged step the record is
    // not used.
    enum Kind { rolling, logged, reopen } kind;
    std::string text;
    LogTimeRecord record;
};
Step rollingLine(const std::string& text, const LogTimeRecord& record) { return {Step::rolling, text, record}; }
Step loggedLine(const std::string& text) { return {Step::logged, text, {}}; }
Step reopenFile() { return {Step::reopen, "", {}}; }

const std::string k60(57, 'x');  // with the step's own two characters and '\n': 60 bytes

// Each case gets a fresh directory, changes the prepared settings, runs its steps and closes the
// file. Then the names in the directory must be exactly the expected ones and each file's first
// line must match. First lines are enough to tell which step started a file.
TEST_F(LogOutputTest, FilesAreNamedRolledPrunedAndSwitchedAsSet) {
    struct Case {
        const char* name;
        std::function<void(LogOutputSettings&)> set;
        std::vector<Step> steps;
        std::map<std::string, std::string> files;  // name -> first line (its text, for logged lines)
        // An empty string here or in the next member means that the header is not checked for it.
        std::string headerHas = "";                // in the header of a logged first line
        std::string headerLacks = "";
    };
    const LogTimeRecord oct24 = dateRecord(2025, 10, 24), oct25 = dateRecord(2025, 10, 25);
    // In the size case each line has 60 bytes and the limit is 100. L2 still goes into file 0,
    // which holds 60 bytes at that point and 120 afterwards, so L3 starts file 1. A file may thus
    // end up larger than the limit. L2 is no file's first line and does not appear in the
    // expectations.
    const Case cases[] = {
        {"untouched settings write nothing", [](LogOutputSettings& s) { s.pathPrefix.clear(); },
         {loggedLine("a\n"), rollingLine("b\n", oct24)}, {}},
        {"size limit starts the next index of the day",
         [](LogOutputSettings& s) { s.sizeLimit = 100; },
         {rollingLine("L1" + k60 + "\n", oct24), rollingLine("L2" + k60 + "\n", oct24),
          rollingLine("L3" + k60 + "\n", oct24)},
         {{"app_2025-10-24_0", "L1" + k60}, {"app_2025-10-24_1", "L3" + k60}}},
        {"daily rolling starts a file for the new date",
         [](LogOutputSettings& s) { s.dailyRolling = true; },
         {rollingLine("L1\n", oct24), rollingLine("L2\n", oct24), rollingLine("L3\n", oct25)},
         {{"app_2025-10-24_0", "L1"}, {"app_2025-10-25_0", "L3"}}},
        {"without daily rolling a new date keeps the file", [](LogOutputSettings&) {},
         {rollingLine("L1\n", oct24), rollingLine("L2\n", oct25)}, {{"app_2025-10-24_0", "L1"}}},
        {"time in file names", [](LogOutputSettings& s) { s.timeInFileNames = true; },
         {rollingLine("L1\n", oct24)}, {{"app_2025-10-24-09-15-02_0", "L1"}}},
        {"pruning keeps the newest two",
         [](LogOutputSettings& s) {
             // Four days make four files. With a maximum of two, the files of the 21st and 22nd
             // must be gone at the end, while those of the 23rd and 24th stay.
             s.dailyRolling = true;
             s.maxFiles = 2;
         },
         {rollingLine("D1\n", dateRecord(2025, 10, 21)), rollingLine("D2\n", dateRecord(2025, 10, 22)),
          rollingLine("D3\n", dateRecord(2025, 10, 23)), rollingLine("D4\n", oct24)},
         {{"app_2025-10-23_0", "D3"}, {"app_2025-10-24_0", "D4"}}},
        {"a restart appends to the newest file",
         [](LogOutputSettings& s) { s.dailyRolling = true; },
         {rollingLine("L1\n", dateRecord(2025, 10, 23)), rollingLine("L2\n", oct24), reopenFile(),
          rollingLine("L3\n", oct24), reopenFile(), rollingLine("L4\n", oct25)},
         {{"app_2025-10-23_0", "L1"}, {"app_2025-10-24_0", "L2"}, {"app_2025-10-25_0", "L4"}}},
        {"single file is emptied at its limit",
         [](LogOutputSettings& s) {
             // Logged lines carry a header on top of their 60 bytes, so two of them are past 100
             // in any case. Whether the first or the second line crosses the limit, the third
             // finds the file full and becomes its first line.
             s.singleFile = true;
             s.sizeLimit = 100;
         },
         {loggedLine("S1" + k60 + "\n"), loggedLine("S2" + k60 + "\n"), loggedLine("S3" + k60 + "\n")},
         {{"app", "S3" + k60}}},
        {"file output switched off",
         [](LogOutputSettings& s) {
             // Single-file output is chosen as well, so the switch has something to suppress: the
             // logged line must not even create the file.
             s.singleFile = true;
             s.fileOutputOff = true;
         },
         {loggedLine("S1\n")}, {}},
        {"version in the header", [](LogOutputSettings& s) { s.singleFile = true; }, {loggedLine("V1\n")},
         {{"app", "V1"}}, " mod:1.2 "},
        {"version suppressed",
         [](LogOutputSettings& s) {
             // With the version left out the colon goes too, so the header has " mod " where the
             // case above has " mod:1.2 ".
             s.singleFile = true;
             s.versionSuppressed = true;
         },
         {loggedLine("V1\n")}, {{"app", "V1"}}, " mod ", "1.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        LogOutputSettings settings;
        settings.directory = dir.path();
        // The path prefix is filled in before the case's own function runs, because the first case
        // clears it again to get settings without a log file.
        settings.pathPrefix = dir.path() + "/app";
        c.set(settings);
        setLogOutputSettings(settings);
        {
            LogCapture quiet;  // the console lines are not what is checked
            for (const Step& step : c.steps) {
                if (step.kind == Step::rolling) {
                    EXPECT_EQ(0, appendRollingLogFile(step.text.c_str(), int(step.text.size()), step.record));
                } else if (step.kind == Step::logged) {
                    // The text goes through "%s", so it is never read as a format string. The
                    // module and version given here are what the header expectations of the last
                    // two cases look for.
                    logPrint(4, "mod", "f.cpp", "fn", 7, "1.2", "%s", step.text.c_str());
                } else {
                    setLogOutputSettings(settings);
                }
                // Done after each step, because the next one may prune or reopen by age. Files
                // made within one fast run would otherwise have nearly equal times.
                ageFilesByTheirNames(dir);
            }
        }
        setLogOutputSettings(LogOutputSettings());  // closes the file
        std::vector<std::string> expectedNames;
        for (const auto& file : c.files) expectedNames.push_back(file.first);
        // Compares the complete list, so a surplus file fails the case just like a missing one.
        EXPECT_EQ(expectedNames, dir.files());
        for (const auto& file : c.files) {
            const std::string first = dir.firstLine(file.first);
            // A line from the rolling output is stored as it was given, while a logged one begins
            // with a bracketed header. "[... mod:1.2 ...]V1" is split after the first ']' into the
            // header and "V1"; a raw line is compared whole.
            const bool logged = !first.empty() && first[0] == '[';
            const std::string header = logged ? first.substr(0, first.find(']') + 1) : "";
            EXPECT_EQ(file.second, logged ? first.substr(header.size()) : first);
            if (!c.headerHas.empty()) {
                EXPECT_NE(std::string::npos, header.find(c.headerHas)) << header;
            }
            if (!c.headerLacks.empty()) {
                EXPECT_EQ(std::string::npos, header.find(c.headerLacks)) << header;
            }
        }
    }
}

// The directory does not exist, so the search for the newest file cannot succeed. The call must
// return -1 and say why on standard output, which is why that is captured here instead of the log
// lines.
TEST_F(LogOutputTest, UnsearchableDirectoryFailsTheRollingOutputWithItsLine) {
    LogOutputSettings settings;
    settings.directory = "/nonexistent-log-directory";
    settings.pathPrefix = "/nonexistent-log-directory/app";
    setLogOutputSettings(settings);
    StdoutCapture out;
    const std::string line = "lost\n";
    EXPECT_EQ(-1, appendRollingLogFile(line.c_str(), int(line.size()), dateRecord(2025, 10, 24)));
    EXPECT_NE(std::string::npos, out.text().find("no such logpath"));
}

// A disabled module is silenced in mode 1 with the filter on, and in that setup alone. Modules
// that were never listed, and a null module, pass the filter. Mode 0 prints nothing even with the
// filter off.
TEST_F(LogOutputTest, ModuleFilterDecidesOnlyInModeOneWithTheFilterOn) {
    setLogModuleEnabled("off", false);
    setLogModuleEnabled("on", true);
    struct Case {
        int mode;
        bool filterOn;
        const char* module;
        bool printed;
    };
    const Case cases[] = {
        {2, true, "off", true},       {1, false, "off", true}, {1, true, "off", false},
        {1, true, "on", true},        {1, true, "unlisted", true}, {1, true, nullptr, true},
        {0, false, "unlisted", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.filterOn ? " filter " : " no filter ") +
                     (c.module ? c.module : "null"));
        LogOutputSettings settings;
        settings.moduleFilterOn = c.filterOn;
        setLogOutputSettings(settings);
        setLogMode(c.mode);
        LogCapture capture;
        // The result of logPrint is positive exactly when the line is printed. The next check
        // confirms the same from the printer's side.
        EXPECT_EQ(c.printed, logPrint(4, c.module, "f.cpp", "fn", 1, "", "text\n") > 0);
        EXPECT_EQ(c.printed ? 1u : 0u, capture.lines().size());
    }
}

TEST_F(LogOutputTest, ByteCountsAddUpPerModuleAndSaturate) {
    LogCapture capture;
    const int before = int(logModuleByteCount("counted"));
    EXPECT_EQ(0, before);
    // Accounting is off by default: the line is printed and has a positive result, but adds
    // nothing to the module's count.
    const int off = logPrint(4, "counted", "f.cpp", "fn", 1, "", "not counted yet\n");
    EXPECT_GT(off, 0);
    EXPECT_EQ(0u, logModuleByteCount("counted"));

    LogOutputSettings settings;
    settings.moduleAccountingOn = true;
    setLogOutputSettings(settings);
    const int first = logPrint(4, "counted", "f.cpp", "fn", 1, "", "one\n");
    const int second = logPrint(4, "counted", "f.cpp", "fn", 1, "", "two two\n");
    // The count grows by what logPrint returns, so the sum of the two results must match it
    // exactly.
    EXPECT_EQ(uint64_t(first + second), logModuleByteCount("counted"));
    EXPECT_EQ(0u, logModuleByteCount("other"));
    // A line without a module name is not counted under the empty name.
    logPrint(4, "", "f.cpp", "fn", 1, "", "empty module\n");
    EXPECT_EQ(0u, logModuleByteCount(""));

    // Twice INT_MAX is 4294967294, one below the 32-bit unsigned maximum. Adding 5 would wrap to
    // 3, but the count must stop at 4294967295 and stay there on further calls.
    countLogModuleBytes("big", INT_MAX);
    countLogModuleBytes("big", INT_MAX);
    EXPECT_EQ(4294967294u, logModuleByteCount("big"));
    countLogModuleBytes("big", 5);
    EXPECT_EQ(4294967295u, logModuleByteCount("big"));
    countLogModuleBytes("big", INT_MAX);
    EXPECT_EQ(4294967295u, logModuleByteCount("big"));
}

// Each case turns on one switch or a few and gives the full header expected between the brackets.
// The pieces are regular expressions because the time differs from run to run; literal dots and
// bars are therefore escaped.
TEST_F(LogOutputTest, HeaderSwitchesLeaveOutOrAddTheirParts) {
    // Pieces of the header as regular expressions.
    const std::string tid = std::to_string(vxplat::currentThreadId());
    const std::string time = R"(\d\d:\d\d:\d\d )", date = R"(\d{4}-\d\d-\d\dT)";
    const std::string modVer = R"(mod:5\.3\.4 )", fileLine = R"(f\.cpp:88)";
    struct Case {
        const char* name;
        std::function<void(LogHeaderSwitches&)> set;
        std::string header;  // between the brackets
    };
    // Leaving a part out does not always take its separator along. Without the time the header
    // still begins with a space, without the module the version keeps its colon as in " :5.3.4 ",
    // and without the file name the line number stands alone.
    const Case cases[] = {
        {"none", [](LogHeaderSwitches&) {}, time + "warn " + modVer + tid + " " + fileLine},
        {"no time", [](LogHeaderSwitches& h) { h.noTime = true; }, " warn " + modVer + tid + " " + fileLine},
        {"no level", [](LogHeaderSwitches& h) { h.noLevel = true; }, time + modVer + tid + " " + fileLine},
        {"no module", [](LogHeaderSwitches& h) { h.noModule = true; }, time + R"(warn :5\.3\.4 )" + tid + " " + fileLine},
        {"no version", [](LogHeaderSwitches& h) { h.noVersion = true; }, time + "warn mod " + tid + " " + fileLine},
        {"no module, no version",
         [](LogHeaderSwitches& h) {
             // With both gone the colon disappears as well, unlike in the case that drops the
             // module alone.
             h.noModule = true;
             h.noVersion = true;
         },
         time + "warn " + tid + " " + fileLine},
        {"no thread id", [](LogHeaderSwitches& h) { h.noThreadId = true; }, time + "warn " + modVer + fileLine},
        {"no file", [](LogHeaderSwitches& h) { h.noFile = true; }, time + "warn " + modVer + tid + " 88"},
        {"no line", [](LogHeaderSwitches& h) { h.noLine = true; }, time + "warn " + modVer + tid + R"( f\.cpp:)"},
        {"with function", [](LogHeaderSwitches& h) { h.withFunction = true; },
         time + "warn " + modVer + tid + " " + fileLine + " fn"},
        {"with date", [](LogHeaderSwitches& h) { h.withDate = true; },
         date + time + "warn " + modVer + tid + " " + fileLine},
        {"with milliseconds", [](LogHeaderSwitches& h) { h.withMilliseconds = true; },
         R"(\d\d:\d\d:\d\d\.\d{3} )" + std::string("warn ") + modVer + tid + " " + fileLine},
        {"tagged", [](LogHeaderSwitches& h) { h.tagged = true; },
         R"(\|T: )" + time + R"(L:warn \|\[mod\] \[ver:5\.3\.4\] tid:)" + tid + R"( F:f\.cpp\|l:88\|m:)"},
        {"tagged with date and function",
         [](LogHeaderSwitches& h) {
             h.tagged = true;
             h.withDate = true;
             h.withFunction = true;
         },
         R"(\|T: )" + date + time + R"(L:warn \|\[mod\] \[ver:5\.3\.4\] tid:)" + tid +
             R"( F:f\.cpp\|l:88\|f:fn\|m:)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogHeaderSwitches switches;
        c.set(switches);
        setLogHeaderSwitches(switches);
        LogCapture capture;
        // Level 3 is the one shown as "warn". The function is passed with its scopes, but the
        // expected headers contain just "fn", so the part up to the last "::" must be cut off.
        logPrint(3, "mod", "f.cpp", "ns::Cls::fn", 88, "5.3.4", "x\n");
        // Reset before the assertion below, which would leave the test on failure; TearDown does
        // not touch the header switches.
        setLogHeaderSwitches(LogHeaderSwitches());
        ASSERT_EQ(1u, capture.lines().size());
        // regex_match has to cover the whole line, so any extra character in or after the header
        // fails the case.
        EXPECT_TRUE(std::regex_match(capture.lines()[0], std::regex(R"(\[)" + c.header + R"(\]x\n)")))
            << capture.lines()[0];
    }
}

// The three sinks append to one shared list, which thus records the order of the calls. For a line
// of the hooked thread it must be printer, listener, hook. A line from another thread must reach
// the first two but not the hook.
TEST_F(LogOutputTest, ThreadHookGetsItsOwnThreadsLinesAfterPrinterAndListeners) {
    std::vector<std::string> order;
    std::mutex lock;
    struct Sink {
        std::vector<std::string>* order;
        std::mutex* lock;
        const char* name;
        void onLine(const char* line) {
            std::lock_guard<std::mutex> guard(*lock);
            order->push_back(std::string(name) + " " + line);
        }
    } printer{&order, &lock, "printer"}, listener{&order, &lock, "listener"}, hook{&order, &lock, "hook"};
    LogLineDelegate toPrinter, toListener, toHook;
    toPrinter.bind<&Sink::onLine>(&printer);
    toListener.bind<&Sink::onLine>(&listener);
    toHook.bind<&Sink::onLine>(&hook);
    setLogPrinter(toPrinter);
    ASSERT_TRUE(addLogListener(toListener));

    // The hook is handed over by pointer and belongs to the calling thread. It is taken off again
    // below, before the delegate goes out of scope.
    setThreadLogHook(&toHook);
    logPrint(4, "m", "f", "", 1, "", "mine\n");
    // Joined at once, so the other thread's line falls between "mine" and "after" in the list.
    std::thread([] { logPrint(4, "m", "f", "", 1, "", "other thread\n"); }).join();
    setThreadLogHook(nullptr);
    logPrint(4, "m", "f", "", 1, "", "after\n");

    // The sinks are locals, so the logger must let go of them before the test returns.
    removeLogListener(toListener);
    setLogPrinter(LogLineDelegate());
    std::vector<std::string> kinds;
    for (const std::string& entry : order) {
        // An entry looks like "hook [header]mine" plus a newline. Cutting after the first ']' and
        // dropping the last character leaves "mine", and the word before the first space is the
        // sink, which gives "hook mine". The changing header does not take part in the comparison.
        const std::string text = entry.substr(entry.find(']') + 1);
        kinds.push_back(entry.substr(0, entry.find(' ')) + " " + text.substr(0, text.size() - 1));
    }
    const std::vector<std::string> expected = {"printer mine",         "listener mine",         "hook mine",
                                               "printer other thread", "listener other thread", "printer after",
                                               "listener after"};
    EXPECT_EQ(expected, kinds);
}

// Standard output on a pseudo-terminal for the object's life; what arrived.
class TerminalStdout {
public:
    TerminalStdout() : m_ok(openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) == 0) {
        if (m_ok) m_redirect.reset(new testsupport::StdoutRedirect(m_slave));
    }
    ~TerminalStdout() {
        // Standard output goes back to its old target before the terminal is closed; otherwise
        // descriptor 1 would still refer to it.
        m_redirect.reset();
        if (m_ok) {
            close(m_master);
            close(m_slave);
        }
    }
    bool ok() const { return m_ok; }
    // Ends the redirection first, which also flushes what stdio still buffers into the terminal.
    // Later output no longer arrives here.
    std::string text() {
        if (m_redirect) m_redirect->restore();
        std::string all;
        char chunk[4096];
        // The object keeps the slave side open, so the master never reports an end and a plain
        // read would block once drained. Reading stops when nothing has arrived for 200 ms.
        pollfd ready{m_master, POLLIN, 0};
        // Everything was written before the restore; wait only for it to show.
        while (m_ok && poll(&ready, 1, 200) > 0) {
            const ssize_t n = read(m_master, chunk, sizeof chunk);
            if (n <= 0) break;
            all.append(chunk, size_t(n));
        }
        return all;
    }

private:
    // Must stay declared before m_ok. Members are initialized in this order, and the initializer
    // of m_ok calls openpty, which fills both descriptors; the other way round the -1 values would
    // overwrite them.
    int m_master = -1, m_slave = -1;
    bool m_ok;
    std::unique_ptr<testsupport::StdoutRedirect> m_redirect;
};

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(LogColour, TerminalGetsTheLevelsColourUntilTheLineEnds) {
    struct Case {
        int level;
        const char* colour;
    };
    // The terminal colours for levels 1 to 4 are magenta, red, yellow and green.
    const Case cases[] = {{1, "\033[35m"}, {2, "\033[31m"}, {3, "\033[33m"}, {4, "\033[32m"}};
    setLogLevel(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TerminalStdout terminal;
        ASSERT_TRUE(terminal.ok());
        logPrint(c.level, "mod", "f.cpp", "fn", 1, "", "first part, ");
        // The first part had no newline, so this text continues the same line without a new header
        // or a new colour.
        logPrint(c.level, "mod", "f.cpp", "fn", 1, "", "continued\n");
        const std::string out = terminal.text();
        // One header, so one colour; one reset, after the line's end.
        EXPECT_EQ(1u, count(out, c.colour)) << out;
        // One sequence for the colour and one for the reset; a third would mean that the
        // continuation was coloured again.
        EXPECT_EQ(2u, count(out, "\033[")) << out;
        const size_t reset = out.find("\033[0m");
        ASSERT_NE(std::string::npos, reset) << out;
        EXPECT_LT(out.find("continued"), reset) << out;
    }
    // Puts back the threshold that LogCapture also treats as the normal one.
    setLogLevel(4);
}

TEST(LogColour, NoColourSwitchKeepsTheTerminalPlain) {
    LogHeaderSwitches switches;
    switches.noColour = true;
    setLogHeaderSwitches(switches);
    // A real terminal is needed here: on a file or a pipe the output would be plain anyway and the
    // switch would prove nothing.
    TerminalStdout terminal;
    ASSERT_TRUE(terminal.ok());
    logPrint(2, "mod", "f.cpp", "fn", 1, "", "plain error\n");
    const std::string out = terminal.text();
    // No fixture resets this test's switches, so it does so itself before the checks.
    setLogHeaderSwitches(LogHeaderSwitches());
    EXPECT_NE(std::string::npos, out.find("plain error")) << out;
    EXPECT_EQ(std::string::npos, out.find('\033')) << out;
}

TEST(LogColour, FilesAndPipesNeverSeeColours) {
    // Standard output now leads to a temporary file. The colour switch is left at its default, so
    // the missing escape character comes from the target not being a terminal.
    StdoutCapture out;
    logPrint(2, "mod", "f.cpp", "fn", 1, "", "plain error\n");
    const std::string text = out.text();
    EXPECT_NE(std::string::npos, text.find("plain error")) << text;
    EXPECT_EQ(std::string::npos, text.find('\033')) << text;
}

}  // namespace
