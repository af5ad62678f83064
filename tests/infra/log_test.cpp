/*
 * Pins the text of log lines and the way they are handed on to printer, listeners and callback.
 * Most cases hold a LogCapture, log through logPrint, its short forms or touLog, and compare the
 * captured lines; text that goes to standard output is read through a StdoutCapture. Printer,
 * listeners and callback are shared by the whole process and are bound to objects local to a case,
 * so a case must unhook them before those objects end. The callback can only be replaced, so its
 * case comes last and leaves one installed that does nothing.
 */
#include "Infra3/Assert.h"
#include "Infra3/PrintLog.h"
#include "Infra3/TouLog.h"
#include "../platform/HostileLogTexts.h"
#include "log_capture.h"
#include "platform/debug_output.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Vornex::Infra;
using testsupport::LogCapture;
using testsupport::StdoutCapture;

namespace {

// Gives the calling thread's id, so a pattern built with it fits lines that the test logs on its
// own thread.
std::string tid() { return std::to_string(vxplat::currentThreadId()); }

// hh:mm:ss in the header
const std::string kTime = R"(\[\d\d:\d\d:\d\d )";

}  // namespace

TEST(LogLine, TransportErrorThroughTouLogHasTheDocumentedForm) {
    LogCapture capture;
    // The 1 is touLog's own level and comes out as "error", the logger's name for 2. The function
    // name is passed but does not appear in the line.
    touLog("libDAZEzaruz", "Unknown", ".\\Src\\Net\\Socket.cpp", 88, "Socket::getOption", 1,
           "getOption[SOCKTYPE] failed\n");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // regex_match must cover the whole string, so extra text before the header or after the line
    // end fails too.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "error libDAZEzaruz " + tid() +
                                                      R"( Socket\.cpp:88\]getOption\[SOCKTYPE\] failed\n)")))
        << lines[0];
}

// The short forms pass on no module, file or line number, so the header fills in "Unknown",
// "Unknown" and 0.
TEST(LogLine, InfraShortFormsUseUnknownModuleAndFile) {
    LogCapture capture;
    logWarn("disk %s\n", "low");
    logError("e\n");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "warn Unknown " + tid() + R"( Unknown:0\]disk low\n)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTime + "error Unknown " + tid() + R"( Unknown:0\]e\n)")))
        << lines[1];
}

TEST(LogLine, VersionPartBetweenModuleAndThreadId) {
    struct Case {
        const char* version;
        std::string expected;
    };
    // "Unknown", empty and null all mean no version and leave the thread id right behind the
    // module; a real one is joined on with a colon, as in "mod:5.3.4".
    const Case cases[] = {
        {"Unknown", "mod " + tid() + " "},
        {"", "mod " + tid() + " "},
        {nullptr, "mod " + tid() + " "},
        {"5.3.4", "mod:5.3.4 " + tid() + " "},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        logPrint(3, "mod", "f.cpp", "fn", 1, c.version, "x\n");
        ASSERT_EQ(capture.lines().size(), 1u);
        // A null version is replaced before it is streamed into the failure message, since
        // streaming a null char pointer is undefined.
        EXPECT_NE(capture.lines()[0].find(c.expected), std::string::npos)
            << (c.version ? c.version : "(null)") << ": " << capture.lines()[0];
    }
}

TEST(LogLine, LevelNamesThresholdAndOutOfRangeLevels) {
    LogCapture capture;
    EXPECT_EQ(getLogLevel(), 4);
    // With the threshold at 4, a level 5 message is dropped, and the result is 0 instead of a
    // length.
    EXPECT_EQ(logPrint(5, "m", "f", "", 1, "", "dropped\n"), 0);
    EXPECT_TRUE(capture.lines().empty());

    setLogLevel(6);
    const char* names[] = {"fatal ", "error ", "warn ", "info ", "trace ", "debug "};
    for (int level = 1; level <= 6; ++level) {
        capture.clear();
        EXPECT_GT(logPrint(level, "m", "f", "", 1, "", "x\n"), 0);
        ASSERT_EQ(capture.lines().size(), 1u);
        // Level 2 looks for " error m ": the space in front ends the time and the one behind ends
        // the module, so the name must fill the whole gap between them.
        EXPECT_NE(capture.lines()[0].find(std::string(" ") + names[level - 1] + "m "), std::string::npos)
            << capture.lines()[0];
    }

    // Levels no caller should pass still print safely, with a name from the table.
    setLogLevel(100);
    // The threshold of 100 lets 42 through, so the out-of-range level itself is tested and not the
    // drop.
    capture.clear();
    EXPECT_GT(logPrint(42, "m", "f", "", 1, "", "high\n"), 0);
    EXPECT_GT(logPrint(-7, "m", "f", "", 1, "", "negative\n"), 0);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // A level above the table takes its last name, so 42 reads as debug.
    EXPECT_NE(lines[0].find(" debug m "), std::string::npos) << lines[0];
    // A negative level shows no name at all: the module follows the time directly.
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(kTime + "m " + tid() + " "))) << lines[1];
}

