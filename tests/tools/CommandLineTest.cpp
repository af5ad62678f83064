// The command-line programs from outside: per program a table of arguments
// with the exit code and the words each output must hold. Results go to
// standard output, everything else (usage errors, log lines) to standard
// error; a usage error names the argument and exits 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace {

const char* const kId = "0102030405060708";
const std::string kLongArgument(100000, 'x');

struct ArgumentCase {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> errorWords;   // all on standard error
    std::vector<std::string> outputWords;  // all on standard output
    bool silentErrors = false;             // nothing at all on standard error
};

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + (a.size() > 40 ? a.substr(0, 40) + "..." : a);
    return text;
}

// Lines of text that do not start with one of the prefixes.
std::vector<std::string> strayLines(const std::string& text, const std::vector<std::string>& prefixes) {
    std::vector<std::string> stray;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool known = false;
        for (const std::string& p : prefixes) known = known || line.compare(0, p.size(), p) == 0;
        if (!known) stray.push_back(line);
    }
    return stray;
}

class CommandLine : public ::testing::Test {
protected:
    vxtest::ProcessResult run(const char* program, const std::vector<std::string>& args) {
        return vxtest::runProcess(program, args, {}, dir.path(), dir / "out.txt", std::chrono::seconds(60),
                                  dir / "err.txt");
    }

    // Runs every case; `resultPrefixes` are the only line starts allowed on
    // standard output besides the help text.
    void check(const char* program, const std::vector<ArgumentCase>& cases,
               const std::vector<std::string>& resultPrefixes) {
        for (const ArgumentCase& c : cases) {
            SCOPED_TRACE(joined(c.args));
            const auto r = run(program, c.args);
            ASSERT_TRUE(r.started);
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, c.exitCode) << "out:\n" << r.output << "err:\n" << r.errors;
            for (const std::string& w : c.errorWords)
                EXPECT_NE(r.errors.find(w), std::string::npos) << "no '" << w << "' in:\n" << r.errors;
            for (const std::string& w : c.outputWords)
                EXPECT_NE(r.output.find(w), std::string::npos) << "no '" << w << "' in:\n" << r.output;
            if (c.silentErrors) {
                EXPECT_EQ("", r.errors);
            }
            if (c.exitCode == 2) {
                // Results printed before the bad input was met may stand.
                EXPECT_EQ(strayLines(r.output, resultPrefixes), std::vector<std::string>()) << r.output;
                EXPECT_NE(r.errors.find("usage:"), std::string::npos) << r.errors;
                EXPECT_LT(r.errors.size(), 1000u) << "a long argument must be cut";
            } else if (c.exitCode == 1) {
                EXPECT_EQ(strayLines(r.output, resultPrefixes), std::vector<std::string>()) << r.output;
            } else {
                EXPECT_NE(r.output.find("usage:"), std::string::npos);
                EXPECT_EQ(r.errors, "");
            }
        }
    }

    // pellixmap ends with 2 before any password or network, nothing on
    // standard output, standard error starting with `firstErrorLine`.
    void expectPellixmapRefusal(const std::vector<std::string>& args, const std::string& firstErrorLine) {
        SCOPED_TRACE(joined(args));
        const auto r = vxtest::runProcess(PELLIXMAP_PATH, args, {{"PELLIX_LOCALADDR_IV", ""}}, dir.path(),
                                          dir / "out.txt", std::chrono::seconds(60), dir / "err.txt");
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(2, r.exitCode) << r.errors;
        EXPECT_EQ("", r.output);
        EXPECT_EQ(0u, r.errors.find(firstErrorLine)) << r.errors;
        EXPECT_LT(r.errors.size(), 1000u) << "a long argument must be cut";
    }

    vxtest::TempAppDir dir;
};

