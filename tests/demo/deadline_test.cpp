// How long a round of pellix_demo waits for its first byte
// (tools/demo/FirstByteDeadline.h), on a clock the test steps, over the two
// files a mapping writes (its library log and its own output), appended
// line by line as the mapping would, the library log busy all the while
// (the library's own lines and the round's probes: an accept, a "please
// wait", and the lines a probe's connection writes once the channel is up).
// One table of log orders, each row held to the same properties: a round
// with no byte ends, and by kLongestMs of its clock whatever the logs say;
// a round whose byte comes is never ended before it. The rows:
// - the mapping maps again and again: 30 s, its reason said once;
// - a link try the device answered stands the clock until its outcome, at
//   most the library's link time-out (the set-up that takes 45 s stands 10);
// - the device answered and the logs go on with no outcome line (A);
// - an answer line after "channel 0 connected" (B) stands nothing;
// - the outcome read before the answer it follows (C);
// - an answered try that never completes, its library log still;
// - answered tries one after another, each slow: together they stand 30 s;
// - healthy rounds, one slow on a busy machine: never ended before the byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "FirstByteDeadline.h"
#include "P2PSDK/LinkRecords.h"
#include "TempAppDir.h"

namespace {

using linkdemo::FirstByteDeadline;

struct Written {
    uint64_t atMs;
    bool library;  // to the library log, else to the program's output
    std::string line;
};

struct DeadlineCase {
    const char* name;
    std::vector<Written> script;
    bool busyLibrary;        // the library and the probes write all the while
    uint64_t firstByteAtMs;  // the round's first byte (0: none comes)
    uint64_t endsAtMs;       // when the round is ended (0: not before its first byte)
    std::string waitedFor;   // the failure's words ("": not checked)
    std::string saidOnce;    // what standard error says the round waits for ("": nothing)
};

const std::string kAgain = "pellixmap: the server could not be asked about device pid@dev1 (10); mapping again in ";
const std::string kAnswered = "[L4] Pellix_log: [10:00:02 trace P2PLinkThroughClient.cpp:293]0x1 peer sVersion:1.1.0, localPort:18080";
// What the library writes all the while: its own requests, and the round's
// probes (accepted, refused while the channel is not up, or carried once it is).
const std::vector<std::string> kBusyLibrary = {
    "[L4] Pellix_log: [10:00:00 trace SignalExchange.cpp:168]Send Request[7]",
    "[L4] Pellix_log: [10:00:00 trace ProxyClient.cpp:301]ProxyClient accept fd[23]",
    "[L4] Pellix_log: [10:00:00 trace ProxyClient.cpp:340]can't find channel or channel on connecting, please wait",
    "[L4] Pellix_log: [10:00:00 trace ProxyChannelClient.cpp:512]session[3] Syn sent, local fd[23]",
    "[L4] Pellix_log: [10:00:00 trace ProxyChannelClient.cpp:590]session[3] closed by the local side",
};

void append(const std::string& path, const std::string& line)
{
    std::ofstream(path, std::ios::app) << line << "\n";
}

// `count` answered tries, each `slowMs` to its outcome, then a second to the next.
std::vector<Written> slowTries(int count, uint64_t slowMs)
{
    std::vector<Written> script;
    for (uint64_t i = 0, at = 1000; i < static_cast<uint64_t>(count); ++i, at += slowMs + 1000) {
        script.push_back({at, false, "channel 11 connecting"});
        script.push_back({at, true, kAnswered});
        script.push_back({at + slowMs, false, "channel 1 failed or disconnected"});
        script.push_back({at + slowMs, false, kAgain + "1 s"});
        script.push_back({at + slowMs, false, "unmapped 18080, mapping again in 1 s"});
    }
    return script;
}

TEST(FirstByteDeadline, TheRoundEndsByItsBoundWhateverTheLogsSay)
{
    EXPECT_EQ(FirstByteDeadline::kAnsweredTryMs, Vornex::Tou::linkTimeoutMs.load());
    const std::string notConnected = "no byte through port 18080 within 30 s of the mapping's start";
    const std::vector<DeadlineCase> cases = {
        {"the mapping maps again and again",
         {{3000, false, "channel 11 connecting"},
          {13000, false, "channel 1 failed or disconnected"},
          {13000, false, kAgain + "1 s"},
          {13000, false, "unmapped 18080, mapping again in 1 s"},
          {14000, false, "channel 11 connecting"},
          {24000, false, "channel 1 failed or disconnected"},
          {24000, false, kAgain + "2 s"},
          {24000, false, "unmapped 18080, mapping again in 2 s"},
          {26000, false, "channel 11 connecting"}},
         true,
         0,
         30000,
         notConnected + "; it was mapping again: the server could not be asked about device pid@dev1 (10)",
         "mapping again: the server could not be asked about device pid@dev1 (10)"},
        {"the first query's reason is said once, before the first mapping",
         {{500, false, "pellixmap: the server could not be asked about device pid@dev1 (10); mapping it all the same"},
          {3000, false, "channel 11 connecting"},
          {13000, false, "channel 1 failed or disconnected"},
          {13000, false, "unmapped 18080, mapping again in 1 s"},
          {14000, false, "channel 11 connecting"}},
         true,
         0,
         30000,
         notConnected + "; it was mapping again: the server could not be asked about device pid@dev1 (10)",
         "mapping again: the server could not be asked about device pid@dev1 (10)"},
        {"an answered try is set up slowly",
         {{2000, false, "channel 11 connecting"},
          {2000, true, kAnswered},
          {47000, false, "channel 1 failed or disconnected"}},
         true,
         0,
         40000,
         notConnected + " (besides the 10 s its answered link tries took to set up)",
         ""},
        {"A: answered, the library logs on, no outcome line",
         {{1000, false, "channel 11 connecting"},
          {2000, true, kAnswered},
          {20000, true, kAnswered},
          {41000, true, kAnswered}},
         true,
         0,
         40000,
         notConnected + " (besides the 10 s its answered link tries took to set up)",
         ""},
        {"B: answers after connected",
         {{1000, false, "channel 11 connecting"},
          {2000, false, "channel 0 connected"},
          {4000, true, kAnswered},
          {15000, true, kAnswered}},
         true,
         0,
         30000,
         notConnected,
         ""},
        {"C: the outcome before its answer",
         {{1000, false, "channel 11 connecting"},
          {5000, false, "channel 1 failed or disconnected"},
          {5000, false, "unmapped 18080, mapping again in 1 s"},
          {5200, true, kAnswered},
          {6000, false, "channel 11 connecting"}},
         true,
         0,
         40000,
         notConnected + " (besides the 10 s its answered link tries took to set up)",
         ""},
        {"an answered try that never completes, its log still",
         {{1000, false, "channel 11 connecting"}, {2000, true, kAnswered}},
         false,
         0,
         40000,
         notConnected + " (besides the 10 s its answered link tries took to set up)",
         ""},
        {"answered tries one after another, each slow", slowTries(12, 9000), true, 0, 60000,
         notConnected + " (besides the 30 s its answered link tries took to set up); it was mapping again: the "
                        "server could not be asked about device pid@dev1 (10)",
         "mapping again: the server could not be asked about device pid@dev1 (10)"},
        {"a healthy round",
         {{300, true, kAnswered}, {1000, false, "channel 11 connecting"}, {2000, false, "channel 0 connected"}},
         true,
         2100,
         0,
         "",
         ""},
        {"a healthy round on a busy machine",
         {{1000, false, "channel 11 connecting"},
          {9000, true, kAnswered},
          {17000, false, "channel 0 connected"},
          {21000, true, kAnswered}},
         true,
         36000,
         0,
         "",
         ""},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::TempAppDir dir;
        const std::string library = dir / "library.log", output = dir / "pellixmap.txt";
        uint64_t now = 0;
        FirstByteDeadline deadline(library, output, [&now] { return now; });
        std::vector<std::string> said;
        size_t next = 0;
        uint64_t endedAt = 0;
        // Steps of 100 ms on the test's clock, up to ten minutes of it.
        for (; now <= 600000 && (c.firstByteAtMs == 0 || now < c.firstByteAtMs); now += 100) {
            for (; next < c.script.size() && c.script[next].atMs <= now; ++next) {
                append(c.script[next].library ? library : output, c.script[next].line);
            }
            if (c.busyLibrary && now % 500 == 0) {
                append(library, kBusyLibrary[now / 500 % kBusyLibrary.size()]);
            }
            const bool goOn = deadline.goOn();
            const std::string waiting = deadline.takeWaitingReason();
            if (!waiting.empty()) said.push_back(waiting);
            if (!goOn) {
                endedAt = now;
                break;
            }
        }
        EXPECT_EQ(endedAt, c.endsAtMs);
        EXPECT_LE(endedAt, FirstByteDeadline::kLongestMs);
        if (!c.waitedFor.empty()) EXPECT_EQ(deadline.waitedFor(18080), c.waitedFor);
        EXPECT_EQ(said, c.saidOnce.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.saidOnce});
    }
}

}  // namespace
