// zrl::DPrintLog under ZRL_CONSOLE=problems (set by CMake for this test):
// every line reaches the log file with its source file's base name and one
// line end; stderr gets the warnings and errors alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/HostileLogTexts.h"
#include "zrl/DPrintLog.h"

namespace {

// A file that cannot be opened reads as an empty string, so a log that was never created fails the
// comparison instead of stopping the test.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One call to Log and what it must leave behind; with onStderr set, stderr must carry the same
// bytes as the file.
struct LineCase {
    int level;
    const char* text;     // as the caller passes it
    const char* written;  // the line in the file
    bool onStderr;
};

TEST(DPrintLog, FileGetsEveryLineStderrTheProblemsEachWithOneLineEnd) {
    const std::string dir = ::testing::TempDir();
    const std::string logPath = dir + "/zrl-" + std::to_string(::getpid()) + ".log";
    const std::string errPath = logPath + ".stderr";
    // The header cases keep [L4] in the written line even when the level word sends them to
    // stderr: only the routing follows that word.
    const LineCase cases[] = {
        {4, "plain info\n", "[L4]  PellixDll.cpp:31 Pellix_log: plain info\n", false},
        {4, "ends with CR LF\r\n", "[L4]  PellixDll.cpp:31 Pellix_log: ends with CR LF\n", false},
        {4, "no line end", "[L4]  PellixDll.cpp:31 Pellix_log: no line end\n", false},
        {2, "a call\n", "[L2]  PellixDll.cpp:31 Pellix_log: a call\n", false},
        {5, "a warning\n", "[L5]  PellixDll.cpp:31 Pellix_log: a warning\n", true},
        {6, "an error\n", "[L6]  PellixDll.cpp:31 Pellix_log: an error\n", true},
        // Forwarded from the infrastructure logger at level 4: its header's
        // level word decides.
        {4, "[08:00:01 info libVevOride 7 Link.cpp:9]linked\n",
         "[L4]  PellixDll.cpp:31 Pellix_log: [08:00:01 info libVevOride 7 Link.cpp:9]linked\n", false},
        {4, "[08:00:02 warn libVevOride 7 Link.cpp:9]device is offline\n",
         "[L4]  PellixDll.cpp:31 Pellix_log: [08:00:02 warn libVevOride 7 Link.cpp:9]device is offline\n", true},
        {4, "[08:00:03 error libVevOride 7 Link.cpp:9]server error\n",
         "[L4]  PellixDll.cpp:31 Pellix_log: [08:00:03 error libVevOride 7 Link.cpp:9]server error\n", true},
        {4, "[08:00:04 fatal Unknown 7 Unknown:0]gone\n",
         "[L4]  PellixDll.cpp:31 Pellix_log: [08:00:04 fatal Unknown 7 Unknown:0]gone\n", true},
        {4, "[not a header warn\n", "[L4]  PellixDll.cpp:31 Pellix_log: [not a header warn\n", false},
    };
    // Both grow with each call, so comparing whole files also catches a line that is missing,
    // doubled or out of order.
    std::string wantFile, wantStderr;
    zrl::DPrintLog::instance().setLogFile(logPath);
    // Flushed before descriptor 2 moves, or text still buffered would land in the capture file.
    std::fflush(stderr);
    // The capture swaps the descriptor, not the stream, so it catches writes through stdio and
    // straight to descriptor 2 alike; this duplicate brings the old target back.
    const int savedStderr = ::dup(2);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(errFd, 0);
    ::dup2(errFd, 2);
    for (const LineCase& c : cases) {
        zrl::DPrintLog::instance().Log("/home/build/tree/pellix/P2PDll/PellixDll.cpp", 31, "Pellix_log", "", c.level,
                                       "%s", c.text);
        wantFile += c.written;
        if (c.onStderr) wantStderr += c.written;
    }
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    ::close(errFd);
    zrl::DPrintLog::instance().setLogFile(std::string());
    EXPECT_EQ(wantFile, readFile(logPath));
    EXPECT_EQ(wantStderr, readFile(errPath));
    std::remove(logPath.c_str());
    std::remove(errPath.c_str());
}

// A text a peer sent, forwarded in a line, stays on that line: one line in
// the file per call, whatever the text holds.
TEST(DPrintLog, APeersTextStaysOnItsLine) {
    const std::string logPath = ::testing::TempDir() + "/zrl-hostile-" + std::to_string(::getpid()) + ".log";
    zrl::DPrintLog::instance().setLogFile(logPath);
    const std::vector<hostiletext::HostileText> texts = hostiletext::hostileTexts();
    for (const hostiletext::HostileText& h : texts) {
        // The explicit length bounds the copy without relying on a terminating zero; a zero byte
        // inside the text still ends it early.
        zrl::DPrintLog::instance().Log("PellixDll.cpp", 31, "Pellix_log", "", 4, "peer said [%.*s]\n",
                                       static_cast<int>(h.text.size()), h.text.data());
    }
    zrl::DPrintLog::instance().setLogFile(std::string());
    // Read and removed ahead of the checks, so a failed assertion below leaves no file behind.
    const std::string written = readFile(logPath);
    std::remove(logPath.c_str());
    // Offset of the first byte not yet matched to a call; each pass moves it past one line end.
    size_t start = 0;
    for (const hostiletext::HostileText& h : texts) {
        const size_t end = written.find('\n', start);
        // Ends the test here, because end + 1 would wrap from npos to 0 and the scan would start
        // over.
        ASSERT_NE(end, std::string::npos) << h.what;
        const std::string line = written.substr(start, end + 1 - start);
        EXPECT_EQ(0u, line.find("[L4]  PellixDll.cpp:31 Pellix_log: peer said [")) << h.what << ": " << line;
        EXPECT_EQ("", hostiletext::notOneLine(line)) << h.what << ": " << line;
        start = end + 1;
    }
    // Two calls writing lines of 50 and 60 bytes must leave start at 110, the file's size; an
    // extra line leaves it short.
    EXPECT_EQ(start, written.size()) << "more lines than calls:\n" << written;
}

}  // namespace