TEST_F(CommandLine, Stunprobe) {
    check(STUNPROBE_PATH,
          {
              {{"--help"}, 0, {}, {"--bind", "--timeout", "--async", "--invert", "SERVER"}},
              {{"-h"}, 0, {}, {"usage: stunprobe"}},
              {{}, 2, {"stunprobe: no SERVER given"}, {}},
              {{"--timeout", "99999", "127.0.0.1"}, 2, {"--timeout 99999:", "1 to 10000"}, {}},
              {{"--timeout", "0", "127.0.0.1"}, 2, {"--timeout 0:"}, {}},
              {{"--timeout"}, 2, {"--timeout: needs a value"}, {}},
              {{"127.0.0.1:65536"}, 2, {"SERVER 127.0.0.1:65536:", "1 to 65535"}, {}},
              {{"127.0.0.1:0"}, 2, {"SERVER 127.0.0.1:0:"}, {}},
              {{"--bind", "garbage", "127.0.0.1"}, 2, {"--bind garbage:", "not an IPv4 address"}, {}},
              {{"--bind", "127.0.0.1:70000", "127.0.0.1"}, 2, {"--bind 127.0.0.1:70000:", "port"}, {}},
              {{"--bogus", "127.0.0.1"}, 2, {"unknown option --bogus"}, {}},
              {{"127.0.0.1", "127.0.0.2"}, 2, {"one SERVER only; 127.0.0.2"}, {}},
              {{"--" + kLongArgument}, 2, {"unknown option --xxx", "(100002 characters)"}, {}},
              // Not an IPv4 server: refused at once, not after the time-out.
              {{"--timeout", "10000", "999.1.1.1"}, 1, {}, {"failed: SERVER 999.1.1.1 is not an IPv4 address"}},
              {{"--timeout", "10000", "::1"}, 1, {}, {"failed: SERVER ::1 is not an IPv4 address"}},
              // Nobody answers: the result lines, and the log lines apart (only with -v).
              {{"--timeout", "200", "--bind", "127.0.0.1", "127.0.0.1:9", "-v"},
               1,
               {"StunClient"},
               {"local 127.0.0.1:", "failed: no mapped address from 127.0.0.1:9 within 200 ms"}},
              {{"--timeout", "200", "--bind", "127.0.0.1", "127.0.0.1:9"},
               1,
               {},
               {"failed: no mapped address from 127.0.0.1:9 within 200 ms"},
               true},
          },
          {"local ", "mapped ", "failed: "});
}