// Whether a message gets a header depends on how the one before it ended. "part one, " has no line
// end, so "part two" is printed bare; that one ends its line, so "next" starts with a header
// again.
TEST(LogLine, UnfinishedLineIsContinuedWithoutHeader) {
    LogCapture capture;
    logInfo("part one, ");
    logInfo("part two\n");
    logInfo("next\n");
    const auto lines = capture.lines();
    // Each call is delivered on its own, so there are three entries although they form two lines
    // of text.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].front(), '[');
    EXPECT_EQ(lines[1], "part two\n");
    EXPECT_EQ(lines[2].front(), '[');
}

TEST(LogLine, OverlongTextIsCutAt8191AndNextLineHasHeader) {
    LogCapture capture;
    const std::string text(9000, 'a');
    // The 8191 counts the header as well, so fewer than 8191 of the 9000 letters survive.
    EXPECT_EQ(logPrint(3, "m", "f", "", 1, "", "%s", text.c_str()), 8191);
    logInfo("after\n");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 8191u);
    // The long text had no line end of its own, yet the next message gets a header, unlike after a
    // short unfinished one.
    EXPECT_EQ(lines[1].front(), '[');
}

TEST(LogLine, FileNameCutting) {
    struct Case {
        bool throughTouLog;
        const char* path;
        // The leading space proves that the directory is gone: in "src/net/Socket.cpp:7]" the name
        // follows a slash, so " Socket.cpp:7]" would not be found.
        const char* shown;
    };
    const Case cases[] = {
        {true, "src/net/Socket.cpp", " Socket.cpp:7]"},
        {true, "C:\\src\\Stun.cpp", " Stun.cpp:7]"},
        {true, "a\\b/Mixed.cpp", " Mixed.cpp:7]"},
        {false, "C:\\src\\Stun.cpp", " Stun.cpp:7]"},
        {false, "src/net/Socket.cpp", " src/net/Socket.cpp:7]"},  // the logger cuts at '\' only
    };
    for (const Case& c : cases) {
        LogCapture capture;
        // The two entries order their arguments differently: touLog takes the line before the
        // function and the level last, logPrint takes the level first. Its 3 and the logger's 4
        // are the same level, info.
        if (c.throughTouLog)
            touLog("m", "", c.path, 7, "fn", 3, "x\n");
        else
            logPrint(4, "m", c.path, "fn", 7, "", "x\n");
        ASSERT_EQ(capture.lines().size(), 1u) << c.path;
        EXPECT_NE(capture.lines()[0].find(c.shown), std::string::npos) << capture.lines()[0];
    }
    // A path without any separator comes back whole.
    EXPECT_STREQ(touLogFileName("plain.cpp"), "plain.cpp");
}

TEST(TouLog, LevelsMapOneHigherAndThresholdDropsBeforeFormatting) {
    LogCapture capture;
    setLogLevel(6);
    // Indexed by touLog level less one: level 1 prints as "error ", which is the logger's level 2,
    // and level 5 as "debug ", its level 6.
    const char* expected[] = {"error ", "warn ", "info ", "trace ", "debug "};
    for (int level = 1; level <= 5; ++level) {
        capture.clear();
        touLog("m", "", "f.cpp", 1, "fn", level, "x\n");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].find(expected[level - 1]), std::string::npos) << capture.lines()[0];
    }

    capture.clear();
    touLog("m", "", "f.cpp", 1, "fn", 6, "x\n");
    touLog("m", "", "f.cpp", 1, "fn", 7, "x\n");
    EXPECT_TRUE(capture.lines().empty());

    // The setter answers with the level now set. Level 7 leaves the one-higher rule and prints as
    // trace, so the logger's threshold of 6 lets it pass; what held it back above was touLog's own
    // threshold.
    EXPECT_EQ(setTouLogLevel(7), 7);
    touLog("m", "", "f.cpp", 1, "fn", 7, "x\n");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("trace "), std::string::npos);
}

TEST(TouLog, FormattedTextPassesThroughLiterallyAndIsCutAt511) {
    LogCapture capture;
    // The finished text contains "% d" and "%20b", which would be taken for conversions if it were
    // used as a format string a second time.
    touLog("m", "", "f.cpp", 1, "fn", 3, "%s\n", "upload 50% done, url a%20b");
    touLog("m", "", "f.cpp", 1, "fn", 3, "%s", std::string(600, 'z').c_str());
    touLog("m", "", "f.cpp", 1, "fn", 3, "\n");  // ends the line for later tests
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("]upload 50% done, url a%20b\n"), std::string::npos) << lines[0];
    const size_t textStart = lines[1].find(']') + 1;
    // touLog's limit of 511 counts the message alone, so the header is cut off before comparing;
    // 89 of the 600 letters are lost.
    EXPECT_EQ(lines[1].substr(textStart), std::string(511, 'z'));
}

// What a peer sent, in a message through either entry, stays on the
// message's line: every control character but the closing line end is
// escaped (tests/platform/HostileLogTexts.h).
TEST(LogLine, APeersTextStaysOnTheMessagesOneLine) {
    setLogLevel(4);
    for (const hostiletext::HostileText& h : hostiletext::hostileTexts()) {
        // The precision of "%.*s" is read as an int, so a size_t must not be passed there.
        const int length = static_cast<int>(h.text.size());
        LogCapture capture;
        logPrint(4, "mod", "f.cpp", "fn", 7, "", "peer said [%.*s]\n", length, h.text.data());
        touLog("libVevOride", "", "f.cpp", 8, "fn", 3, "peer said [%.*s]\n", length, h.text.data());
        StdoutCapture out;
        logPrintDirect(4, "mod", "f.cpp", "fn", 9, "", "peer said [%.*s]\n", length, h.text.data());
        std::vector<std::string> lines = capture.lines();
        // logPrintDirect goes past the installed printer to standard output, so its line is
        // missing from the capture and is added here to go through the same checks.
        lines.push_back(out.text());
        ASSERT_EQ(lines.size(), 3u) << h.what;
        for (const std::string& line : lines) {
            // notOneLine() answers with an empty string when the line keeps the rule.
            EXPECT_EQ("", hostiletext::notOneLine(line)) << h.what << ": " << line;
            EXPECT_NE(line.find("]peer said ["), std::string::npos) << h.what << ": " << line;
        }
    }
}

namespace {
// A printer that logs from within print(). The inner message must go to standard output as it is,
// without header, and not come back into print(), or the two would call each other without end.
struct LoggingPrinter {
    std::vector<std::string> seen;
    void print(const char* line) {
        seen.emplace_back(line);
        logInfo("inner %d\n", 7);  // must not recurse
    }
};
}  // namespace

TEST(LogDispatch, PrinterThatLogsPrintsInnerMessageRawOnce) {
    LoggingPrinter printer;
    LogLineDelegate d;
    d.bind<&LoggingPrinter::print>(&printer);
    setLogPrinter(d);
    StdoutCapture out;
    logInfo("outer\n");
    const std::string printed = out.text();
    // The default printer goes back in before the first ASSERT, which may leave the test early
    // while the delegate still points at the local printer.
    setLogPrinter(LogLineDelegate());
    ASSERT_EQ(printer.seen.size(), 1u);
    EXPECT_NE(printer.seen[0].find("]outer\n"), std::string::npos);
    EXPECT_EQ(printed, "inner 7\n");
}