TEST_F(CommandLine, Icepunch) {
    const std::string peersFile = dir / "peers.txt";
    std::ofstream(peersFile) << "127.0.0.1:5000\nnot-a-candidate\n";
    // A candidate list that stays open and silent, as a terminal does.
    const std::string silentList = dir / "silent-list";
    ASSERT_EQ(mkfifo(silentList.c_str(), 0600), 0);
    const int writer = open(silentList.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    check(ICEPUNCH_PATH,
          {
              {{"--help"}, 0, {}, {"--peer-id", "--peers-file", "--wait", "--timeout"}},
              {{}, 2, {"icepunch: --peer-id is required"}, {}},
              // A side cannot punch to itself.
              {{"--local-id", kId, "--peer-id", kId, "--peer", "127.0.0.1:9"},
               2,
               {"--peer-id 0102030405060708:", "own id"},
               {}},
              {{"--peer-id", "01", "--peer", "127.0.0.1:9"}, 2, {"--peer-id 01:", "16 hex digits"}, {}},
              {{"--peer-id", kId}, 2, {"no peer candidates"}, {}},
              {{"--peer-id", kId, "--peer", "127.0.0.1:65536"}, 2, {"--peer 127.0.0.1:65536:"}, {}},
              {{"--peer-id", kId, "--peer", "127.0.0.1:9", "--timeout", "20000"}, 2, {"--timeout 20000:"}, {}},
              {{"--peer-id", kId, "--peer", "127.0.0.1:9", "--wait", "0"}, 2, {"--wait 0:"}, {}},
              {{"--peer-id", kId, "--peer", "127.0.0.1:9", "--local-nat", "sym"}, 2, {"--local-nat sym:"}, {}},
              {{"--peer-id", kId, "--peer", "127.0.0.1:9", "--wait"}, 2, {"--wait: needs a value"}, {}},
              {{"--peer-id", kId, "--frobnicate", "1"}, 2, {"unknown option --frobnicate"}, {}},
              {{"--peer-id", kId, "--peer", kLongArgument}, 2, {"--peer xxx", "(100000 characters)"}, {}},
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--peers-file", dir / "missing.txt"},
               2,
               {"--peers-file " + dir / "missing.txt" + ": No such file"},
               {}},
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--peers-file", peersFile},
               2,
               {"bad candidate line 'not-a-candidate'"},
               {}},
              // --wait bounds the reading of candidates too.
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--peers-file", silentList, "--wait", "500"},
               1,
               {},
               {"bound 127.0.0.1:", "failed: no candidates", "--wait 500 ms"}},
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--peers-file", "/dev/null"},
               1,
               {},
               {"failed: no candidates"}},
              // Each failure names its stage; the trace lines go to standard error with -v, else nowhere.
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--peer", "127.0.0.1:9", "--timeout", "200", "-v"},
               1,
               {"ICE, Old flow"},
               {"failed: no answer from any candidate within the session time (--timeout 200 ms)"}},
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--peer", "127.0.0.1:9", "--timeout", "200"},
               1,
               {},
               {"failed: no answer from any candidate within the session time (--timeout 200 ms)"},
               true},
              {{"--peer-id", kId, "--bind", "127.0.0.1", "--stun", "127.0.0.1:9", "--peer", "127.0.0.1:9"},
               1,
               {},
               {"failed: no STUN answer from 127.0.0.1:9"}},
          },
          {"bound ", "mapped ", "connected ", "failed: "});
    close(writer);
}

TEST_F(CommandLine, PellixmapHelpGivesEachOptionItsLine) {
    // Each option starts a line of its own with its value's form; --dev-version
    // with an example a shell takes as it stands.
    check(PELLIXMAP_PATH,
          {
              {{"--help"},
               0,
               {},
               {"\n  --server HOST:PORT ", "\n  --user NAME ", "\n  --proto 0|2 ", "\n  --password-stdin ",
                "\n  -v, --verbose ", "\n  --log FILE ", "\n  --local-port N ", "\n  --bind IP ",
                "\n  --dev-user U ", "\n  --dev-password-stdin ", "\n  --salt S ", "\n  --dev-version V|SV ",
                "--dev-version '6.7.15|1.1.0'", "\n  --watch "}},
          },
          {});
}