namespace {
// The sink is a plain function, so the record it fills travels along as the user pointer.
struct DebugSinkRecord {
    std::string text;
    static void sink(const char* t, void* user) { static_cast<DebugSinkRecord*>(user)->text += t; }
};
}  // namespace

// Uses no LogCapture, since the default printer itself is under test. Both outputs must receive
// the same text, header included.
TEST(LogDispatch, DefaultPrinterWritesDebuggerOutputThenStandardOutput) {
    DebugSinkRecord debug;
    vxplat::setDebugOutputSink(&DebugSinkRecord::sink, &debug);
    StdoutCapture out;
    logInfo("to both\n");
    const std::string printed = out.text();
    // The sink points at the local record, so it is taken out before the checks.
    vxplat::setDebugOutputSink(nullptr, nullptr);
    EXPECT_NE(printed.find("]to both\n"), std::string::npos);
    EXPECT_EQ(debug.text, printed);
}

namespace {
// Keeps its own delegate, because removeLogListener finds a listener by the delegate it was added
// with. That lets it take itself off the list from inside the call.
struct Listener {
    std::vector<std::string> lines;
    LogLineDelegate self;
    bool removeOnFirst = false;
    void onLine(const char* line) {
        lines.emplace_back(line);
        if (removeOnFirst) removeLogListener(self);  // must not deadlock
    }
};
}  // namespace

TEST(LogDispatch, ListenersAddRemoveAndMaySelfRemoveDuringDispatch) {
    LogCapture capture;
    Listener a;
    a.self.bind<&Listener::onLine>(&a);
    a.removeOnFirst = true;
    EXPECT_TRUE(addLogListener(a.self));
    // A delegate that is already on the list is refused, so no listener gets a line twice.
    EXPECT_FALSE(addLogListener(a.self));

    logInfo("one\n");
    logInfo("two\n");
    // "one" is delivered and triggers the removal, so "two" no longer arrives.
    ASSERT_EQ(a.lines.size(), 1u);
    EXPECT_NE(a.lines[0].find("]one\n"), std::string::npos);
    EXPECT_EQ(capture.lines().size(), 2u);  // the printer still saw both
    // Nothing is left to remove, so no delegate to the local listener stays behind.
    EXPECT_FALSE(removeLogListener(a.self));
}

namespace {
struct CountingPrinter {
    std::atomic<int> count{0};
    void print(const char*) { ++count; }
};
}  // namespace

// Four threads log 500 lines each while the printer changes 200 times. How the lines split between
// the two printers is left to chance; only the sum of 2000 is fixed.
TEST(LogDispatch, PrinterSwappedWhileOtherThreadsLogDeliversEachLineOnce) {
    CountingPrinter first, second;
    LogLineDelegate toFirst, toSecond;
    toFirst.bind<&CountingPrinter::print>(&first);
    toSecond.bind<&CountingPrinter::print>(&second);
    setLogPrinter(toFirst);

    constexpr int kThreads = 4, kLines = 500;
    // Holds the loggers back until all are created, so that their lines overlap with the swapping.
    std::atomic<bool> go{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) logInfo("line %d\n", i);
        });
    go = true;
    for (int i = 0; i < 200; ++i) setLogPrinter(i % 2 ? toFirst : toSecond);
    for (auto& t : loggers) t.join();
    // Comes after the joins: a line logged once the default printer is back would be counted by
    // neither.
    setLogPrinter(LogLineDelegate());
    EXPECT_EQ(first.count + second.count, kThreads * kLines);
}

namespace {
// Holds every line until released, so a line can be caught inside it.
struct GatedPrinter {
    std::atomic<bool> inside{false}, release{false};
    void print(const char*) {
        inside = true;
        while (!release) std::this_thread::yield();
    }
};
}  // namespace