// pellixmap's arguments are all read before anything else: an unknown option
// is refused wherever it stands, and a --dev-version the library could not
// compare as a version (every link request would fail) is refused at once.
// A value it takes lets the program go on to the next check, the missing
// local-address vector, which ends map with 2 before any password or network.
// "--option=value" is read as "--option value"; an option without a value
// takes none that way either.
TEST_F(CommandLine, PellixmapRefusesUnknownOptionsAndVersionsItCannotUse) {
    const std::string server = "127.0.0.1:9";
    auto map = [&](const std::string& version) {
        return std::vector<std::string>{"--server", server, "map", "pid@dev1", "80", "--dev-version", version};
    };
    const std::string versionForm = ": must be V or V|SV, numbers joined by dots, like 6.7.15|1.1.0";
    const std::string noVector = "pellixmap: PELLIX_LOCALADDR_IV is not set";
    const struct {
        std::vector<std::string> args;
        std::string firstErrorLine;  // the start of standard error
    } cases[] = {
        {{"--bogus"}, "pellixmap: --bogus: unknown option\n"},
        {{"--server", server, "status", "--bogus"}, "pellixmap: --bogus: unknown option\n"},
        {{"--bogus", "--server", server, "status"}, "pellixmap: --bogus: unknown option\n"},
        {{"--server", server, "--bogus", "status"}, "pellixmap: --bogus: unknown option\n"},
        {{"--server", server, "status", "-x"}, "pellixmap: -x: unknown option\n"},
        {{"--server", server, "status", "--" + kLongArgument}, "pellixmap: --xxx"},
        // A known option as the last word lacks its value.
        {{"--server", server, "status", "--user"}, "pellixmap: --user: needs a value\n"},
        {map("garbage"), "pellixmap: --dev-version garbage" + versionForm},
        {map(""), "pellixmap: --dev-version " + versionForm},
        {map("6.7.15|"), "pellixmap: --dev-version 6.7.15|" + versionForm},
        {map("|1.1.0"), "pellixmap: --dev-version |1.1.0" + versionForm},
        {map("6.7.15|1.1.0|2"), "pellixmap: --dev-version 6.7.15|1.1.0|2" + versionForm},
        {map("6.7.x"), "pellixmap: --dev-version 6.7.x" + versionForm},
        {map("6..7"), "pellixmap: --dev-version 6..7" + versionForm},
        {map(".6.7"), "pellixmap: --dev-version .6.7" + versionForm},
        {map("6.7.15 |1.1.0"), "pellixmap: --dev-version 6.7.15 |1.1.0" + versionForm},
        {map("v6.7.15"), "pellixmap: --dev-version v6.7.15" + versionForm},
        // The library keeps 31 characters: a longer text would name another version.
        {map("1234567890.1234567890|12345678.1"), "pellixmap: --dev-version 1234567890.1234567890|12345678.1" +
                                                      versionForm},
        {map("6.7.15|1.1.0"), noVector},
        {map("6.7.15"), noVector},
        {map("6.0.10005|1.0.0"), noVector},
        {map("1234567890.1234567890|1234567.1"), noVector},
        {{"--server=" + server, "map", "pid@dev1", "80", "--dev-version=6.7.15|1.1.0", "--local-port=0"}, noVector},
        {{"--server=" + server, "map", "pid@dev1", "80", "--dev-version=6.7.x"},
         "pellixmap: --dev-version 6.7.x" + versionForm},
        {{"--server=999.1.1.1:6000", "status"}, "pellixmap: --server 999.1.1.1 is not an IPv4 address"},
        {{"--server", server, "status", "--watch=yes"}, "pellixmap: --watch=yes: --watch takes no value\n"},
        {{"--server", server, "status", "--password-stdin="},
         "pellixmap: --password-stdin=: --password-stdin takes no value\n"},
        {{"--server", server, "status", "--bogus=1"}, "pellixmap: --bogus=1: unknown option\n"},
    };
    for (const auto& c : cases) expectPellixmapRefusal(c.args, c.firstErrorLine);
}

// A missing or extra operand is named, and "--" ends the options as getopt
// has it: every word after it is an operand, one that starts with a dash too
// (a device ID), and "--" given as an option's value is that value. A word
// taken stands as an operand; the program then goes on to its next check:
// the missing local-address vector (map) or a --log file it cannot write,
// both 2 before any password or network.
TEST_F(CommandLine, PellixmapNamesMissingOperandsAndTakesDashDashAsTheOptionsEnd) {
    const std::string server = "127.0.0.1:9";
    const std::string noVector = "pellixmap: PELLIX_LOCALADDR_IV is not set";
    // A log file that cannot be written ends the program after the operands
    // were taken, before any password is read.
    const std::string badLog = "/nonexistent/pellixmap.log";
    const std::string noLog = "pellixmap: --log " + badLog + ": cannot be written";
    const struct {
        std::vector<std::string> args;
        std::string firstErrorLine;  // the start of standard error
    } cases[] = {
        {{"--server", server, "map", "pid@dev1"}, "pellixmap: map: REMOTE_PORT is missing (map ID REMOTE_PORT)\n"},
        {{"--server", server, "map"}, "pellixmap: map: the device ID and REMOTE_PORT are missing\n"},
        {{"--server", server, "info"}, "pellixmap: info: the device ID is missing\n"},
        {{"--server", server, "map", "pid@dev1", "80", "90"},
         "pellixmap: map: 90: one operand too many (map ID REMOTE_PORT)\n"},
        {{"--server", server, "status", "now"}, "pellixmap: status: now: one operand too many (status)\n"},
        {{"--server", server, "map", "--", "-dev1", "80"}, noVector},
        {{"--server", server, "--", "map", "-v", "80"}, noVector},
        {{"--server", server, "map", "--dev-user", "admin", "--", "--watch", "80"}, noVector},
        {{"--server", server, "--log", badLog, "device", "--", "--help"}, noLog},
        {{"--server", server, "--log", badLog, "device", "--", "-h"}, noLog},
        {{"--server", server, "--log", badLog, "--user", "--", "device", "pid@dev1"}, noLog},
        {{"--server", server, "map", "--", "pid@dev1"}, "pellixmap: map: REMOTE_PORT is missing"},
        {{"--server", server, "map", "pid@dev1", "80", "--", "--watch"},
         "pellixmap: map: --watch: one operand too many"},
    };
    for (const auto& c : cases) expectPellixmapRefusal(c.args, c.firstErrorLine);
}

// No server at the address (127.0.0.1:9): `status`, `device` and `info`
// each say why, and `info` asks the server once, as `device` does: its
// library log holds one request and no information query. Before, `info`
// first waited for the information's own query (6 s), then asked about the
// device (3 s more) to find the reason: two requests, its reason 9.7 s late
// where `status` and `device` said theirs at 3.5 s. Counted, not timed.
TEST_F(CommandLine, PellixmapWithoutAServerSaysWhyAfterOneRequest) {
    const struct {
        std::vector<std::string> words;
        int exitCode;
        std::string out;
        std::string err;
    } rows[] = {
        {{"status"}, 9, "server 9 offline\n", "pellixmap: server 9 offline (unreachable"},
        {{"device", "pid@dev1"}, 10, "device 10 query failed\n",
         "pellixmap: the server could not be asked about device pid@dev1 (10)"},
        {{"info", "pid@dev1"}, 1, "info failed 1\n",
         "pellixmap: the server could not be asked about device pid@dev1 (10): no information to fetch\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(joined(row.words));
        const std::string log = dir / (row.words[0] + ".library.log");
        std::vector<std::string> args = {"--server", "127.0.0.1:9", "--user", "admin", "--log", log};
        args.insert(args.end(), row.words.begin(), row.words.end());
        const auto r = vxtest::runProcess(
            PELLIXMAP_PATH, args, {{"PELLIX_SERVER_PASSWORD", "x"}, {"PELLIX_LOCALADDR_IV", "lAddrVector-0123"}},
            dir.path(), dir / "out.txt", std::chrono::seconds(120), dir / "err.txt");
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(row.exitCode, r.exitCode) << r.errors;
        EXPECT_EQ(row.out, r.output);
        EXPECT_EQ(0u, r.errors.find(row.err)) << r.errors;
        const std::string lines = vxtest::readFile(log);
        size_t requests = 0;
        for (size_t at = lines.find("Send Request["); at != std::string::npos; at = lines.find("Send Request[", at + 1))
            ++requests;
        EXPECT_EQ(1u, requests) << lines;
        EXPECT_EQ(std::string::npos, lines.find("getDeviceInfo")) << lines;
    }
}

TEST_F(CommandLine, LinkcheckTakesTheDemosNameOfTheUdpRelay) {
    const std::vector<std::string> p2p = {"--p2p", "127.0.0.1:9", "--device", "pid@x", "--dev-password", "pw",
                                          "--limit-ms", "300"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), p2p.begin(), p2p.end());
        return more;
    };
    // Nobody answers on port 9: taken, the link fails (1); a kind it does not know is a usage error (2).
    check(LINKCHECK_PATH,
          {
              {with({"--kind", "udprelay"}), 1, {}, {"result FAIL"}, true},
              {with({"--all", "--kinds", "p2p,udprelay"}), 1, {}, {"race p2p relay\n"}, true},
              {with({"--kind", "udp"}), 2, {"--kind udp:"}, {}},
              {with({"--all", "--kinds", "p2p,udp"}), 2, {"--kinds p2p,udp:"}, {}},
          },
          {"result ", "race ", "reads ", "kind ", "policy ", "switch ", "time ", "failed "});
}