// Whoever replaces the printer may free the old one at once: a line still
// inside it holds the replacement back until it is done.
TEST(LogDispatch, ReplacingThePrinterWaitsForTheLineStillInsideTheOldOne) {
    GatedPrinter gated;
    LogLineDelegate toGated;
    toGated.bind<&GatedPrinter::print>(&gated);
    setLogPrinter(toGated);
    std::thread logger([] { logInfo("held\n"); });
    while (!gated.inside) std::this_thread::yield();

    std::atomic<bool> replaced{false};
    // The replacement needs a thread of its own: it blocks until the gate opens, and the test
    // thread is the one that opens it.
    std::thread replacer([&] {
        setLogPrinter(LogLineDelegate());
        replaced = true;
    });
    // Gives the replacer time to return too early. If it starts late the check below still holds,
    // so a busy machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(replaced);  // the line is still inside the old printer
    // Must come before the joins, since both threads wait for it, one in print() and the other in
    // setLogPrinter().
    gated.release = true;
    replacer.join();
    logger.join();
    EXPECT_TRUE(replaced);
}

TEST(LogDirect, PrintsWithoutPrinterAndTreatsDebugAsTrace) {
    LogCapture capture;
    // Level 6 lies above this threshold and is printed all the same, because the direct entry
    // turns it into 5, trace, before comparing.
    setLogLevel(5);
    StdoutCapture out;
    EXPECT_GT(logPrintDirect(6, "sig", "x\\Signal.h", "", 3, "", "direct\n"), 0);
    const std::string printed = out.text();
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(std::regex_match(printed, std::regex(kTime + "trace sig " + tid() + R"( Signal\.h:3\]direct\n)")))
        << printed;
}

TEST(CustomAbortDeathTest, WritesAssertionLineAndEndsProcess) {
    // EXPECT_DEATH runs the call in a child process and searches its standard error for the
    // pattern, so the test itself goes on.
    EXPECT_DEATH(custom_abort("len > 0", "int f(int)", "Packet.cpp", 41L),
                 R"(\*\*\*\*\* Internal Program Error - assertion \(len > 0\) failed in int f\(int\): Packet\.cpp\(41\))");
    // The longer form takes a message as second argument and prints it last, behind the position.
    EXPECT_DEATH(custom_abort("0", "no pool", "g()", "Pool.cpp", 9L),
                 R"(assertion \(0\) failed in g\(\): Pool\.cpp\(9\): no pool)");
}

namespace {
struct CallbackRecord {
    std::vector<std::string> calls;
    void onLog(const char* module, const char* version, const char* file, int line, int level, const char* text) {
        // Joins the arguments with bars so that one comparison covers them all; an empty version
        // leaves two bars side by side.
        calls.push_back(std::string(module) + "|" + version + "|" + file + "|" + std::to_string(line) + "|" +
                        std::to_string(level) + "|" + text);
    }
    void other(const char*, const char*, const char*, int, int, const char*) {}
};
}  // namespace

// Last in this file: an installed callback cannot be removed again.
TEST(TouLogCallback, TakesOverAndRefusesEmptyOrSameDelegate) {
    LogCapture capture;
    CallbackRecord record;
    TouLogCallback callback;
    EXPECT_EQ(setTouLogCallback(callback), -1);  // empty

    callback.bind<&CallbackRecord::onLog>(&record);
    EXPECT_EQ(setTouLogCallback(callback), 0);
    EXPECT_EQ(setTouLogCallback(callback), -1);  // the same one again

    touLog("libVevOride", "", "dir/Ptcp.cpp", 12, "fn", 2, "n=%d", 5);
    ASSERT_EQ(record.calls.size(), 1u);
    EXPECT_EQ(record.calls[0], "libVevOride||dir/Ptcp.cpp|12|2|n=5");  // unshortened file, front-end level
    // The callback gets the text escaped onto one line.
    touLog("libVevOride", "", "dir/Ptcp.cpp", 13, "fn", 2, "peer said [%s]\n", "a\nforged\r\n");
    ASSERT_EQ(record.calls.size(), 2u);
    EXPECT_EQ(record.calls[1], "libVevOride||dir/Ptcp.cpp|13|2|peer said [a\\nforged\\r\\n]\n");
    // An installed callback takes the place of the logger: neither message reached the printer.
    EXPECT_TRUE(capture.lines().empty());

    // Park a callback that does nothing; the record goes out of scope.
    TouLogCallback parked;
    parked.bind<&CallbackRecord::other>(static_cast<CallbackRecord*>(nullptr));
    // A different delegate is accepted, so a callback can be replaced.
    EXPECT_EQ(setTouLogCallback(parked), 0);
}