TEST_F(CommandLine, PtcpChannelCheck) {
    const std::vector<std::string> kStandstill = {"--limit-ms", "200", "--bytes", "4000000", "--buffer", "4096",
                                                  "--packet", "8000"};
    check(PTCP_CHECK_PATH,
          {
              {{"--help"}, 0, {}, {"--bytes", "--packet", "--silence-ms", "--limit-ms", "--verbose", "VERDICT"}},
              {{"--bytes", "-1"}, 2, {"ptcp_channel_check: --bytes -1:"}, {}},
              {{"--bytes", "0"}, 2, {"--bytes 0:"}, {}},
              {{"--packet", "70000"}, 2, {"--packet 70000:", "1 to 65000"}, {}},
              {{"--limit-ms"}, 2, {"--limit-ms: needs a value"}, {}},
              {{"--role", "sideways"}, 2, {"--role sideways:", "listen or connect"}, {}},
              {{"--frob"}, 2, {"unknown option --frob"}, {}},
              {{"--buffer", "100"}, 2, {"--buffer 100:", "4096 to 67108864"}, {}},
              {{"--listen-ip", "10.0.0"}, 2, {"--listen-ip 10.0.0:", "IPv4 address"}, {}},
              {{"--connect-netns", "a/b"}, 2, {"--connect-netns a/b:", "namespace name"}, {}},
              {{"--silence-ms", kLongArgument}, 2, {"--silence-ms xxx", "(100000 characters)"}, {}},
              // A transfer that stands still (a packet larger than the
              // channels' buffers never goes): one verdict, after both ends
              // reported.
              {kStandstill, 1, {}, {"RESULT listen", "RESULT connect", "VERDICT FAILED: not every byte arrived"}},
          },
          {"PORT ", "RESULT ", "PERF ", "STAT ", "CPU ", "DONE ", "FAIL ", "VERDICT "});
    const auto r = run(PTCP_CHECK_PATH, kStandstill);
    EXPECT_EQ(vxtest::countOf(r.output, "VERDICT"), 1) << r.output;
    EXPECT_EQ(vxtest::countOf(r.output, " ok"), 0) << r.output;
}

// The two ends are child processes; they end with the check when it is
// stopped, instead of running on.
TEST_F(CommandLine, PtcpChannelCheckEndsDieWithIt) {
    const std::string out = dir / "check-out.txt";
    const int pid = vxtest::startProcess(PTCP_CHECK_PATH, {"--bytes", "17000000000", "--limit-ms", "600000"}, {},
                                         dir.path(), out, dir / "check-err.txt");
    ASSERT_GT(pid, 0);
    std::vector<int> ends;
    const bool both = vxtest::waitUntil([&] {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        ends.clear();
        for (int child; children >> child;) ends.push_back(child);
        return ends.size() == 2 && vxtest::readFile(out).find("PORT connect") != std::string::npos;
    });
    kill(pid, SIGTERM);
    const auto r = vxtest::waitProcess(pid, out, std::chrono::seconds(30));
    ASSERT_TRUE(both) << r.output;
    EXPECT_EQ(r.exitCode, -SIGTERM);
    for (int end : ends) {
        EXPECT_TRUE(vxtest::waitUntil([&] { return !vxtest::processAlive(end); }, std::chrono::seconds(10)))
            << "end " << end << " still runs";
    }
}

}  // namespace
